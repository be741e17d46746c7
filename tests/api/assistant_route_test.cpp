// POST /api/test-ai over real connections: the Host check first, the method, the body's refusals in
// their order with their texts, the envelope of a turn that ran or failed, credential mail as the
// current mail, and a client that leaves before its turn ends.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "api/assistant_route.h"
#include "api/server.h"
#include "core/app.h"
#include "database/database.h"
#include "database/sql.h"
#include "peers/fake_ai_server.h"
#include "peers/test_pki.h"

namespace velmora::api {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// The status stays -1 when no HTTP status line came back, as happens for a client that leaves
// without reading. The head holds the status line and headers up to, but without, the blank line.
struct RawAnswer {
  int status = -1;
  std::string head;
  std::string body;
};

// Sends `request` as it stands and reads until the server closes; with `leave`, closes once `left_when`
// says so (at once without it).
RawAnswer send_raw(std::uint16_t port, const std::string& request, bool leave = false,
                   const std::function<bool()>& left_when = {}) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  // Bounds each read at 30 seconds. If the server neither sends nor closes, `recv` fails, the loop
  // below ends, and whatever has arrived is still parsed.
  timeval tv{30, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  std::size_t sent = 0;
  while (sent < request.size()) {
    // One `send` may take only part of the request, so the loop goes on from `sent`. Without
    // MSG_NOSIGNAL, writing to a connection the server has already closed would raise SIGPIPE and
    // end the whole test process.
    const ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;  // the server may answer and close before reading everything
    sent += static_cast<std::size_t>(n);
  }
  RawAnswer answer;
  // Polls 100 times at 50 ms, so about 5 seconds at most. After that the connection is closed
  // whether or not the condition came true.
  if (leave && left_when)
    for (int i = 0; i < 100 && !left_when(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  if (!leave) {
    std::string raw;
    char buf[4096];
    ssize_t n;
    while ((n = recv(fd, buf, sizeof(buf), 0)) > 0) raw.append(buf, static_cast<std::size_t>(n));
    // In "HTTP/1.1 200 OK" the version and its blank take nine characters, so the three from index
    // 9 are "200".
    if (raw.starts_with("HTTP/1.")) answer.status = std::stoi(raw.substr(9, 3));
    // Without a blank line `end` is npos: the whole text then lands in the head and the body stays
    // empty. Otherwise the 4 skips the two line breaks themselves.
    const auto end = raw.find("\r\n\r\n");
    answer.head = raw.substr(0, end);
    if (end != std::string::npos) answer.body = raw.substr(end + 4);
  }
  close(fd);
  return answer;
}

class TestAi : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("no_proxy", "127.0.0.1,localhost", 1);
    // `mkdtemp` writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/velmora-testai-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    AppHandle paths;
    // Both folders lie under `root_`, so removing that one tree in TearDown clears what the test
    // stored there.
    paths.config_dir_override = root_ / "config";
    paths.download_dir_override = root_ / "downloads";
    app_ = std::make_unique<App>(paths, 2);
    // Held as a member so that the certificate files outlive SetUp: SSL_CERT_FILE names one of
    // them for as long as the test runs.
    pki_dir_ = std::make_unique<peers::TempDir>();
    auto pki = peers::make_test_pki(pki_dir_->path());
    ASSERT_TRUE(pki) << pki.error();
    ::setenv("SSL_CERT_FILE", pki->ca_cert.c_str(), 1);
    // Has to come after the certificates are made, since the fake presents the server certificate
    // that belongs to the CA named in SSL_CERT_FILE.
    auto fake = peers::FakeAiServer::start(pki->server);
    ASSERT_TRUE(fake) << fake.error();
    openai_ = std::move(*fake);
    // Port 0 lets the system choose a free port, so the real number is known only after `start()`
    // and is read back then.
    server_ = std::make_unique<ApiServer>(*app_, 0);
    ASSERT_TRUE(server_->start());
    port_ = server_->port();
  }
  // The server was built on a reference to the App and so goes first. The fake provider goes last,
  // after both of its possible callers. Runs even when SetUp stopped at a failed assertion, where
  // resetting an empty pointer does nothing.
  void TearDown() override {
    server_.reset();
    app_.reset();
    openai_.reset();
    ::unsetenv("SSL_CERT_FILE");
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // Also makes "tester" the current user, so from the first call on the server answers from the
  // same database the test writes to.
  DatabaseManager store() {
    app_->current_user.set("tester");
    auto db = DatabaseManager::open(app_->paths, std::string("tester"));
    EXPECT_TRUE(db) << (db ? "" : db.error());
    return std::move(*db);
  }
  void use_openai() {
    auto db = store();
    // Points the model's endpoint at the local fake, so turns go there and not to the real
    // service. The config is stored as JSON text, hence the `dump()` below.
    const json config = {{"settings", {{"ai_provider", "openai"}}},
                         {"default_model", "gpt-4o-mini"},
                         {"models", {{"gpt-4o-mini", {{"provider", "openai"}, {"endpoint", openai_->url("/v1/chat/completions")}}}}}};
    ASSERT_TRUE(db.save_config(ConfigRecord{"c1", "ai_models_config", config.dump(), "", ""}));
    ASSERT_TRUE(db.save_config(ConfigRecord{"c2", "openai_api_key", "sk-api-test", "", ""}));
  }
  // Opens the store anew for each count. A failed query gives -1, which matches none of the counts
  // the tests expect, and a loop waiting for `messages() < 2` to end simply keeps waiting.
  std::int64_t messages() {
    auto db = store();
    auto conn = db.get_connection();
    auto stmt = sql::Stmt::prepare(conn.get(), "SELECT COUNT(*) FROM ai_messages");
    if (!stmt || !stmt->step()) return -1;
    return stmt->column_int64(0);
  }

  // An empty content type leaves the header out, and an empty host stands for the right one.
  // `extra` takes the place of Content-Length, so a chunked request does not carry both framings.
  std::string post(const std::string& body, const std::string& content_type = "application/json",
                   const std::string& host = "", const std::string& extra = "") {
    // `send_raw` reads until the connection ends, so the request asks the server to close it after
    // the answer.
    std::string head = fmt::format("POST /api/test-ai HTTP/1.1\r\nHost: {}\r\nConnection: close\r\n",
                                   host.empty() ? fmt::format("127.0.0.1:{}", port_) : host);
    if (!content_type.empty()) head += "Content-Type: " + content_type + "\r\n";
    if (extra.empty()) head += fmt::format("Content-Length: {}\r\n", body.size());
    else head += extra;
    return head + "\r\n" + body;
  }

  fs::path root_;
  std::unique_ptr<peers::TempDir> pki_dir_;
  std::unique_ptr<App> app_;
  std::unique_ptr<peers::FakeAiServer> openai_;
  std::unique_ptr<ApiServer> server_;
  std::uint16_t port_ = 0;
};

TEST_F(TestAi, BodiesAreRefusedInTheirOrder) {
  // One byte over the limit, and blanks only: it would not parse as JSON either, so a 413 shows
  // that the size is judged before the content.
  const std::string big(kMaxTestAiBody + 1, ' ');
  // A single chunk: its size in hexadecimal, the data, then the empty chunk that ends the body. No
  // header announces the length, so the limit has to be found while reading.
  const std::string chunked_big = fmt::format("{:x}\r\n{}\r\n0\r\n\r\n", big.size(), big);
  struct Case {
    const char* label;
    std::string request;
    int status;
    // Only the start of the body is compared, so a row can leave out the parser's own details
    // after the fixed text.
    std::string body_start;
  } cases[] = {
      {"no content type", post(R"({"conversation_id":"c","user_message":"m"})", ""), 415,
       "Expected request with `Content-Type: application/json`"},
      {"text/plain", post(R"({"conversation_id":"c","user_message":"m"})", "text/plain"), 415,
       "Expected request with `Content-Type: application/json`"},
      {"too large and of the wrong type", post(big, "text/plain"), 415, "Expected request"},
      {"too large", post(big), 413, "Failed to buffer the request body: length limit exceeded"},
      {"too large in chunks", post(chunked_big, "application/json", "", "Transfer-Encoding: chunked\r\n"), 413,
       "Failed to buffer the request body: length limit exceeded"},
      {"not JSON", post("{\"conversation_id\":"), 400, "Failed to parse the request body as JSON: parse error"},
      {"missing key", post(R"({"conversation_id":"c"})"), 422,
       "Failed to deserialize the JSON body into the target type: missing field `user_message`"},
      {"camel case only", post(R"({"conversationId":"c","userMessage":"m"})"), 422,
       "Failed to deserialize the JSON body into the target type: missing field `conversation_id`"},
      {"wrong type", post(R"({"conversation_id":5,"user_message":"m"})"), 422,
       "Failed to deserialize the JSON body into the target type: conversation_id: invalid type: integer `5`, expected a string"},
      {"mail id of the wrong type", post(R"({"conversation_id":"c","user_message":"m","current_mail_id":7})"), 422,
       "Failed to deserialize the JSON body into the target type: current_mail_id: invalid type"},
      {"key given twice", post(R"({"conversation_id":"a","user_message":"m","conversation_id":"b"})"), 422,
       "Failed to deserialize the JSON body into the target type: duplicate field `conversation_id`"},
      {"array of two", post(R"(["c","m"])"), 422,
       "Failed to deserialize the JSON body into the target type: invalid length 2, expected struct AITestRequest with 3 elements"},
      {"a string", post(R"("hello")"), 422,
       "Failed to deserialize the JSON body into the target type: invalid type: string \"hello\", expected struct AITestRequest"},
  };
  for (const auto& c : cases) {
    auto answer = send_raw(port_, c.request);
    EXPECT_EQ(answer.status, c.status) << c.label << "\n" << answer.head;
    EXPECT_TRUE(answer.body.starts_with(c.body_start)) << c.label << ": " << answer.body;
    if (answer.status != 200) {
      // Refusals are plain text and not the JSON envelope, which begins only once a request has
      // been accepted.
      EXPECT_NE(answer.head.find("Content-Type: text/plain; charset=utf-8"), std::string::npos) << c.label;
    }
  }
  EXPECT_TRUE(openai_->requests().empty());
  EXPECT_FALSE(app_->current_user.get().has_value());  // nothing got as far as the store
}

TEST_F(TestAi, TheHostAndTheMethodComeFirst) {
  // Host, media type and body are all wrong here. The 421 shows that the Host is judged before the
  // other two.
  EXPECT_EQ(send_raw(port_, post("not json", "text/plain", "evil.example:3001")).status, 421);
  // A loopback name with another port is refused as well, although the request is otherwise valid.
  EXPECT_EQ(send_raw(port_, post(R"({"conversation_id":"c","user_message":"m"})", "application/json", "localhost:1")).status, 421);
  auto get = send_raw(port_, fmt::format("GET /api/test-ai HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\n\r\n", port_));
  EXPECT_EQ(get.status, 405);
  EXPECT_NE(get.head.find("Allow: POST"), std::string::npos) << get.head;
  EXPECT_EQ(send_raw(port_, fmt::format("POST /api/test-ai/x HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Length: 0\r\n\r\n", port_)).status, 404);
}

TEST_F(TestAi, ATurnAnsweredInTheEnvelope) {
  use_openai();
  openai_->push(peers::openai_answer("Odpowiedź testowa"));
  // `conversationId` next to `conversation_id` is an unknown key and is ignored; it does not count
  // as a duplicate. The charset parameter does not spoil the media type.
  auto answer = send_raw(port_, post(R"({"conversation_id":"api-1","user_message":"Hej","conversationId":"ignored"})",
                                     "application/json; charset=utf-8"));
  ASSERT_EQ(answer.status, 200) << answer.head;
  EXPECT_NE(answer.head.find("Content-Type: application/json"), std::string::npos);
  // Compared as text and not as parsed JSON, which pins the order of the keys and the explicit
  // null.
  EXPECT_EQ(answer.body,
            R"({"success":true,"data":{"message":"Odpowiedź testowa","suggested_actions":["Search for emails","Show statistics","Find contacts"]},"error":null})");
  // One turn stores two messages, so the second turn below brings the count to 4.
  EXPECT_EQ(messages(), 2);
  ASSERT_EQ(openai_->requests().size(), 1u);
  EXPECT_EQ(openai_->requests()[0].header("Authorization"), std::optional<std::string>("Bearer sk-api-test"));
  // The array form and a JSON media type with a suffix.
  openai_->push(peers::openai_answer("Druga"));
  // The array gives the three fields in order, with null for no current mail. The two-element form
  // is among the refusals in BodiesAreRefusedInTheirOrder.
  auto again = send_raw(port_, post(R"(["api-1","Jeszcze",null])", "application/vnd.velmora+json"));
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(json::parse(again.body)["data"]["message"], "Druga");
  EXPECT_EQ(messages(), 4);
}

TEST_F(TestAi, FailedTurnsAreSuccessfulExchanges) {
  // Must run before `use_openai()`, which makes a user current through `store()` and would hide
  // this failure.
  auto no_user = send_raw(port_, post(R"({"conversation_id":"c","user_message":"m"})"));
  EXPECT_EQ(no_user.status, 200);
  EXPECT_EQ(no_user.body,
            R"({"success":false,"data":null,"error":"Brak user_id - nie ma już domyślnej bazy danych. Wybierz bazę z listy dostępnych."})");
  EXPECT_FALSE(app_->current_user.get().has_value());

  use_openai();
  // The provider's status and body both reappear in the error text of the envelope.
  openai_->push(peers::FakeAnswer{503, "busy"});
  auto provider = send_raw(port_, post(R"({"conversation_id":"c","user_message":"m"})"));
  EXPECT_EQ(json::parse(provider.body)["error"], "AI Assistant error: OpenAI API error (503 Service Unavailable): busy");
  // A failed turn leaves nothing behind, not even the user's own message.
  EXPECT_EQ(messages(), 0);
}

TEST_F(TestAi, ACredentialMailAsTheCurrentMailIsRefused) {
  use_openai();
  MailRecord m;
  m.id = "cred";
  m.subject = "Kod";
  m.from_email = "bank@example.com";
  m.to_email = "me@example.com";
  m.date = "Mon, 01 Dec 2025 10:00:00 +0000";
  m.preview = "Twój kod";
  // The verification code sits in the stored source, while the request names the mail only by its
  // id. The server therefore has to load the mail to notice it.
  m.content = "Subject: Kod\r\n\r\nverification code: 551234\r\n";
  m.mailbox_type = "inbox";
  m.account_email = "me@example.com";
  ASSERT_TRUE(store().save_mail(m));
  auto answer = send_raw(port_, post(R"({"conversation_id":"c","user_message":"co to?","current_mail_id":"cred"})"));
  ASSERT_EQ(answer.status, 200);
  const json body = json::parse(answer.body);
  EXPECT_EQ(body["success"], false);
  EXPECT_TRUE(body["error"].get<std::string>().starts_with("AI Assistant error: The open email contains credentials"))
      << body["error"];
  // The refusal happens before the provider is contacted, so nothing of the mail has been sent
  // out.
  EXPECT_TRUE(openai_->requests().empty());
}

TEST_F(TestAi, ATurnThatOutlivesItsClientIsStoredOnce) {
  use_openai();
  auto slow = peers::openai_answer("Późna odpowiedź");
  // The answer takes 1.5 seconds while the client checks every 50 ms whether the request has
  // arrived, so it is normally gone well before the answer.
  slow.delay = std::chrono::milliseconds(1500);
  openai_->push(slow);
  // The client leaves once the turn has begun: a client that is gone before its request is looked at has
  // no owner left to check and is refused.
  (void)send_raw(port_, post(R"({"conversation_id":"gone","user_message":"m"})"), /*leave=*/true,
                 [&] { return !openai_->requests().empty(); });
  // The turn goes on without its client and stores its exchange once.
  for (int i = 0; i < 100 && messages() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // The loop above stops at the second message. The extra wait gives a wrongly repeated store time
  // to show up before the exact count is checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(messages(), 2);
  EXPECT_EQ(openai_->requests().size(), 1u);
}

TEST(TestAiRequest, MediaTypes) {
  // Letter case, surrounding blanks and parameters do not matter. A `+json` suffix counts only
  // under `application/` and with something before the plus, so `application/+json` fails.
  const std::pair<const char*, bool> cases[] = {
      {"application/json", true},          {"Application/JSON", true},       {"application/json; charset=utf-8", true},
      {" application/json ;x=y", true},    {"application/vnd.api+json", true}, {"application/+json", false},
      {"text/json", false},                {"application/jsonx", false},     {"text/plain", false},
      {"", false},                         {"application/x-www-form-urlencoded", false}};
  for (const auto& [type, ok] : cases) EXPECT_EQ(is_json_content_type(type), ok) << type;
}

}  // namespace
}  // namespace velmora::api
