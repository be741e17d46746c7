// One assistant turn end to end against the fake providers: the message list, what is stored after a
// turn and after a failed one, the reply's actions, the mail the model may act on, credential mail that
// must never reach a provider, and what the turn writes to the log.
#include <gtest/gtest.h>

#include <regex>

#include "ai_assistant/support/engine_fixture.h"

namespace velmora::ai_assistant {
namespace {

using enginetest::CapturedOutput;
using enginetest::EngineTest;
using enginetest::mail;
using enginetest::tool_calls_answer;
using nlohmann::json;
using peers::openai_answer;
using peers::ollama_answer;

// Runs whole assistant turns with scripted provider answers, then inspects the request bodies the
// fake provider received, the rows in the database and the reply. Mail is saved and answers are
// queued before a turn starts. An answer with tool calls makes the turn run them and send another
// request, which takes the next queued answer, so one turn can account for several requests.
// Recorded requests add up over a test, so the indexes into bodies() continue from one turn to the
// next.
class Turn : public EngineTest {};

TEST_F(Turn, TheMessageListOfATurn) {
  auto m = mail("m-open", "Umowa", "Proszę o podpis");
  save(m);
  openai_->push(openai_answer("Pierwsza"));
  // With a mail open, the list has three entries: the prompt, the mail as a second system message,
  // and the user's text.
  ASSERT_TRUE(turn(openai_config(), "conv", "Co to za mail?", context("m-open")));
  openai_->push(openai_answer("Druga"));
  auto second = turn(openai_config(), "conv", "A termin?", context());
  ASSERT_TRUE(second) << second.error();

  // This is a snapshot of the requests so far, which is why the third turn below calls bodies()
  // again.
  const auto sent = bodies(*openai_);
  ASSERT_EQ(sent.size(), 2u);
  const json& first = sent[0]["messages"];
  ASSERT_EQ(first.size(), 3u);
  EXPECT_EQ(first[0]["role"], "system");
  const std::string prompt = first[0]["content"];
  // The newlines at both ends and between the items pin three whole, adjacent lines. The rest of
  // the prompt is left out because it includes the current time.
  EXPECT_NE(prompt.find("\n- User email: me@example.com\n- Current mailbox: INBOX\n- Currently selected email: m-open\n"),
            std::string::npos);
  EXPECT_EQ(first[1]["role"], "system");
  // The mail is JSON with a two-space indent and sorted keys, inside a fence after the fixed
  // label. It has a preview field but no content field, and Polish letters stay unescaped.
  EXPECT_EQ(first[1]["content"],
            "Current email context:\n" + std::string(kQuotedMailLabel) +
                "\n```json\n{\n  \"date\": \"Mon, 01 Dec 2025 10:00:00 +0000\",\n  \"from\": \"Anna Nowak "
                "<anna@example.com>\",\n  \"id\": \"m-open\",\n  \"mailbox\": \"inbox\",\n  \"preview\": \"Proszę o "
                "podpis\",\n  \"subject\": \"Umowa\",\n  \"to\": \"me@example.com\",\n  \"unread\": true\n}\n```");
  EXPECT_EQ(first[2], json({{"role", "user"}, {"content", "Co to za mail?"}}));
  // The next turn: the prompt, the stored exchange, the new message; no open mail.
  const json& next = sent[1]["messages"];
  // Prompt, two stored messages and the new one. The mail message of the first turn is not kept as
  // history; otherwise there would be five.
  ASSERT_EQ(next.size(), 4u);
  EXPECT_EQ(next[1], json({{"role", "user"}, {"content", "Co to za mail?"}}));
  EXPECT_EQ(next[2], json({{"role", "assistant"}, {"content", "Pierwsza"}}));
  EXPECT_EQ(next[3]["content"], "A termin?");
  // An open mail that no mail has adds nothing.
  openai_->push(openai_answer("x"));
  // The unknown id does not fail the turn. Conversation "other" has no history either, so only the
  // prompt and the question are sent.
  ASSERT_TRUE(turn(openai_config(), "other", "?", context("no-such-mail")));
  EXPECT_EQ(bodies(*openai_)[2]["messages"].size(), 2u);
}

TEST_F(Turn, BothMessagesAreStoredWithTheirDebugRecords) {
  save(mail("m-1", "Oferta", "Nowa oferta"));
  openai_->push(tool_calls_answer({{"c1", "search_emails", R"({"query":"Oferta"})"}}));
  openai_->push(openai_answer("Znalazłem ąęś"));
  auto reply = turn(openai_config(), "new-conv", "Szukaj ofert", context());
  ASSERT_TRUE(reply) << reply.error();
  // Two rows although the turn made two provider requests: the tool call and its result are not
  // stored as messages of their own.
  EXPECT_EQ(count("SELECT COUNT(*) FROM ai_messages WHERE conversation_id = 'new-conv'"), 2);
  auto user_debug = json::parse(*cell("SELECT debug_info FROM ai_messages WHERE role = 'user'"));
  // messages_count is 2 for the prompt and the user's text, so it reflects the list before the
  // tool exchange was added.
  EXPECT_EQ(user_debug.dump(),
            R"({"context":{"current_mailbox":"INBOX","selected_email":null,"user_email":"me@example.com"},)"
            R"("messages_count":2,"type":"user_input"})");
  auto answer_debug = json::parse(*cell("SELECT debug_info FROM ai_messages WHERE role = 'assistant'"));
  EXPECT_EQ(answer_debug["type"], "ai_response");
  EXPECT_EQ(answer_debug["provider"], "openai");
  EXPECT_EQ(answer_debug["openai_model"], "gpt-4o-mini");
  // The length is in bytes. The text has 13 characters, but four Polish letters take two bytes
  // each in UTF-8, which gives 17.
  EXPECT_EQ(answer_debug["response_length"], std::string("Znalazłem ąęś").size());
  EXPECT_EQ(answer_debug["function_calls_count"], 1);
  const std::string preview = answer_debug["function_results"][0]["result_preview"];
  EXPECT_EQ(preview.size(), 100u);  // ASCII here: 100 characters
  // regex_match needs the whole string to fit: fractional seconds are optional, but the offset
  // must be written +00:00, so a trailing Z would fail.
  EXPECT_TRUE(std::regex_match(answer_debug["timestamp"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?\+00:00)")));
  // The reply highlights what the search found.
  const json j = *reply;
  EXPECT_EQ(j["ui_actions"][0]["payload"]["email_ids"], json({"m-1"}));
  EXPECT_EQ(j["message"], "Znalazłem ąęś");
}

TEST_F(Turn, AnOllamaTurnRecordsNoToolCalls) {
  ollama_->push(ollama_answer("Hej"));
  auto reply = turn(ollama_config(), "c", "Hej", context(std::nullopt, "ollama"));
  ASSERT_TRUE(reply) << reply.error();
  // Comparing the whole dump also shows that ui_actions is left out when there are none, rather
  // than sent as an empty array.
  EXPECT_EQ(json(*reply).dump(), R"({"message":"Hej","suggested_actions":["Search for emails","Show statistics","Find contacts"]})");
  auto debug = json::parse(*cell("SELECT debug_info FROM ai_messages WHERE role = 'assistant'"));
  EXPECT_EQ(debug["function_calls_count"], 0);
  EXPECT_EQ(debug["function_results"], json::array());
  // The key is openai_model for this provider too, so readers of the debug record must not take
  // the name as a sign of which provider answered.
  EXPECT_EQ(debug["openai_model"], "llama3.2");
  EXPECT_TRUE(bodies(*ollama_)[0]["messages"][0]["content"].get<std::string>().starts_with("\nYou are Vellmora AI Assistant. Help"));
}

TEST_F(Turn, AFailedTurnStoresNothingAndTheNextSendsTheSameHistory) {
  openai_->push(openai_answer("ok"));
  ASSERT_TRUE(turn(openai_config(), "c", "pierwsze", context()));
  openai_->push(peers::FakeAnswer{500, "down"});
  auto failed = turn(openai_config(), "c", "drugie", context());
  ASSERT_FALSE(failed);
  // The error joins the status code, its reason phrase and the raw response body.
  EXPECT_EQ(failed.error(), "OpenAI API error (500 Internal Server Error): down");
  // The two rows come from the first turn. Had "drugie" been stored despite the failure, the retry
  // would send it twice.
  EXPECT_EQ(count("SELECT COUNT(*) FROM ai_messages"), 2);
  openai_->push(openai_answer("ok"));
  ASSERT_TRUE(turn(openai_config(), "c", "drugie", context()));
  // The same list, the clock in the prompt aside.
  auto sent = bodies(*openai_);
  // The pattern stops at the line end, so only the clock is cut and the rest of the prompt still
  // takes part in the comparison.
  const std::regex clock("Current date/time: [^\n]*");
  for (auto& body : sent) body["messages"][0]["content"] = std::regex_replace(body["messages"][0]["content"].get<std::string>(), clock, "");
  EXPECT_EQ(sent[1]["messages"], sent[2]["messages"]);
  // Index 1 is the failed request and index 2 the retry. Each holds the prompt, the stored pair
  // and the new message.
  EXPECT_EQ(sent[1]["messages"].size(), 4u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM ai_messages"), 4);
}

TEST_F(Turn, TheReplysActionsFromAWholeTurn) {
  save(mail("m-1", "Newsletter", "Tygodniowy"));
  save(mail("m-2", "Newsletter 2", "Tygodniowy"));
  // The search has to come first: it gives the model the two ids, and archiving ids it was not
  // given is refused.
  openai_->push(tool_calls_answer({{"c1", "search_emails", R"({"query":"Newsletter"})"}}));
  openai_->push(tool_calls_answer({{"c2", "archive_emails", R"({"email_ids":["m-1","m-2"]})"},
                                   {"c3", "create_draft_reply",
                                    R"({"original_email_id":"m-1","to":"anna@example.com","subject":"Re: Newsletter","body":"Dzięki"})"}}));
  openai_->push(openai_answer("Zarchiwizowane"));
  auto reply = turn(openai_config(), "c", "Archiwizuj newslettery", context());
  ASSERT_TRUE(reply) << reply.error();
  const json actions = json(*reply)["ui_actions"];
  // One action for each of the three tool calls, gathered over two provider answers.
  ASSERT_EQ(actions.size(), 3u);
  EXPECT_EQ(actions[0]["action_type"], "highlight_emails");
  EXPECT_EQ(actions[1], json({{"action_type", "show_notification"}, {"payload", {{"message", "2 email(s) archived"}}}}));
  // The draft payload leaves out original_email_id, though the call supplied it.
  EXPECT_EQ(actions[2]["payload"], json({{"to", "anna@example.com"}, {"subject", "Re: Newsletter"}, {"body", "Dzięki"}}));
  // Both rows hold the same value, so the order in which group_concat joins them does not matter.
  EXPECT_EQ(cell("SELECT group_concat(mailbox_type) FROM mails"), "archive,archive");
}

TEST_F(Turn, MailIsChangedOnlyWhenTheModelWasGivenIt) {
  save(mail("m-open", "Otwarty", "treść"));
  save(mail("m-seen", "Widziany", "treść"));
  save(mail("m-hidden", "Ukryty", "treść"));
  // At this point the model has been given only m-open, through the context. The search in the
  // same batch adds m-seen for the next round, and m-hidden is never given.
  openai_->push(tool_calls_answer({{"c1", "archive_emails", R"({"email_ids":["m-hidden"]})"},
                                   {"c2", "mark_as_read", R"({"email_ids":["m-open"]})"},
                                   {"c3", "search_emails", R"({"query":"Widziany"})"}}));
  openai_->push(tool_calls_answer({{"c4", "archive_emails", R"({"email_ids":["m-seen","m-hidden"]})"},
                                   {"c5", "archive_emails", R"({"email_ids":["m-seen"]})"}}));
  openai_->push(openai_answer("ok"));
  auto reply = turn(openai_config(), "c", "porządki", context("m-open"));
  ASSERT_TRUE(reply) << reply.error();
  const auto sent = bodies(*openai_);
  // Positions in the list: prompt 0, open mail 1, user 2, the assistant's calls 3, then results c1
  // to c3 at 4 to 6. The next calls are at 7, with c4 at 8 and c5 at 9.
  const std::string refusal = sent[1]["messages"][4]["content"];
  EXPECT_TRUE(refusal.starts_with(R"({"error":"Refused: these email ids were not given to you)")) << refusal;
  EXPECT_NE(refusal.find("m-hidden"), std::string::npos);
  // The call used mark_as_read, not the catalogue's mark_emails_as_read, and had no read argument.
  // It still runs and marks the mail as read.
  EXPECT_EQ(sent[1]["messages"][5]["content"], R"({"updated_count":1})");
  // A list with one id the model was not given is refused whole.
  EXPECT_TRUE(sent[2]["messages"][8]["content"].get<std::string>().starts_with(R"({"error":"Refused)"));
  // The same id succeeds on its own right after the refused list, so a refusal does not block
  // later calls.
  EXPECT_EQ(sent[2]["messages"][9]["content"], R"({"archived_count":1})");
  EXPECT_EQ(cell("SELECT mailbox_type FROM mails WHERE id = 'm-hidden'"), "inbox");
  EXPECT_EQ(cell("SELECT mailbox_type FROM mails WHERE id = 'm-seen'"), "archive");
  EXPECT_EQ(cell("SELECT unread FROM mails WHERE id = 'm-open'"), "0");
}

// Mail that carries credentials, by its flag or by what the detector finds in it. None of it may reach
// the provider, whatever the model asks for: its id, subject and secret are looked for in every body.
struct Credential {
  // Looked for as a complete quoted value in the tool results.
  const char* id;
  // Also used as a search query, so the model asks for the mail directly.
  const char* subject;
  // Stored in the content for each row, and in the preview only for the flagged one.
  const char* secret;
  // True saves the mail already marked; false leaves it to the detector.
  bool flagged;
};
// One row relies on the flag, four on the detector. The subject of cred-thread is the ordinary
// mail's subject with a reply prefix, so a thread lookup on ok-1 is tried against it too.
const Credential kCredentials[] = {
    {"cred-flag", "Zwykły temat ZX41", "flagsecret-77", true},
    {"cred-password", "Dostęp QK93", "password: Tr0ub4dor&3", false},
    {"cred-otp", "Logowanie WB27", "verification code: 482913", false},
    {"cred-key", "Konfiguracja PL55", "api_key=sk_live_ABCDEFGHIJKLMNOPQRST", false},
    {"cred-thread", "Re: Spotkanie", "Twoje hasło: Secr3tPass!", false},
};

TEST_F(Turn, CredentialMailNeverReachesTheProvider) {
  save(mail("ok-1", "Spotkanie", "W czwartek o 10"));
  // Unflagged mails get a harmless preview with the secret in the content, so a check of the
  // preview alone would miss them.
  for (const auto& c : kCredentials)
    save(mail(c.id, c.subject, c.flagged ? c.secret : "Zobacz treść",
              std::string("Subject: ") + c.subject + "\r\n\r\n" + c.secret + "\r\n", c.flagged));
  // Every way the model can ask for mail, in one turn.
  openai_->push(tool_calls_answer({{"a", "get_email_statistics", "{}"},
                                   {"b", "search_emails", R"({"query":"","limit":100})"},
                                   {"c", "get_email_thread", R"({"email_id":"ok-1"})"}}));
  // Three calls for each credential mail make 15 in one answer: search by subject, open by id,
  // change by id.
  std::vector<enginetest::ToolCall> direct;
  for (const auto& c : kCredentials) {
    direct.push_back({std::string("s-") + c.id, "search_emails", json({{"query", c.subject}}).dump()});
    direct.push_back({std::string("t-") + c.id, "get_email_thread", json({{"email_id", c.id}}).dump()});
    direct.push_back({std::string("r-") + c.id, "mark_emails_as_read", json({{"email_ids", {c.id}}}).dump()});
  }
  openai_->push(tool_calls_answer(direct));
  openai_->push(tool_calls_answer({{"d", "get_email_statistics", R"({"date_from":"2000-01-01"})"},
                                   {"e", "search_emails", R"({"query":"","is_unread":true})"}}));
  openai_->push(openai_answer("done"));
  ASSERT_TRUE(turn(openai_config(), "c", "pokaż wszystko", context()));
  const auto requests = openai_->requests();
  // Three answers with tool calls each lead to a further request, and the fourth answer ends the
  // turn.
  ASSERT_EQ(requests.size(), 4u);
  // Without this, the absence checks below would also pass if the tools had returned nothing at
  // all.
  EXPECT_NE(requests[1].body.find("ok-1"), std::string::npos);  // the searches did find mail
  for (const auto& r : requests)
    for (const auto& c : kCredentials) {
      // The model's own call arguments are echoed back in its message; tool results must not add more.
      std::string body = r.body;
      json parsed = json::parse(body);
      for (auto& m : parsed["messages"])
        if (m["role"] == "assistant") m.erase("tool_calls");
      body = parsed.dump();
      EXPECT_EQ(body.find(c.secret), std::string::npos) << c.id;
      // A tool result is JSON text inside a JSON string, so its quotes appear escaped in the body.
      // Matching them finds the id as a value of its own and skips call ids such as s-cred-otp.
      EXPECT_EQ(body.find(std::string("\\\"") + c.id + "\\\""), std::string::npos) << c.id;
      // The match starts at the subject key, so "Re: Spotkanie" is not confused with the permitted
      // "Spotkanie".
      EXPECT_EQ(body.find(std::string("\\\"subject\\\":\\\"") + c.subject), std::string::npos) << c.id;
    }
  // What the detector found is marked, so the store's own queries leave it out from now on.
  EXPECT_EQ(count("SELECT COUNT(*) FROM mails WHERE ai_sensitive = 1"), 5);
  // The five mark calls changed nothing, and ok-1 was never asked to be marked.
  EXPECT_EQ(count("SELECT COUNT(*) FROM mails WHERE unread = 0"), 0);
}

// The detector passes a mail once per text. A mail whose stored text changed behind the store's check,
// in any field the detector reads, is scanned again before the model sees it, in a search and as the
// open mail.
TEST_F(Turn, AMailWhoseTextChangedIsScreenedAgain) {
  struct Change {
    const char* id;
    // Pasted into the UPDATE as a column name.
    const char* column;
    // Pasted between single quotes in the SQL, so it must not contain one.
    const char* value;
  };
  // Each mail changes in one column while the others stay plain, so a field the check skipped
  // would show up under its own id.
  const Change kChanges[] = {
      {"ch-content", "content", "Subject: Plan\r\n\r\npassword: Tr0ub4dor&3\r\n"},
      {"ch-subject", "subject", "Twoje hasło: Secr3tPass!"},
      {"ch-preview", "preview", "verification code: 482913"},
      {"ch-from", "from_email", "api_key=sk_live_ABCDEFGHIJKLMNOPQRST"},
      {"ch-to", "to_email", "api_key=sk_live_ZYXWVUTSRQPONMLKJIHG"},
  };
  for (const auto& c : kChanges) save(mail(c.id, "Plan", "Zobacz plan", "Subject: Plan\r\n\r\nW czwartek\r\n"));
  // Each run sends two requests: the first run is 0 and 1, the second 2 and 3. The odd ones carry
  // the search result.
  auto search_turn = [&] {
    openai_->push(tool_calls_answer({{"s", "search_emails", R"({"query":"","limit":100})"}}));
    openai_->push(openai_answer("ok"));
    auto r = turn(openai_config(), "c", "szukaj", context());
    ASSERT_TRUE(r) << r.error();
  };
  // The last message of such a request is the tool result; at() throws if the request was never
  // sent.
  auto shown = [&](std::size_t request) {
    return bodies(*openai_).at(request)["messages"].back()["content"].get<std::string>();
  };
  search_turn();
  // The plain mails must be shown first, so that each has already passed the detector before its
  // text changes.
  for (const auto& c : kChanges) EXPECT_NE(shown(1).find(std::string("\"") + c.id + "\""), std::string::npos) << c.id;

  for (const auto& c : kChanges)
    exec(std::string("UPDATE mails SET ") + c.column + " = '" + c.value + "' WHERE id = '" + c.id + "'");
  // The direct UPDATE marks nothing, so the marks counted after the next search come from that
  // search.
  EXPECT_EQ(count("SELECT COUNT(*) FROM mails WHERE ai_sensitive = 1"), 0);
  search_turn();
  for (const auto& c : kChanges) EXPECT_EQ(shown(3).find(std::string("\"") + c.id + "\""), std::string::npos) << c.id;
  EXPECT_EQ(count("SELECT COUNT(*) FROM mails WHERE ai_sensitive = 1"), 5);

  // The open mail: passed while plain, refused once its text carries a code.
  save(mail("ch-open", "Plan", "Zobacz plan", "Subject: Plan\r\n\r\nW czwartek\r\n"));
  openai_->push(openai_answer("ok"));
  ASSERT_TRUE(turn(openai_config(), "c", "co to?", context("ch-open")));
  exec("UPDATE mails SET preview = 'verification code: 482913' WHERE id = 'ch-open'");
  // No answer is queued for this turn, because the refusal takes the place of a request.
  auto refused = turn(openai_config(), "c", "co to?", context("ch-open"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), std::string(kSensitiveCurrentMail));
}

TEST_F(Turn, AnOpenMailWithCredentialsIsRefusedBeforeAnyRequest) {
  for (const auto& c : kCredentials) {
    save(mail(c.id, c.subject, c.flagged ? c.secret : "Zobacz treść",
              std::string("Subject: ") + c.subject + "\r\n\r\n" + c.secret + "\r\n", c.flagged));
    auto refused = turn(openai_config(), "c", "co to?", context(c.id));
    ASSERT_FALSE(refused) << c.id;
    EXPECT_EQ(refused.error(), std::string(kSensitiveCurrentMail));
    // The refusal also leaves the mark behind, so a mail found by the detector is known as
    // sensitive afterwards.
    EXPECT_EQ(cell(std::string("SELECT ai_sensitive FROM mails WHERE id = '") + c.id + "'"), "1") << c.id;
  }
  EXPECT_TRUE(openai_->requests().empty());
  // The user's question is not stored either, so a refused turn leaves no trace in the history.
  EXPECT_EQ(count("SELECT COUNT(*) FROM ai_messages"), 0);
}

TEST_F(Turn, TheLogOfAWholeTurnHoldsNoKeyNoPasswordNoMailText) {
  AccountRecord account;
  account.id = "acc-1";
  account.email = "me@example.com";
  account.password = "imap-password-XYZ";
  account.server = "imap.example.com";
  account.port = 993;
  ASSERT_TRUE(open_db().save_account(account));
  // Subject, preview and content each carry their own token, so a failure shows which of them got
  // into the log.
  save(mail("m-1", "Tajny temat QZXA", "poufny podgląd WQKB", "Subject: x\r\n\r\npoufna treść JVRC\r\n"));
  // This test goes through the command, which takes no config argument, so the key and model are
  // put into the settings beforehand.
  use_openai_settings("gpt-4o-mini", "sk-secret-key-123456");
  openai_->push(tool_calls_answer({{"c1", "search_emails", R"({"query":"Tajny temat QZXA"})"},
                                   {"c2", "create_new_email", R"({"to":"x@example.com","subject":"argument subject HXLD","body":"b"})"}},
                                  "model text PYNE"));
  openai_->push(openai_answer("odpowiedź modelu GUWF"));
  std::string log;
  {
    CapturedOutput capture;
    auto r = call("ask_ai_assistant", {{"conversationId", "c"}, {"userMessage", "wiadomość użytkownika ZKSG"}, {"currentMailId", "m-1"}});
    // The log is taken before the assertion, so a failure message that gtest prints is not part of
    // the text searched.
    log = capture.finish();
    ASSERT_TRUE(r) << r.error();
  }
  // These two lines prove that debug logging ran; an empty log would pass the absence checks. For
  // a tool call, the log gives the length of the arguments.
  EXPECT_NE(log.find("[AI DEBUG REQUEST]"), std::string::npos) << log;
  EXPECT_NE(log.find("[AI DEBUG TOOL CALL] Function: search_emails, Args length: "), std::string::npos) << log;
  // The later tokens cover a tool argument, the text sent along with the tool calls, the final
  // answer and the user's message.
  for (const char* secret : {"sk-secret-key-123456", "imap-password-XYZ", "QZXA", "WQKB", "JVRC", "HXLD", "PYNE", "GUWF", "ZKSG"})
    EXPECT_EQ(log.find(secret), std::string::npos) << secret << "\n" << log;
}

}  // namespace
}  // namespace velmora::ai_assistant
