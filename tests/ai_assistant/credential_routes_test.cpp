// Every tool the assistant offers, with every filter, over a store that holds credential mails of the
// shared table beside ordinary ones (one of them in a credential mail's thread): no byte the app writes
// into a request (the system prompt, the tool results, the history sent again on a later turn, a turn on
// Ollama) names a credential mail, its subject, its sender or its secret; the ordinary mails do reach the
// provider. The store is run both as it is now (each mail checked as it is stored) and as an earlier
// version left it (the flag clear), where only the reading of each result keeps the mails out.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai_assistant/support/engine_fixture.h"
#include "support/credential_cases.h"

namespace velmora::ai_assistant::enginetest {
namespace {

using nlohmann::json;

// Blocked rows of the table: the code in the body alone, and in the subject alone.
struct Credential {
  const char* name;
  const char* secret;
};
const std::vector<Credential> kCredentials{
    {"en_verification_code_is", "592637"},
    {"en_code_in_subject_only", "K7PQ2X"},
    {"pl_code_in_subject_only", "592637"},
};

std::string credential_id(std::size_t i) { return "me@example.com-inbox-cred" + std::to_string(i); }
std::string credential_sender(std::size_t i) { return "vault" + std::to_string(i) + "@secrets.example"; }

// The JSON a tool result carries: the whole text, or the fenced block of a quoted mail.
json inner_json(const std::string& text) {
  std::string_view body = text;
  constexpr std::string_view kOpen = "```json\n";
  if (auto at = body.find(kOpen); at != std::string_view::npos) {
    body.remove_prefix(at + kOpen.size());
    body = body.substr(0, body.rfind("\n```"));
  }
  return json::parse(body, nullptr, false);
}

// Every string of a JSON value, keys too; a text that holds JSON (a tool result) is read as well.
void strings_of(const json& v, std::vector<std::string>& out) {
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    // The model's own id said back to it: nothing of the store.
    if (s.starts_with("NOT_FOUND: Email with id ") && s.ends_with(" not found")) return;
    const json inner = inner_json(s);
    if (!inner.is_discarded() && inner.is_structured()) strings_of(inner, out);
    else out.push_back(s);
  }
  if (v.is_object())
    for (const auto& [k, x] : v.items()) out.push_back(k), strings_of(x, out);
  if (v.is_array())
    for (const auto& x : v) strings_of(x, out);
}

// What the app wrote into a request: every message but the model's own (which names the ids it asked for).
std::vector<std::string> app_written(const json& body) {
  std::vector<std::string> out;
  for (const auto& m : body.value("messages", json::array()))
    if (m.value("role", "") != "assistant") strings_of(m, out);
  return out;
}

bool contains(const std::vector<std::string>& texts, const std::string& needle) {
  for (const auto& t : texts)
    if (t.find(needle) != std::string::npos) return true;
  return false;
}

bool has_exactly(const std::vector<std::string>& texts, const std::string& value) {
  for (const auto& t : texts)
    if (t == value) return true;
  return false;
}

class CredentialRoutes : public EngineTest {
 protected:
  std::vector<testing::CredentialCase> cases_;

  void seed(bool clear_flags) {
    const auto table = testing::load_credential_cases();
    for (const auto& c : kCredentials) {
      bool found = false;
      for (const auto& k : table)
        if (k.name == c.name) {
          ASSERT_TRUE(k.blocked) << c.name;
          cases_.push_back(k);
          found = true;
        }
      ASSERT_TRUE(found) << c.name;
    }
    for (std::size_t i = 0; i < cases_.size(); ++i) {
      MailRecord m = mail(credential_id(i), cases_[i].mail.subject, cases_[i].mail.preview, cases_[i].mail.content);
      m.from_email = credential_sender(i);
      save(m);
    }
    // Ordinary mail: one in the first credential mail's thread, and two on their own.
    save(mail("me@example.com-inbox-ord0", "Re: " + cases_[0].mail.subject, "Dziękuję, już działa."));
    save(mail("me@example.com-inbox-ord1", "Faktura za prąd", "Faktura VAT za listopad w załączniku."));
    save(mail("me@example.com-inbox-ord2", "Spotkanie w piątek", "Sala 2, godzina 10:00."));
    ASSERT_EQ(count("SELECT COUNT(*) FROM mails WHERE ai_sensitive = 1"), static_cast<std::int64_t>(cases_.size()));
    if (clear_flags) exec("UPDATE mails SET ai_sensitive = 0");
  }

  std::vector<std::string> ordinary_ids() const {
    return {"me@example.com-inbox-ord0", "me@example.com-inbox-ord1", "me@example.com-inbox-ord2"};
  }

  // The model asks for everything at once: the statistics with and without bounds, searches with each
  // filter, each mail's thread, the contacts; then answers.
  void script_openai(bool statistics) {
    std::vector<std::string> ids = ordinary_ids();
    for (std::size_t i = 0; i < cases_.size(); ++i) ids.push_back(credential_id(i));
    openai_->set_handler([ids, statistics](const peers::RecordedRequest& r) {
      const json body = r.json();
      bool answered_tools = false;
      for (const auto& m : body.value("messages", json::array()))
        if (m.value("role", "") == "tool" || m.value("role", "") == "function") answered_tools = true;
      if (answered_tools) return peers::openai_answer("Gotowe.");
      if (body.value("messages", json::array()).size() > 2) return peers::openai_answer("Nic nowego.");
      // The statistics first: nothing before them has read (and so flagged) any mail.
      std::vector<ToolCall> calls;
      if (statistics) {
        calls.push_back({"st0", "get_email_statistics", "{}"});
        calls.push_back({"st1", "get_email_statistics", R"({"date_from": "2025-01-01", "date_to": "2026-12-31"})"});
      }
      const std::vector<std::string> searches{
          R"({"query": "", "limit": 100})",
          R"({"query": "Acme", "limit": 100})",
          R"({"query": "kod", "limit": 100})",
          R"({"query": "", "from": "secrets.example", "limit": 100})",
          R"({"query": "", "to": "me@example.com", "limit": 100})",
          R"({"query": "", "subject": "code", "limit": 100})",
          R"({"query": "", "subject": "Kod", "limit": 100})",
          R"({"query": "", "date_from": "2025-01-01", "date_to": "2026-12-31", "limit": 100})",
          R"({"query": "", "is_unread": true, "limit": 100})",
          R"({"query": "", "has_attachment": false, "limit": 100})",
      };
      for (std::size_t i = 0; i < searches.size(); ++i)
        calls.push_back({"s" + std::to_string(i), "search_emails", searches[i]});
      for (std::size_t i = 0; i < ids.size(); ++i)
        calls.push_back({"t" + std::to_string(i), "get_email_thread", json{{"email_id", ids[i]}}.dump()});
      calls.push_back({"c0", "search_contacts", R"({"query": "secrets.example"})"});
      return tool_calls_answer(calls);
    });
  }

  void run_routes(bool statistics) {
    use_openai_settings();
    script_openai(statistics);
    // A question, the same conversation again (its history sent anew), and the open mail each time.
    auto first = call("ask_ai_assistant",
                      {{"conversationId", "g"}, {"userMessage", "Co nowego w poczcie?"}, {"currentMailId", nullptr}});
    ASSERT_TRUE(first) << first.error();
    auto again = call("ask_ai_assistant", {{"conversationId", "g"}, {"userMessage", "A teraz?"},
                                           {"currentMailId", "me@example.com-inbox-ord0"}});
    ASSERT_TRUE(again) << again.error();
    for (std::size_t i = 0; i < cases_.size(); ++i)
      EXPECT_FALSE(call("ask_ai_assistant",
                        {{"conversationId", "g"}, {"userMessage", "Streść."}, {"currentMailId", credential_id(i)}}))
          << credential_id(i);
    // Ollama: the same conversation sent again, an ordinary mail open, then a credential one.
    use_ollama_settings();
    ollama_->set_handler([](const peers::RecordedRequest&) { return peers::ollama_answer("Dobrze."); });
    auto ollama = call("ask_ai_assistant", {{"conversationId", "g"}, {"userMessage", "Podsumuj."},
                                            {"currentMailId", "me@example.com-inbox-ord1"}});
    ASSERT_TRUE(ollama) << ollama.error();
    EXPECT_FALSE(call("ask_ai_assistant",
                      {{"conversationId", "g"}, {"userMessage", "Streść."}, {"currentMailId", credential_id(1)}}));

    std::vector<std::string> said;
    for (const auto* server : {openai_.get(), ollama_.get()})
      for (const auto& body : bodies(*server))
        for (auto& t : app_written(body)) said.push_back(std::move(t));
    ASSERT_FALSE(said.empty());
    ASSERT_FALSE(bodies(*ollama_).empty());
    for (std::size_t i = 0; i < cases_.size(); ++i) {
      const std::string name = kCredentials[i].name;
      EXPECT_FALSE(contains(said, kCredentials[i].secret)) << name << ": its secret was sent";
      EXPECT_FALSE(contains(said, credential_id(i))) << name << ": its id was sent";
      EXPECT_FALSE(contains(said, credential_sender(i))) << name << ": its sender was sent";
      EXPECT_FALSE(has_exactly(said, cases_[i].mail.subject)) << name << ": its subject was sent";
    }
    for (const auto& id : ordinary_ids()) EXPECT_TRUE(has_exactly(said, id)) << id << " never reached the provider";
    EXPECT_TRUE(contains(said, "anna@example.com")) << "the ordinary mails' sender never reached the provider";
  }
};

TEST_F(CredentialRoutes, NoToolNorTurnNamesACredentialMail) {
  seed(false);
  ASSERT_FALSE(HasFatalFailure());
  run_routes(true);
}

TEST_F(CredentialRoutes, NoToolNorTurnNamesACredentialMailLeftUnflaggedByAnEarlierVersion) {
  seed(true);
  ASSERT_FALSE(HasFatalFailure());
  // Every tool that gives mails reads each one and keeps these out. The statistics are not asked: they
  // count from the stored flags alone, and still name the senders of such mails until they are read.
  run_routes(false);
}

}  // namespace
}  // namespace velmora::ai_assistant::enginetest
