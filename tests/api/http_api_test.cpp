// The loopback HTTP API over real connections: the read routes against a stored fixture, the envelope and
// status codes, the Host check, methods, and clients that send garbage or go away mid-request.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "api/server.h"
#include "api/support/raw_client.h"
#include "core/app.h"
#include "database/database.h"

namespace velmora::api {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
namespace fs = std::filesystem;

using testing::raw_exchange;
using testing::status_of;

// Content and preview are built from the id, so an answer shows which mail it came from. Mails are
// read by default, which leaves the date to decide their order unless a test sets `unread`.
MailRecord mail(const std::string& id, const std::string& date, const std::string& subject = "Subject",
                const std::string& mailbox = "inbox", const std::string& account = "a@example.com") {
  MailRecord m;
  m.id = id;
  m.subject = subject;
  m.from_email = "sender@example.com";
  m.to_email = account;
  m.date = date;
  m.content = "MIME source of " + id;
  m.preview = "preview of " + id;
  m.unread = false;
  m.mailbox_type = mailbox;
  m.account_email = account;
  return m;
}

// After SetUp the server runs with no current user and without a config folder. Some tests rely on
// this and check that the folder still does not exist after their requests.
class HttpApi : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/velmora-api-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    AppHandle paths;
    paths.config_dir_override = root_ / "config";
    paths.download_dir_override = root_ / "downloads";
    app_ = std::make_unique<App>(paths, 2);
    // Port 0 asks the system for a free port; the one it gave is read back once the server has
    // started.
    server_ = std::make_unique<ApiServer>(*app_, 0);
    auto started = server_->start();
    ASSERT_TRUE(started) << started.error();
    port_ = server_->port();
    ASSERT_NE(port_, 0);
  }

  void TearDown() override {
    // The server holds a reference to the App, so it has to be gone before the App is.
    server_.reset();
    app_.reset();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // The current user's store, to write fixtures into.
  DatabaseManager store(const std::string& user = "tester") {
    // Sets the current user as well as opening the database, so later requests are answered from
    // this store. When a test calls this for two users, the last one stays current.
    app_->current_user.set(user);
    auto db = DatabaseManager::open(app_->paths, user);
    EXPECT_TRUE(db) << (db ? "" : db.error());
    return std::move(*db);
  }

  httplib::Result get(const std::string& target, httplib::Headers headers = {}) {
    httplib::Client client("127.0.0.1", port_);
    client.set_url_encode(false);  // the target goes out exactly as written
    return client.Get(target.c_str(), headers);
  }

  // GET that must answer 200 with the envelope; gives its `data`.
  json data_of(const std::string& target) {
    auto res = get(target);
    if (!res) {
      ADD_FAILURE() << target << ": no answer";
      return nullptr;
    }
    EXPECT_EQ(res->status, 200) << target;
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json") << target;
    // With exceptions turned off, bad JSON gives a discarded value, for which `is_object()` is
    // false.
    auto body = json::parse(res->body, nullptr, false);
    EXPECT_TRUE(body.is_object()) << res->body;
    if (!body.is_object()) return nullptr;
    EXPECT_EQ(body["success"], true);
    EXPECT_EQ(body["error"], nullptr);
    return body["data"];
  }

  std::string host() const { return fmt::format("127.0.0.1:{}", port_); }

  fs::path root_;
  std::unique_ptr<App> app_;
  std::unique_ptr<ApiServer> server_;
  std::uint16_t port_ = 0;
};

TEST_F(HttpApi, HealthAnswersTheEnvelopeWithoutAnyUserDatabase) {
  auto res = get("/api/health");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, R"({"success":true,"data":"OK","error":null})");
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
  EXPECT_FALSE(fs::exists(root_ / "config")) << "health must not touch the store";
}

TEST_F(HttpApi, StoreRoutesWithoutUserAnswerBare500) {
  // No test code has set a user here, so each route that needs a store fails before it can look
  // anything up. That is why even the unknown id m1 gives 500 and not 404.
  for (const char* target : {"/api/mails?mailbox_type=inbox&account_email=a", "/api/mails/m1", "/api/mails/all",
                             "/api/mailboxes", "/api/accounts"}) {
    auto res = get(target);
    ASSERT_TRUE(res) << target;
    EXPECT_EQ(res->status, 500) << target;
    EXPECT_EQ(res->body, "") << target;
    EXPECT_FALSE(res->has_header("Content-Type")) << target;
  }
}

TEST_F(HttpApi, StoreThatCannotBeOpenedAnswersBare500WithoutItsErrorText) {
  // The current user's database path is taken by a folder.
  fs::create_directories(root_ / "config" / "velmora_broken.db");
  // The user "broken" belongs to the file name velmora_broken.db. A folder in that place makes the
  // open fail even for root, which removed permissions would not.
  app_->current_user.set("broken");
  auto res = get("/api/mailboxes");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);
  EXPECT_EQ(res->body, "");
}

TEST_F(HttpApi, MailListQueryKeysAndLimits) {
  {
    auto db = store();
    // 60 mails are more than the default limit of 50, so a missing limit, an explicit 60 and a
    // huge one can be told apart.
    for (int i = 0; i < 60; ++i)
      ASSERT_TRUE(db.save_mail(mail(fmt::format("m{:02}", i), fmt::format("2026-11-{:02}T10:{:02}:00Z", 1 + i % 28, i))));
    ASSERT_TRUE(db.save_mail(mail("plus1", "2026-11-01T10:00:00Z", "s", "inbox", "a+b@example.com")));
    ASSERT_TRUE(db.save_mail(mail("plus2", "2026-11-02T10:00:00Z", "s", "inbox", "a+b@example.com")));
  }
  struct Case {
    std::string query;
    std::size_t count;
  };
  // A limit that cannot be read falls back to 50 and is not an error. 4294967295 is the largest
  // 32-bit value and returns all 60; one more no longer fits and gives 50. `%2B7` decodes to "+7"
  // and is read as 7, while a bare `+7` decodes to a blank and a 7 and falls back.
  const std::vector<Case> cases = {
      {"mailbox_type=inbox&account_email=a%40example.com", 50},  // no limit
      {"mailbox_type=inbox&account_email=a@example.com&limit=3", 3},
      {"limit=7&account_email=a@example.com&mailbox_type=inbox", 7},
      {"mailbox_type=inbox&account_email=a@example.com&limit=0", 0},
      {"mailbox_type=inbox&account_email=a@example.com&limit=007", 7},
      {"mailbox_type=inbox&account_email=a@example.com&limit=60", 60},
      {"mailbox_type=inbox&account_email=a@example.com&limit=4294967295", 60},
      {"mailbox_type=inbox&account_email=a@example.com&limit=4294967296", 50},
      {"mailbox_type=inbox&account_email=a@example.com&limit=99999999999999999999999", 50},
      {"mailbox_type=inbox&account_email=a@example.com&limit=abc", 50},
      {"mailbox_type=inbox&account_email=a@example.com&limit=-5", 50},
      {"mailbox_type=inbox&account_email=a@example.com&limit=", 50},
      {"mailbox_type=inbox&account_email=a@example.com&limit", 50},
      {"mailbox_type=inbox&account_email=a@example.com&limit=%2B7", 7},
      {"mailbox_type=inbox&account_email=a@example.com&limit=+7", 50},   // "+" reads as a blank
      {"mailbox_type=inbox&account_email=a@example.com&limit=%2B", 50},  // a sign alone
      {"mailbox_type=inbox&account_email=a@example.com&limit=7%20", 50},
      {"mailbox_type=INBOX&account_email=a@example.com", 0},  // letter case counts
      {"mailbox_type=inbox&account_email=A@example.com", 0},
      {"mailbox_type=inbox&account_email=a%2Bb@example.com", 2},
      {"mailbox_type=inbox&account_email=a+b@example.com", 0},  // "+" reads as a blank
      {"mailbox_type=&account_email=", 0},                      // present but empty is accepted
      {"mailbox_type=in%62ox&account_email=a@example.com&limit=1&other=x", 1},
  };
  for (const auto& c : cases) {
    // `data_of` also expects status 200, so each odd limit is checked to be accepted and not only
    // to give the right count.
    json data = data_of("/api/mails?" + c.query);
    ASSERT_TRUE(data.is_array()) << c.query;
    EXPECT_EQ(data.size(), c.count) << c.query;
  }
}

TEST_F(HttpApi, MailListWithoutItsKeysAnswersBare400BeforeTouchingTheStore) {
  // A misspelled key counts as missing, whereas the list test above shows that a key with an empty
  // value is accepted. No user is set, so a 400 in place of 500 shows that the keys are checked
  // first.
  for (const char* target : {"/api/mails", "/api/mails?", "/api/mails?mailbox_type=inbox",
                             "/api/mails?account_email=a@example.com", "/api/mails?mailbox_typ=inbox&account_email=a",
                             "/api/mails?limit=5"}) {
    auto res = get(target);
    ASSERT_TRUE(res) << target;
    EXPECT_EQ(res->status, 400) << target;
    EXPECT_EQ(res->body, "") << target;
  }
  EXPECT_FALSE(fs::exists(root_ / "config"));
}

TEST_F(HttpApi, MailShapesOrderAndHeadersAsStored) {
  {
    auto db = store();
    // Stored headers were decoded when their message was read: what still reads as an encoded word is
    // the sender's text, and is served as stored.
    auto encoded = mail("enc", "2026-12-02T09:00:00Z", "=?UTF-8?B?WmHFvMOzxYLEhw==?=");
    encoded.from_email = "=?UTF-8?Q?Jan_Kowalski?= <jan@example.com>";
    encoded.sender_type = "human";
    encoded.original_mailbox = "inbox";
    ASSERT_TRUE(db.save_mail(encoded));
    // An empty subject and preview are stored as they are; the answers below show "Brak" in their
    // place.
    auto empty = mail("empty", "2026-12-01T09:00:00Z", "");
    empty.preview = "";
    empty.unread = true;
    ASSERT_TRUE(db.save_mail(empty));
    // The newest mail of all, but in another mailbox type: it must be absent from the inbox list
    // and present in the list of all mails.
    ASSERT_TRUE(db.save_mail(mail("other", "2026-12-03T09:00:00Z", "x", "sent")));
  }

  json list = data_of("/api/mails?mailbox_type=inbox&account_email=a@example.com");
  ASSERT_EQ(list.size(), 2u);
  // Only the date counts here. The unread mail is older and comes second, unlike in the list of
  // all mails further down, where it leads.
  EXPECT_EQ(list[0]["id"], "enc");  // newest first
  EXPECT_EQ(list[0]["subject"], "=?UTF-8?B?WmHFvMOzxYLEhw==?=");
  EXPECT_EQ(list[0]["from_email"], "=?UTF-8?Q?Jan_Kowalski?= <jan@example.com>");
  // The list sends an empty content for its mails; the source comes with the single mail and with
  // the list of all.
  EXPECT_EQ(list[0]["content"], "");
  EXPECT_EQ(list[0]["sender_type"], "human");
  EXPECT_EQ(list[1]["subject"], "Brak");
  EXPECT_EQ(list[1]["preview"], "Brak");

  // Every field, in declaration order, as the record writer gives it.
  auto raw = get("/api/mails/enc");
  ASSERT_TRUE(raw);
  // `json` sorts its keys by name, so the order could not be seen through `data_of`. The raw body
  // is parsed again with the type that keeps it.
  auto one = ordered_json::parse(raw->body)["data"];
  std::vector<std::string> keys;
  for (auto& [k, v] : one.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "subject", "from_email", "to_email", "date", "content", "preview",
                                            "unread", "mailbox_type", "account_email", "original_mailbox",
                                            "sender_type", "ai_sensitive", "created_at", "updated_at"}));
  EXPECT_EQ(one["content"], "MIME source of enc");
  EXPECT_EQ(one["subject"], "=?UTF-8?B?WmHFvMOzxYLEhw==?=");
  EXPECT_EQ(one["original_mailbox"], "inbox");

  json all = data_of("/api/mails/all");
  ASSERT_EQ(all.size(), 3u);
  // "empty" has the oldest date of the three and still leads because it is unread. The two read
  // mails follow by date, 3 December before 2 December.
  EXPECT_EQ(all[0]["id"], "empty");  // unread first
  EXPECT_EQ(all[1]["id"], "other");  // then newest
  EXPECT_EQ(all[0]["content"], "MIME source of empty");
  EXPECT_EQ(all[0]["subject"], "Brak");
}

TEST_F(HttpApi, MailByIdPathSegment) {
  {
    auto db = store();
    // These ids contain a slash, a blank, a plus or non-ASCII letters, or equal the fixed segment
    // "all", so each tests how the path is split and decoded.
    for (const char* id : {"all", "a/b", "x y", "+plus", "ąę"}) ASSERT_TRUE(db.save_mail(mail(id, "2026-12-01T09:00:00Z")));
  }
  struct Case {
    std::string target;
    int status;
    // No id means that the answer has to be bare, without a body.
    std::optional<std::string> id;
  };
  // The path is split before it is decoded. `a%2Fb` is therefore one segment and finds the mail
  // "a/b", while a literal `a/b` is two segments and matches no route. In the same way `%61ll`
  // decodes to "all" only after the fixed route has been passed over.
  const std::vector<Case> cases = {
      {"/api/mails/a%2Fb", 200, "a/b"},
      {"/api/mails/x%20y", 200, "x y"},
      {"/api/mails/x+y", 404, {}},  // "+" is not a blank in a path
      {"/api/mails/+plus", 200, "+plus"},
      {"/api/mails/%C4%85%C4%99", 200, "ąę"},
      {"/api/mails/missing", 404, {}},
      {"/api/mails/", 404, {}},
      {"/api/mails/a/b", 404, {}},
      {"/api/mails/all/", 404, {}},
      {"/api/mails/%61ll", 200, "all"},  // only the literal segment is the list of all mails
  };
  for (const auto& c : cases) {
    auto res = get(c.target);
    ASSERT_TRUE(res) << c.target;
    EXPECT_EQ(res->status, c.status) << c.target;
    if (c.id) EXPECT_EQ(json::parse(res->body)["data"]["id"], *c.id) << c.target;
    else EXPECT_EQ(res->body, "") << c.target;
  }
  // The fixed segment wins: all five mails, not the one whose id is "all".
  EXPECT_EQ(data_of("/api/mails/all").size(), 5u);
}

TEST_F(HttpApi, MailboxesAndAccountsWithPasswordsReplaced) {
  {
    auto db = store();
    AccountRecord a;
    a.id = "acc-b";
    a.email = "b@example.com";
    // An account without a password is also expected to show "***", so the answer does not tell
    // whether one is set.
    a.password = "";
    a.server = "imap.b.example";
    a.port = 143;
    a.ssl = false;
    // A copy, so the server, port and ssl values carry over unless set again below. It is saved
    // second although its address sorts first, which makes the order in the answer meaningful.
    AccountRecord b = a;
    b.id = "acc-a";
    b.email = "a@example.com";
    b.password = "hunter2-very-secret";
    b.auth_method = "password";
    b.smtp_server = "smtp.a.example";
    b.smtp_port = 587;
    ASSERT_TRUE(db.save_account(a));
    ASSERT_TRUE(db.save_account(b));
    // Saved as sent, inbox, trash and expected back as inbox, sent, trash, so the order of saving
    // cannot pass for the right one. The first element names the pair type for the others.
    for (auto [id, type] : {std::pair{"mb1", "sent"}, {"mb2", "inbox"}, {"mb3", "trash"}}) {
      MailboxRecord m;
      m.id = id;
      m.name = std::string("Folder ") + type;
      m.mailbox_type = type;
      m.account_id = "acc-a";
      ASSERT_TRUE(db.save_mailbox(m));
    }
  }
  json accounts = data_of("/api/accounts");
  ASSERT_EQ(accounts.size(), 2u);
  EXPECT_EQ(accounts[0]["email"], "a@example.com");  // by e-mail address
  for (const auto& a : accounts) EXPECT_EQ(a["password"], "***");
  EXPECT_EQ(accounts[0]["auth_method"], "password");
  EXPECT_EQ(accounts[0]["smtp_port"], 587);
  EXPECT_EQ(accounts[1]["server"], "imap.b.example");
  EXPECT_EQ(accounts[1]["port"], 143);
  EXPECT_EQ(accounts[1]["ssl"], false);
  auto raw = get("/api/accounts");
  ASSERT_TRUE(raw);
  // Searches the whole body and not just the password field, so the password would be found under
  // any other key too.
  EXPECT_EQ(raw->body.find("hunter2"), std::string::npos);

  json mailboxes = data_of("/api/mailboxes");
  ASSERT_EQ(mailboxes.size(), 3u);
  EXPECT_EQ(mailboxes[0]["mailbox_type"], "inbox");
  EXPECT_EQ(mailboxes[1]["mailbox_type"], "sent");
  EXPECT_EQ(mailboxes[2]["mailbox_type"], "trash");
  EXPECT_EQ(mailboxes[0]["name"], "Folder inbox");
  EXPECT_EQ(mailboxes[0]["account_id"], "acc-a");
}

TEST_F(HttpApi, EachRequestAnswersFromTheUserCurrentAtThatMoment) {
  { ASSERT_TRUE(store("first").save_mail(mail("f1", "2026-12-01T09:00:00Z"))); }
  { ASSERT_TRUE(store("second").save_mail(mail("s1", "2026-12-01T09:00:00Z"))); }
  // The second `store()` call left "second" current, so the first user has to be set again. The
  // server is not restarted between the two requests.
  app_->current_user.set("first");
  EXPECT_EQ(data_of("/api/mails/all")[0]["id"], "f1");
  app_->current_user.set("second");
  EXPECT_EQ(data_of("/api/mails/all")[0]["id"], "s1");
}

TEST_F(HttpApi, ConcurrentRequestsEachOpenTheirOwnStore) {
  {
    auto db = store();
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(db.save_mail(mail(fmt::format("m{}", i), "2026-12-01T09:00:00Z")));
  }
  // Every target exists in the fixture and must answer 200, so an answer with any other status is
  // a failure under load.
  const std::vector<std::string> targets = {"/api/mails/all", "/api/mails/m3", "/api/mailboxes", "/api/accounts",
                                            "/api/mails?mailbox_type=inbox&account_email=a@example.com&limit=2"};
  // Six threads add to this counter at the same time, hence the atomic.
  std::atomic<int> answered{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 6; ++t)
    clients.emplace_back([&, t] {
      httplib::Client client("127.0.0.1", port_);
      for (int i = 0; i < 10; ++i) {
        // The thread number shifts the start, so the threads tend to ask for different routes at
        // once. With ten requests over five targets, each thread asks for every route twice.
        auto res = client.Get(targets[(t + i) % targets.size()].c_str());
        if (res && res->status == 200) ++answered;
      }
    });
  for (auto& c : clients) c.join();
  // 6 threads with 10 requests each make 60. A single lost or failed request makes the count fall
  // short.
  EXPECT_EQ(answered.load(), 60);
}

TEST_F(HttpApi, UnknownPathsAnswer404AndOtherMethods405WithoutCrossOriginHeaders) {
  struct Case {
    std::string method;
    std::string path;
    int status;
  };
  // Paths match exactly: a trailing slash, another letter case or a longer name gives 404. A POST
  // to an unknown path is also 404, so 405 is kept for paths that exist.
  const std::vector<Case> cases = {
      {"GET", "/", 404},
      {"GET", "/api", 404},
      {"GET", "/api/health/", 404},
      {"GET", "/API/health", 404},
      {"GET", "/api/healthz", 404},
      {"GET", "/api/mailboxes/x", 404},
      {"GET", "/api/health?x=1", 200},
      {"POST", "/api/health", 405},
      {"PUT", "/api/mails", 405},
      {"DELETE", "/api/mails/m1", 405},
      {"PATCH", "/api/accounts", 405},
      {"OPTIONS", "/api/mailboxes", 405},  // a preflight gets nothing of its own
      {"HEAD", "/api/health", 405},
      {"POST", "/api/nowhere", 404},
  };
  for (const auto& c : cases) {
    // Written by hand so that each method, even on an unknown path, carries the headers a browser
    // would send before a cross-origin request.
    std::string request = fmt::format(
        "{} {} HTTP/1.1\r\nHost: {}\r\nOrigin: http://evil.example\r\n"
        "Access-Control-Request-Method: GET\r\nConnection: close\r\n\r\n",
        c.method, c.path, host());
    std::string raw = raw_exchange(port_, request);
    EXPECT_EQ(status_of(raw), c.status) << c.method << " " << c.path << "\n" << raw;
    // Header names ignore letter case, so the search runs on a lower-case copy.
    std::string lower = raw;
    // Going through unsigned char matters: `tolower` is undefined for negative values, which a
    // plain char can hold.
    for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_EQ(lower.find("access-control-"), std::string::npos) << c.method << " " << c.path;
    if (c.status != 200) {
      // The text ends with the blank line that closes the headers, so nothing follows as a body.
      EXPECT_TRUE(raw.ends_with("\r\n\r\n")) << "a body in " << raw;
    }
  }
}

TEST_F(HttpApi, OnlyLoopbackHostsWithTheServersPortAreAnswered) {
  struct Case {
    std::optional<std::string> host;  // nullopt: no Host header at all
    int status;
  };
  const std::string p = std::to_string(port_);
  const std::vector<Case> cases = {
      {"127.0.0.1:" + p, 200},
      {"localhost:" + p, 200},
      {"[::1]:" + p, 200},
      {"127.0.0.1", 421},
      {"localhost", 421},
      {"127.0.0.1:" + std::to_string(port_ == 3001 ? 3002 : 3001), 421},
      {"rebind.attacker.example:" + p, 421},
      {"localhost.attacker.example:" + p, 421},
      {"127.0.0.1:" + p + ".evil", 421},
      {"127.0.0.2:" + p, 421},
      {"", 421},
      {std::nullopt, 421},
  };
  for (const auto& c : cases) {
    // Asking for an unknown path as well shows the order: with a wrong Host it answers 421, and
    // only with a right one does it get as far as 404.
    for (const char* path : {"/api/health", "/api/nowhere"}) {
      // HTTP/1.0 does not require a Host header, so the row without one is still a well-formed
      // request, and the refusal comes from the Host check.
      std::string request = fmt::format("GET {} HTTP/1.0\r\n", path);
      if (c.host) request += "Host: " + *c.host + "\r\n";
      request += "\r\n";
      std::string raw = raw_exchange(port_, request);
      const int expected = c.status == 421 ? 421 : (std::string_view(path) == "/api/health" ? 200 : 404);
      EXPECT_EQ(status_of(raw), expected) << (c.host ? *c.host : "(none)") << " " << path << "\n" << raw;
      if (expected == 421) {
        EXPECT_TRUE(raw.ends_with("\r\n\r\n")) << raw;
      }
    }
  }
  // Two Host headers are refused even when one of them is right.
  std::string twice = raw_exchange(port_, fmt::format("GET /api/health HTTP/1.0\r\nHost: {0}\r\nHost: evil.example:{1}\r\n\r\n",
                                                      host(), p));
  EXPECT_EQ(status_of(twice), 421) << twice;
  // The library's client with a rebinding name.
  auto res = get("/api/health", {{"Host", "attacker.example:" + p}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 421);
  EXPECT_EQ(res->body, "");
}

TEST_F(HttpApi, GarbageAndVanishingClientsLeaveTheServerServing) {
  // The last entry contains a NUL byte. It is built with an explicit length of 34, since a string
  // made from the bare literal would end at that byte and lose the rest of the request.
  const std::vector<std::string> garbage = {
      "garbage\r\n\r\n",
      "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03",  // a TLS client hello
      "GET /api/health HTTP/9.9\r\nHost: " + host() + "\r\n\r\n",
      "BREW /api/health HTTP/1.1\r\nHost: " + host() + "\r\n\r\n",
      "GET /api/" + std::string(20000, 'a') + " HTTP/1.1\r\nHost: " + host() + "\r\n\r\n",
      "GET /api/health HTTP/1.1\r\nHost: " + host() + "\r\nX: " + std::string(20000, 'b') + "\r\n\r\n",
      std::string("GET /api/mails/\0x HTTP/1.1\r\nHost: ", 34) + host() + "\r\n\r\n",
  };
  for (const auto& g : garbage) {
    std::string raw = raw_exchange(port_, g);
    int status = status_of(raw);
    // Closing without a word is fine, and so is any 4xx. A 200 or a 5xx means that the input was
    // served or broke something inside.
    EXPECT_TRUE(raw.empty() || (status >= 400 && status < 500)) << raw.substr(0, 200);
  }
  // Clients that go away in the middle of their request.
  const std::vector<std::string> partials = {
      "GET /api/heal", "GET /api/health HTTP/1.1\r\nHo", "GET /api/health HTTP/1.1\r\nHost: " + host() + "\r\n",
      "POST /api/health HTTP/1.1\r\nHost: " + host() + "\r\nContent-Length: 100\r\n\r\nab"};
  for (const auto& partial : partials)
    raw_exchange(port_, partial, /*close_early=*/true);

  // The real check of this test: after all of the above an ordinary request is still answered.
  auto res = get("/api/health");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

TEST_F(HttpApi, OneRequestPerConnectionSoAnUnreadBodyIsNeverAnotherRequest) {
  // A GET with a body that is itself a request line: the answer is the one to the outer request, and the
  // connection closes instead of serving the smuggled one.
  std::string inner = fmt::format("GET /api/nowhere HTTP/1.1\r\nHost: {}\r\n\r\n", host());
  std::string raw = raw_exchange(
      port_, fmt::format("GET /api/health HTTP/1.1\r\nHost: {}\r\nContent-Length: {}\r\n\r\n{}", host(), inner.size(), inner));
  EXPECT_EQ(status_of(raw), 200) << raw;
  EXPECT_EQ(raw.find("404"), std::string::npos) << raw;
  // The server has to announce the close even though the HTTP/1.1 request did not ask for it.
  EXPECT_NE(raw.find("Connection: close"), std::string::npos) << raw;
  EXPECT_EQ(raw.find("Keep-Alive"), std::string::npos) << raw;

  // Pipelined requests: one answer, then the connection ends.
  std::string one = fmt::format("GET /api/health HTTP/1.1\r\nHost: {}\r\n\r\n", host());
  std::string answers = raw_exchange(port_, one + one + one);
  EXPECT_EQ(status_of(answers), 200) << answers;
  // The search starts at index 1 to pass over the status line of the first answer, so any hit
  // would be a second answer.
  EXPECT_EQ(answers.find("HTTP/1.1", 1), std::string::npos) << answers;
}

TEST(ApiResponseEnvelope, AllThreeKeysInOrderWithNullForAbsentValues) {
  // The writer is called directly, without a server. Exact text is compared because both the order
  // of the keys and the nulls are part of the format.
  EXPECT_EQ(write_api_response(ApiResponse<std::string>{true, "OK", std::nullopt}),
            R"({"success":true,"data":"OK","error":null})");
  EXPECT_EQ(write_api_response(ApiResponse<std::string>{false, std::nullopt, "zły \"klucz\""}),
            R"({"success":false,"data":null,"error":"zły \"klucz\""})");
  // A list that is present but empty is written as [], and only an absent value becomes null.
  EXPECT_EQ(write_api_response(ApiResponse<std::vector<MailboxRecord>>{true, std::vector<MailboxRecord>{}, std::nullopt}),
            R"({"success":true,"data":[],"error":null})");
}

TEST_F(HttpApi, AKeepAliveClientIsServedRequestAfterRequest) {
  httplib::Client client("127.0.0.1", port_);
  // The server closes after each answer, as the one-request-per-connection test shows, so a client
  // that wants to keep its connection has to open a new one for each turn of the loop and still
  // succeed.
  client.set_keep_alive(true);
  for (int i = 0; i < 3; ++i) {
    auto res = client.Get("/api/health");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
  }
}

TEST_F(HttpApi, APortHeldByAnotherProgramFailsTheStartWithTheReason) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // `addr` starts zeroed, so this binds port 0 and the system picks a free one. `getsockname`
  // below fetches the number for the server that is meant to fail.
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  socklen_t len = sizeof(addr);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ApiServer blocked(*app_, ntohs(addr.sin_port));
  auto started = blocked.start();
  ASSERT_FALSE(started);
  // 98 is Linux's number for EADDRINUSE, so this exact text holds on that platform.
  EXPECT_EQ(started.error(), "Address already in use (os error 98)");
  close(fd);

  // Nor can a second server share the port of a running one.
  ApiServer second(*app_, port_);
  EXPECT_FALSE(second.start());
  // The failed attempt must leave the running server untouched.
  EXPECT_TRUE(get("/api/health"));
}

TEST_F(HttpApi, StopEndsServingAndThePortCanBeBoundAgain) {
  server_->stop();
  server_->stop();  // idempotent
  // A false result means that no answer came at all; an error status would still make it true.
  EXPECT_FALSE(get("/api/health"));
  // Asks for the very port just given up and not for 0, so the start succeeds only if `stop()`
  // really released it.
  ApiServer again(*app_, port_);
  ASSERT_TRUE(again.start());
  EXPECT_EQ(again.port(), port_);
  auto res = get("/api/health");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_FALSE(again.start());  // once only
}

TEST_F(HttpApi, AStopRightAfterTheStartDoesNotHang) {
  // Each server is destroyed at the end of its iteration, straight after starting, so the
  // destructor has to cope with a server that may hardly be running. Twenty rounds give different
  // timings a chance to occur.
  for (int i = 0; i < 20; ++i) {
    ApiServer quick(*app_, 0);
    ASSERT_TRUE(quick.start());
  }
}

}  // namespace
}  // namespace velmora::api
