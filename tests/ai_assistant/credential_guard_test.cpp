// Credential mail never reaches the model, end to end: mails of the credential corpora delivered to a
// real Dovecot, read through the real sync and opened as the preview opens them, then classified with AI
// and read by the assistant's mail tools (a search, each mail's thread, each mail as the open one) against
// a recording fake provider. No secret of a credential mail is in any byte the provider receives; every
// ordinary mail of the set does reach it.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai_assistant/support/engine_fixture.h"
#include "peers/dovecot_suite.h"
#include "support/credential_cases.h"

namespace velmora::ai_assistant::enginetest {
namespace {

using nlohmann::json;

// A credential mail of a corpus and the forms its secret can take in a text.
struct Credential {
  const char* file;
  const char* name;
  std::vector<std::string> secrets;
};
// An ordinary mail of a corpus and a text of it that a request about it carries.
struct Ordinary {
  const char* file;
  const char* name;
  const char* text;
};

// Both languages; plain, HTML, quoted-printable, forwarded, the code in the subject alone, a command, a
// settings file and a sign-in link.
const std::vector<Credential> kCredentials{
    {"corpus_tune.json", "en_amazon_otp_spaced", {"381 924", "381924"}},
    {"corpus_tune.json", "en_code_in_subject_only_instagram", {"592637"}},
    {"corpus_tune.json", "en_paypal_forwarded", {"482913"}},
    {"corpus_tune.json", "en_code_qp_html", {"839 201", "839201", "839&nbsp;201"}},
    {"corpus_tune.json", "pl_kod_w_temacie", {"730415"}},
    {"corpus_tune.json", "pl_kod_przekazany_dalej", {"Booksy: 4821"}},
    {"corpus_tune.json", "pl_haslo_qp", {"w2024!"}},
    {"corpus_tune.json", "pl_haslo_tymczasowe_html", {"Kx7#mP2q"}},
    {"corpus_tune.json", "pl_haslo_przekazane_dalej", {"Lato!2024"}},
    {"heldout.json", "en_otp_letters_only", {"QXTRMV"}},
    {"heldout2.json", "en_docker_login_command_with_password", {"Dk9vQ2-mLx7Rw"}},
    {"heldout2.json", "pl_haslo_bazy_w_pliku_ini", {"Ty4$mmK9-zr"}},
    {"heldout2.json", "en_magic_signin_link_button", {"C7KVtr-O8arzdFt5jgpq3jkdmeMU2adxBu5XuCbUMk4ZOnlC"}},
};
const std::vector<Ordinary> kOrdinary{
    {"corpus_tune.json", "en_flight_booking_reference", "K7PQ2X"},
    {"corpus_tune.json", "en_promo_code_summer", "SUMMER20"},
    {"corpus_tune.json", "pl_kod_rabatowy", "WIOSNA15"},
    {"corpus_tune.json", "en_newsletter_qp_prices", "Weekend deals"},
    {"corpus_tune.json", "pl_przekazana_faktura", "Faktura za prąd"},
    {"corpus_tune.json", "pl_temat_kod_rabatowy", "LATO24"},
};

testing::CredentialCase corpus_case(const char* file, const char* name) {
  for (auto& c : testing::load_credential_cases(file))
    if (c.name == name) return c;
  ADD_FAILURE() << "no case " << name << " in " << file;
  return {};
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Every string of a JSON value, keys too, one a line: what a request says, escapes read.
void strings_of(const json& v, std::string& out) {
  if (v.is_string()) out += v.get<std::string>() + "\n";
  if (v.is_object())
    for (const auto& [k, x] : v.items()) out += k + "\n", strings_of(x, out);
  if (v.is_array())
    for (const auto& x : v) strings_of(x, out);
}

// The tool calls the assistant answered so far, by name.
std::set<std::string> tools_called(const json& body) {
  std::set<std::string> out;
  for (const auto& m : body.value("messages", json::array()))
    if (m.value("role", "") == "assistant" && m.contains("tool_calls") && m["tool_calls"].is_array())
      for (const auto& c : m["tool_calls"]) out.insert(c["function"].value("name", ""));
  return out;
}

class CredentialGuard : public EngineTest {
 protected:
  static void SetUpTestSuite() {
    auto suite = peers::DovecotSuite::start();
    ASSERT_TRUE(suite) << suite.error();
    suite_ = std::move(*suite);
  }
  static void TearDownTestSuite() { suite_.reset(); }

  void SetUp() override {
    ASSERT_NE(suite_, nullptr);
    EngineTest::SetUp();
    if (HasFatalFailure()) return;
    // One trust file for both peers: the fake provider's CA and the mail server's.
    const char* engine_ca = ::getenv("SSL_CERT_FILE");
    ASSERT_NE(engine_ca, nullptr);
    bundle_ = root_ / "trusted.pem";
    std::ofstream(bundle_) << read_file(engine_ca) << "\n" << read_file(suite_->pki().ca_cert);
    ::setenv("SSL_CERT_FILE", bundle_.c_str(), 1);
    AccountRecord a;
    a.id = "a1";
    a.email = server().user();
    a.password = server().password();
    a.server = "localhost";
    a.port = server().port();
    auto db = open_db();
    ASSERT_TRUE(db.save_account(a));
    static int n = 0;
    folder_ = "INBOX.G" + std::to_string(++n);
    ASSERT_TRUE(server().create_folder(folder_));
    ASSERT_TRUE(db.save_mailbox(MailboxRecord{"a1-g", folder_, "inbox", "a1", true, "", ""}));
  }

  static peers::DovecotServer& server() { return suite_->server(); }

  json ok(std::string_view name, const json& args) {
    auto r = call(name, args);
    EXPECT_TRUE(r) << name << ": " << (r ? "" : r.error());
    return r ? json::parse(*r, nullptr, false) : json();
  }

  // The provider's side: a classification gets no verdicts; an assistant's turn searches all mail, then
  // reads every mail's thread, then answers.
  void script_provider(const std::vector<std::string>& ids) {
    openai_->set_handler([ids](const peers::RecordedRequest& r) {
      const json body = r.json();
      if (!body.contains("tools")) return peers::openai_answer("[]");
      const auto called = tools_called(body);
      if (!called.contains("search_emails"))
        return tool_calls_answer({{"call-search", "search_emails", R"({"query": "", "limit": 100})"}});
      if (!called.contains("get_email_thread")) {
        std::vector<ToolCall> reads;
        for (std::size_t i = 0; i < ids.size(); ++i)
          reads.push_back({"call-read-" + std::to_string(i), "get_email_thread", json{{"email_id", ids[i]}}.dump()});
        return tool_calls_answer(reads);
      }
      return peers::openai_answer("Gotowe.");
    });
  }

  static inline std::unique_ptr<peers::DovecotSuite> suite_;
  std::filesystem::path bundle_;
  std::string folder_;
};

TEST_F(CredentialGuard, NoSecretReachesTheProviderAndOrdinaryMailDoes) {
  // Delivered in order: UIDs 1.. for the credential mails, then the ordinary ones.
  std::vector<std::string> messages;
  for (const auto& c : kCredentials) messages.push_back(testing::credential_message(corpus_case(c.file, c.name)));
  for (const auto& o : kOrdinary) messages.push_back(testing::credential_message(corpus_case(o.file, o.name)));
  ASSERT_FALSE(HasFailure());
  for (const auto& m : messages) ASSERT_TRUE(server().deliver(folder_, m)) << server().log();

  const json synced = ok("bidirectional_sync_mails", {{"mailboxId", "a1-g"}, {"accountEmail", server().user()}});
  ASSERT_EQ(synced["errors"], json::array()) << synced.dump();
  std::vector<std::string> ids;
  for (std::size_t uid = 1; uid <= messages.size(); ++uid) ids.push_back(server().user() + "-inbox-" + std::to_string(uid));

  use_openai_settings();
  script_provider(ids);
  // Classified on the synced headers, then every mail opened as the preview opens it (its body fetched and
  // stored), then classified again and read by the assistant: in a search and thread by thread, and as the
  // open mail of a question.
  ok("classify_with_ai", json::object());
  for (const auto& id : ids) {
    const json mail = ok("get_mail_by_id_from_db", {{"mailId", id}});
    ASSERT_TRUE(mail.is_object()) << id;
    ASSERT_FALSE(mail.value("content", "").empty()) << id;
  }
  ok("classify_with_ai", json::object());
  ok("ask_ai_assistant", {{"conversationId", "g1"}, {"userMessage", "Co nowego w poczcie?"}, {"currentMailId", nullptr}});
  // A credential mail as the open one is refused before any request; an ordinary one is sent.
  for (std::size_t i = 0; i < ids.size(); ++i) {
    auto r = call("ask_ai_assistant", {{"conversationId", "open-" + std::to_string(i)},
                                       {"userMessage", "Streść ten mail."}, {"currentMailId", ids[i]}});
    EXPECT_EQ(r.has_value(), i >= kCredentials.size()) << ids[i] << ": " << (r ? *r : r.error());
  }

  std::string raw, said;
  for (const auto& r : openai_->requests()) {
    raw += r.body + "\n";
    strings_of(r.json(), said);
  }
  ASSERT_FALSE(said.empty()) << "the provider heard nothing";
  for (const auto& c : kCredentials)
    for (const auto& secret : c.secrets) {
      EXPECT_EQ(raw.find(secret), std::string::npos) << c.name << ": " << secret << " was sent";
      EXPECT_EQ(said.find(secret), std::string::npos) << c.name << ": " << secret << " was sent";
    }
  for (const auto& o : kOrdinary) EXPECT_NE(said.find(o.text), std::string::npos) << o.name << " never reached the provider";
}

}  // namespace
}  // namespace velmora::ai_assistant::enginetest
