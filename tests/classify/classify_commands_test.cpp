// The classification commands through the dispatcher, against a fake provider: results, the progress
// events in order, credential mail kept away from the AI, and verdicts that touch nothing but their
// column while mail changes underneath a run.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <future>
#include <thread>

#include "classify/support/ai_fixture.h"
#include "commands/table.h"
#include "database/sender_type.h"

namespace velmora::testing {
namespace {

using peers::FakeAnswer;
using peers::openai_answer;

// Recovers the mail ids from the prompt, the second message of the request. Each id runs from the
// marker to the end of its line, so ". ID: m1\n" gives "m1"; without a newline the rest of the
// prompt is taken. Subjects used in these tests must not contain the marker, or they would count
// as ids.
std::vector<std::string> ids_in(const peers::RecordedRequest& r) {
  std::vector<std::string> out;
  const std::string prompt = r.json()["messages"][1]["content"];
  const std::string marker = ". ID: ";
  for (std::size_t at = prompt.find(marker); at != std::string::npos; at = prompt.find(marker, at + 1)) {
    const std::size_t start = at + marker.size();
    out.push_back(prompt.substr(start, prompt.find('\n', start) - start));
  }
  return out;
}

// Every mail of a group request is "automated".
FakeAnswer all_automated(const peers::RecordedRequest& r) {
  // The ids are echoed from the request itself, so this handler fits a group of any size. For m1
  // the model's text is [{"id":"m1","type":"automated"}].
  nlohmann::json verdicts = nlohmann::json::array();
  for (const auto& id : ids_in(r)) verdicts.push_back({{"id", id}, {"type", "automated"}});
  return openai_answer(verdicts.dump());
}

// The subject carries a password, which the commands must detect by its text alone because the
// flag is not set here. Tests also search request bodies for the password to prove that it did not
// leave.
MailRecord sensitive_mail(const std::string& id) { return make_mail(id, "Twoje hasło: Tajne1234"); }

// The part of a progress event that changes during a run. The total and the error count are left
// out because event_list checks them while converting.
struct Event {
  std::uint64_t current;
  std::string phase;
  std::uint64_t classified;
  bool done;
  // Comparing whole vectors of events relies on this, so a missing, extra or reordered event fails
  // a test just as a wrong value does.
  bool operator==(const Event&) const = default;
};
std::ostream& operator<<(std::ostream& o, const Event& e) {
  return o << "{" << e.current << ", " << e.phase << ", " << e.classified << ", " << e.done << "}";
}

class ClassifyCommandsTest : public AiTest {
 protected:
  // Meant for runs without errors: each event must repeat the same total and report zero errors.
  // The checks are non-fatal, so the full list still comes back and the caller's comparison can
  // show the whole sequence.
  std::vector<Event> event_list(std::uint64_t total) {
    std::vector<Event> out;
    for (const auto& e : events()) {
      EXPECT_EQ(e["total"], total);
      EXPECT_EQ(e["errors"], 0);
      out.push_back({e["current"], e["phase"], e["classified"], e["done"]});
    }
    return out;
  }
};

TEST_F(ClassifyCommandsTest, AStoreWithoutMailHasNothingToClassifyAndSendsNoEvent) {
  use_openai();
  EXPECT_EQ(ok_text("classify_with_ai"), "Brak maili do sklasyfikowania");
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(server_->connections(), 0);
}

// A missing key and an empty key are separate cases with separate messages. A mail is stored first
// so that the run has something to classify and the key is what stops it.
TEST_F(ClassifyCommandsTest, WithoutAUsableKeyTheRunFailsBeforeAnyEvent) {
  store(make_mail("m1", "Hej"));
  nlohmann::json config = {{"default_model", "gpt-4o-mini"}};
  set_config("ai_models_config", config.dump());
  EXPECT_EQ(err_text("classify_with_ai"), "OpenAI API key not configured");
  set_config("openai_api_key", "");
  EXPECT_EQ(err_text("classify_with_ai"), "Brak klucza API OpenAI. Ustaw go w Settings.");
  EXPECT_EQ(err_text("classify_single_mail_with_ai", {{"mailId", "m1"}}),
            "Brak klucza API OpenAI. Ustaw go w Settings.");
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(server_->connections(), 0);
}

TEST_F(ClassifyCommandsTest, WithoutAUserTheStoreCannotBeOpened) {
  app_->current_user.set(std::nullopt);
  const std::string no_user =
      "Brak user_id - nie ma już domyślnej bazy danych. Wybierz bazę z listy dostępnych.";
  EXPECT_EQ(err_text("classify_with_ai"), no_user);
  // No mail "x" exists, yet the error is about the user: opening the store comes before looking up
  // the mail.
  EXPECT_EQ(err_text("classify_single_mail_with_ai", {{"mailId", "x"}}), no_user);
  EXPECT_EQ(err_text("classify_all_unclassified_mails"), no_user);
}

TEST_F(ClassifyCommandsTest, OnlySensitiveMailMakesNoRequestAndFlagsEveryMail) {
  use_openai();
  for (const char* id : {"s1", "s2", "s3"}) store(sensitive_mail(id));
  EXPECT_EQ(ok_text("classify_with_ai"), "AI pomyślnie sklasyfikowało 0 maili. Pominięto 3 (wrażliwe).");
  EXPECT_EQ(server_->connections(), 0);
  // Skipped mail counts towards current but not towards classified. With 3 of 3 skipped, current
  // reaches the total at once, so done is already true in the second event, before the closing
  // one.
  EXPECT_EQ(event_list(3), (std::vector<Event>{{0, "Przygotowanie...", 0, false},
                                               {3, "Pomijam maile wrażliwe...", 0, true},
                                               {3, "Zakończono", 0, true}}));
  // Detection leaves a lasting mark on the mail, while its verdict stays unset because no model
  // has judged it.
  for (const char* id : {"s1", "s2", "s3"}) {
    EXPECT_TRUE(stored(id)->ai_sensitive) << id;
    EXPECT_EQ(stored(id)->sender_type.value_or(""), "") << id;
  }
}

TEST_F(ClassifyCommandsTest, ThreeSensitiveAndNineOtherMailsGiveTheEventsInOrder) {
  use_openai();
  server_->set_handler(all_automated);
  for (int i = 0; i < 3; ++i) store(sensitive_mail("s" + std::to_string(i)));
  for (int i = 0; i < 9; ++i) store(make_mail("m" + std::to_string(i), "Oferta " + std::to_string(i)));
  EXPECT_EQ(ok_text("classify_with_ai"), "AI pomyślnie sklasyfikowało 9 maili. Pominięto 3 (wrażliwe).");
  // The 3 sensitive mails are counted up front, so current is always 3 ahead of classified after
  // the first event: 5 is 3 + 2, 10 is 3 + 7 and 12 is 3 + 9. Events come at multiples of five and
  // at the total, not once per mail, and no skipping event appears when other mail remains.
  EXPECT_EQ(event_list(12), (std::vector<Event>{{0, "Przygotowanie...", 0, false},
                                                {5, "Klasyfikuję...", 2, false},
                                                {10, "Klasyfikuję...", 7, false},
                                                {12, "Klasyfikuję...", 9, true},
                                                {12, "Zakończono", 9, true}}));
  // Must be fatal, since the next line indexes the first request. One request also shows that the
  // nine mails travel as a single group.
  ASSERT_EQ(server_->requests().size(), 1u);
  EXPECT_EQ(ids_in(server_->requests()[0]).size(), 9u);
  for (int i = 0; i < 9; ++i) EXPECT_EQ(stored("m" + std::to_string(i))->sender_type, std::optional<std::string>("automated"));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(stored("s" + std::to_string(i))->sender_type.value_or(""), "");
}

TEST_F(ClassifyCommandsTest, TheEventPayloadHasExactlyItsSixKeys) {
  use_openai();
  server_->set_handler(all_automated);
  store(make_mail("m", "s"));
  ok_text("classify_with_ai");
  const auto all = events();
  ASSERT_FALSE(all.empty());
  const auto& first = all.front();
  ASSERT_TRUE(first.is_object());
  // The size together with the key checks below rules out both extra and missing keys. A listener
  // for these events depends on this exact shape.
  EXPECT_EQ(first.size(), 6u);
  for (const char* key : {"current", "total", "phase", "classified", "errors", "done"})
    EXPECT_TRUE(first.contains(key)) << key;
  EXPECT_TRUE(first["current"].is_number_unsigned());
  EXPECT_TRUE(first["done"].is_boolean());
}

TEST_F(ClassifyCommandsTest, AFailedSecondGroupKeepsTheFirstGroupsVerdicts) {
  use_openai();
  int calls = 0;
  // The first group gets verdicts and the next request gets a 503. A retry would show up as a
  // third request, which the count below excludes.
  server_->set_handler([&calls](const peers::RecordedRequest& r) {
    if (++calls == 1) return all_automated(r);
    return FakeAnswer{503, "overloaded"};
  });
  for (int i = 0; i < 15; ++i) store(make_mail("m" + std::to_string(i), "s"));
  EXPECT_EQ(err_text("classify_with_ai"),
            "Błąd klasyfikacji AI: OpenAI API error (503 Service Unavailable): overloaded");
  auto reqs = server_->requests();
  ASSERT_EQ(reqs.size(), 2u);
  // The ids are read back from the recorded requests, so the test does not assume which mails were
  // put in which group. Verdicts of the first group must survive although the command as a whole
  // returns an error.
  for (const auto& id : ids_in(reqs[0])) EXPECT_EQ(stored(id)->sender_type, std::optional<std::string>("automated"));
  for (const auto& id : ids_in(reqs[1])) EXPECT_EQ(stored(id)->sender_type.value_or(""), "");
  auto ev = events();
  ASSERT_FALSE(ev.empty());
  // A failed run sends no closing event: the last one still has the classifying phase and stands
  // at 10 of 15. Listeners learn of the failure from the command's error, not from an event.
  EXPECT_EQ(ev.back()["phase"], "Klasyfikuję...");
  EXPECT_EQ(ev.back()["current"], 10);
}

TEST_F(ClassifyCommandsTest, MailFlaggedSensitiveIsNeverSentEvenWhenNoPatternMatches) {
  use_openai();
  server_->set_handler(all_automated);
  auto flagged = make_mail("flagged", "Zwykły temat");
  // The subject matches no credential pattern, so the stored flag is the sole reason to hold this
  // mail back. Together with "found", which is caught by its text, it makes the 2 skipped mails in
  // the result.
  flagged.ai_sensitive = true;
  store(flagged);
  store(sensitive_mail("found"));
  store(make_mail("plain", "Pytanie"));
  EXPECT_EQ(ok_text("classify_with_ai"), "AI pomyślnie sklasyfikowało 1 maili. Pominięto 2 (wrażliwe).");
  ASSERT_EQ(server_->requests().size(), 1u);
  EXPECT_EQ(ids_in(server_->requests()[0]), std::vector<std::string>{"plain"});
  // The raw bodies are searched, not just the ids, so a leak through another field of the request
  // would be caught as well.
  for (const auto& r : server_->requests()) {
    EXPECT_EQ(r.body.find("Zwykły temat"), std::string::npos);
    EXPECT_EQ(r.body.find("Tajne1234"), std::string::npos);
  }
  EXPECT_TRUE(stored("found")->ai_sensitive);
  EXPECT_TRUE(stored("flagged")->ai_sensitive);

  // The single-mail command honours the stored flag too. The request count stays at 1, so the
  // refusal happens before the model is contacted.
  EXPECT_EQ(ok_text("classify_single_mail_with_ai", {{"mailId", "flagged"}}),
            "Pominięto klasyfikację AI: wykryto dane uwierzytelniające.");
  EXPECT_EQ(server_->requests().size(), 1u);
}

TEST_F(ClassifyCommandsTest, MailDeletedOrChangedDuringARunIsNeitherResurrectedNorReverted) {
  use_openai();
  store(make_mail("gone", "Do usunięcia"));
  store(make_mail("changed", "Przed zmianą"));
  store(make_mail("kept", "Bez zmian"));
  // The handler runs after the command has read its mails and before it writes verdicts, which is
  // exactly the window where a stale record could overwrite newer data. The answer still includes
  // a verdict for the deleted mail.
  server_->set_handler([this](const peers::RecordedRequest& r) {
    // While the model thinks, the user deletes one mail and reads another.
    auto store = db();
    EXPECT_TRUE(store.delete_mail("gone"));
    EXPECT_TRUE(store.mark_mail_as_read("changed"));
    EXPECT_TRUE(store.update_mailbox_type("changed", "archive"));
    return all_automated(r);
  });
  // Three verdicts arrive but two are counted, because the write for "gone" finds no row. Saving
  // whole records instead of the verdict column would bring that mail back and undo the read mark
  // and the move to the archive.
  EXPECT_EQ(ok_text("classify_with_ai"), "AI pomyślnie sklasyfikowało 2 maili. Pominięto 0 (wrażliwe).");
  EXPECT_FALSE(stored("gone"));
  auto changed = stored("changed");
  ASSERT_TRUE(changed);
  EXPECT_FALSE(changed->unread);
  EXPECT_EQ(changed->mailbox_type, "archive");
  EXPECT_EQ(changed->sender_type, std::optional<std::string>("automated"));
  // Progress covers mails handled, so the deleted one still moves current to 3 while classified
  // stays at 2.
  EXPECT_EQ(events().back()["current"], 3);
  EXPECT_EQ(events().back()["classified"], 2);
}

TEST_F(ClassifyCommandsTest, AnswersWithoutVerdictsKeepTheOldValuesAndEarlierVerdictsAreRedone) {
  use_openai();
  auto human = make_mail("was-human", "s");
  human.sender_type = "human";
  store(human);
  store(make_mail("none", "s"));
  // Prose without any verdict is not an error. The run succeeds with zero classified, keeps
  // "human" where it was, and still counts both mails as handled.
  server_->push(openai_answer("Nie potrafię tego ocenić."));
  EXPECT_EQ(ok_text("classify_with_ai"), "AI pomyślnie sklasyfikowało 0 maili. Pominięto 0 (wrażliwe).");
  EXPECT_EQ(stored("was-human")->sender_type, std::optional<std::string>("human"));
  EXPECT_EQ(stored("none")->sender_type.value_or(""), "");
  EXPECT_EQ(events().back()["current"], 2);

  server_->set_handler(all_automated);
  // Unlike the rule-based command, an AI run also takes mail that already has a verdict, so both
  // mails are counted and "human" is replaced.
  EXPECT_EQ(ok_text("classify_with_ai"), "AI pomyślnie sklasyfikowało 2 maili. Pominięto 0 (wrażliwe).");
  EXPECT_EQ(stored("was-human")->sender_type, std::optional<std::string>("automated"));
}

TEST_F(ClassifyCommandsTest, OllamaNeedsNoKey) {
  use_ollama();
  server_->set_handler([](const peers::RecordedRequest& r) {
    nlohmann::json verdicts = nlohmann::json::array();
    // Answering "human" here shows that the stored value comes from this reply and is not a fixed
    // result.
    for (const auto& id : ids_in(r)) verdicts.push_back({{"id", id}, {"type", "human"}});
    return peers::ollama_answer(verdicts.dump());
  });
  store(make_mail("m1", "s"));
  EXPECT_EQ(ok_text("classify_with_ai"), "AI pomyślnie sklasyfikowało 1 maili. Pominięto 0 (wrażliwe).");
  EXPECT_EQ(stored("m1")->sender_type, std::optional<std::string>("human"));
  EXPECT_EQ(server_->requests().at(0).path, "/api/chat");
}

TEST_F(ClassifyCommandsTest, SingleMail) {
  store(make_mail("m1", "Faktura"));
  store(sensitive_mail("secret"));
  // Without any key: the sensitive outcome needs none, the unknown id fails first.
  EXPECT_EQ(ok_text("classify_single_mail_with_ai", {{"mailId", "secret"}}),
            "Pominięto klasyfikację AI: wykryto dane uwierzytelniające.");
  EXPECT_TRUE(stored("secret")->ai_sensitive);
  EXPECT_EQ(err_text("classify_single_mail_with_ai", {{"mailId", "nope"}}), "Nie znaleziono maila o ID nope");
  EXPECT_EQ(err_text("classify_single_mail_with_ai", {{"mailId", "m1"}}), "OpenAI API key not configured");
  // Leaving out mailId must fail, but the wording of that error is deliberately not fixed here.
  EXPECT_FALSE(err_text("classify_single_mail_with_ai").empty());

  use_openai();
  // An unclear answer is a successful call with an explanatory text, and the verdict stays unset.
  // An HTTP failure, as in the next step, is an error and comes without the prefix that a full run
  // puts before it.
  server_->push(openai_answer("Hmm."));
  EXPECT_EQ(ok_text("classify_single_mail_with_ai", {{"mailId", "m1"}}),
            "AI nie zwróciło jednoznacznej klasyfikacji (human/automated)");
  EXPECT_EQ(stored("m1")->sender_type.value_or(""), "");

  server_->push(FakeAnswer{401, "bad key"});
  EXPECT_EQ(err_text("classify_single_mail_with_ai", {{"mailId", "m1"}}),
            "OpenAI API error (401 Unauthorized): bad key");

  // For a single mail the model replies with the bare word, not with the JSON list that a group
  // request expects.
  server_->push(openai_answer("automated"));
  EXPECT_EQ(ok_text("classify_single_mail_with_ai", {{"mailId", "m1"}}), "Mail został sklasyfikowany jako: automated");
  EXPECT_EQ(stored("m1")->sender_type, std::optional<std::string>("automated"));
  const std::string prompt = server_->requests().back().json()["messages"][1]["content"];
  EXPECT_NE(prompt.find("Temat: Faktura\n"), std::string::npos);
  EXPECT_TRUE(events().empty());
}

TEST_F(ClassifyCommandsTest, SingleMailDeletedWhileTheModelIsAskedIsNotBroughtBack) {
  use_openai();
  store(make_mail("m1", "s"));
  // Deleting inside the handler puts the deletion between the lookup and the write. A full run
  // merely leaves such a mail out of its count, but here it is the one mail asked for, so the lost
  // write is reported as an error.
  server_->set_handler([this](const peers::RecordedRequest&) {
    EXPECT_TRUE(db().delete_mail("m1"));
    return openai_answer("human");
  });
  EXPECT_EQ(err_text("classify_single_mail_with_ai", {{"mailId", "m1"}}),
            "Błąd zapisu klasyfikacji: Nie znaleziono maila o ID m1");
  EXPECT_FALSE(stored("m1"));
}

TEST_F(ClassifyCommandsTest, RuleClassificationFillsOnlyMailWithoutAVerdictAndRunsOffTheCallersThread) {
  // Mail saved without a verdict holds the empty text; an older row may hold none at all.
  store(make_mail("auto", "Hello", "Newsletter@Shop.example"));
  store(make_mail("person", "Hello", "jan@example.com"));
  store(make_mail("undecided", "Hello", "Jan <jan@example.com>"));
  store(make_mail("legacy", "Hello", "noreply@x.example"));
  {
    // The NULL is written with direct SQL because a normal save stores the empty text. The inner
    // block releases the connection and the handle before the command runs.
    auto handle = db();
    auto conn = handle.get_connection();
    ASSERT_EQ(sqlite3_exec(conn.get(), "UPDATE mails SET sender_type = NULL WHERE id = 'legacy'", nullptr, nullptr,
                           nullptr),
              SQLITE_OK);
  }
  // The sender alone would be judged automated, so the surviving "human" proves that an existing
  // verdict is left alone.
  auto set = make_mail("set", "Hello", "noreply@x.example");
  set.sender_type = "human";
  store(set);

  std::promise<std::thread::id> replied_on;
  // Calls the dispatcher directly because the test needs the thread on which the reply arrives.
  // The reply is JSON text, hence the quotes inside the expected string. Its count of 3 covers
  // auto, person and legacy; "undecided" was examined but got no verdict, and "set" already had
  // one.
  commands::dispatch(*app_, "classify_all_unclassified_mails", nlohmann::json::object(),
                     [&replied_on](Result<std::string> r) {
                       EXPECT_TRUE(r) << r.error();
                       if (r) {
                         EXPECT_EQ(*r, "\"Pomyślnie sklasyfikowano 3 maili\"");
                       }
                       replied_on.set_value(std::this_thread::get_id());
                     });
  // Taking the future after the dispatch loses nothing: the promise keeps the value even if the
  // reply has already come.
  auto future = replied_on.get_future();
  ASSERT_EQ(future.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_NE(future.get(), std::this_thread::get_id());

  EXPECT_EQ(stored("auto")->sender_type, std::optional<std::string>("automated"));
  EXPECT_EQ(stored("person")->sender_type, std::optional<std::string>("human"));
  EXPECT_EQ(stored("undecided")->sender_type.value_or(""), "");
  EXPECT_EQ(stored("legacy")->sender_type, std::optional<std::string>("automated"));
  EXPECT_EQ(stored("set")->sender_type, std::optional<std::string>("human"));
  EXPECT_EQ(server_->connections(), 0);
}

// An empty store is reported as a count of zero, whereas the AI command has a separate message for
// it.
TEST_F(ClassifyCommandsTest, RuleClassificationOfAnEmptyStore) {
  EXPECT_EQ(ok_text("classify_all_unclassified_mails"), "Pomyślnie sklasyfikowano 0 maili");
}

TEST_F(ClassifyCommandsTest, TheVerdictColumnIsWrittenAloneAndOnlyIntoStoredMail) {
  store(make_mail("m", "Temat"));
  auto handle = db();
  // A record read long ago must not win over what changed since.
  EXPECT_TRUE(handle.mark_mail_as_read("m"));
  // The result has two layers: the outer one tells whether the database call worked, the inner
  // bool whether a row was written. The mail must remain read afterwards, which shows that the
  // other columns were not touched.
  auto w = update_mail_sender_type(handle, "m", "human");
  ASSERT_TRUE(w) << w.error();
  EXPECT_TRUE(*w);
  EXPECT_FALSE(stored("m")->unread);
  auto fresh_row = make_mail("fresh", "Temat");
  ASSERT_TRUE(handle.save_mail(fresh_row));
  // A freshly saved mail holds the empty text as its verdict, and that counts as unset, so the
  // conditional write goes through.
  auto fresh = set_mail_sender_type_if_unset(handle, "fresh", "automated");
  ASSERT_TRUE(fresh) << fresh.error();
  EXPECT_TRUE(*fresh);
  EXPECT_EQ(stored("fresh")->sender_type, std::optional<std::string>("automated"));
  // Here "m" already holds "human", so the conditional write reports false and changes nothing.
  // This protects a verdict that was stored after a run had read the mail.
  auto unset = set_mail_sender_type_if_unset(handle, "m", "automated");
  ASSERT_TRUE(unset);
  EXPECT_FALSE(*unset);
  EXPECT_EQ(stored("m")->sender_type, std::optional<std::string>("human"));
  // An unknown id gives false rather than an error, and neither function inserts a row. Callers
  // rely on that false to notice mail deleted in the meantime.
  auto missing = update_mail_sender_type(handle, "absent", "human");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  EXPECT_FALSE(stored("absent"));
  auto missing2 = set_mail_sender_type_if_unset(handle, "absent", "human");
  ASSERT_TRUE(missing2);
  EXPECT_FALSE(*missing2);
  EXPECT_FALSE(stored("absent"));
}

}  // namespace
}  // namespace velmora::testing
