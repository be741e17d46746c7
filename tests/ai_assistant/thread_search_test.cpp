// The thread search: subject keys, participant sets, the subject and thread-id ways over the store's
// own schema and over tables shaped otherwise, limits, order, failures, and the sensitive-mail rule.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <sqlite3.h>

#include "ai_assistant/tools/database_query.h"
#include "ai_assistant/tools/types.h"
#include "database/database.h"
#include "records/records.h"

namespace velmora::ai_assistant::tools {

// Failures show the record as its JSON.
void PrintTo(const EmailSummary& s, std::ostream* os) {
  std::string out;
  write_json(out, s);
  *os << out;
}

namespace {

std::vector<std::string> ids_of(const std::vector<EmailSummary>& list) {
  std::vector<std::string> out;
  for (const auto& s : list) out.push_back(s.id);
  return out;
}

using Ids = std::vector<std::string>;

// ---- keys and participants ----

TEST(NormalizeSubjectForThread, StripsTheFourPrefixesAndCollapsesWhiteSpace) {
  struct Case {
    const char* subject;
    const char* key;
  };
  const Case cases[] = {
      {"Re: Hello", "hello"},
      {"  RE:  FWD: odp:  Re:Hello   World  ", "hello world"},
      {"Fw: Fwd: x", "x"},
      {"ODP: Spotkanie zarządu", "spotkanie zarządu"},
      {"Re:Re:Re: x", "x"},  // each prefix once per pass, passes repeat
      {"fWd:rE:FW:oDp:   last", "last"},
      {"Re : Hello", "re : hello"},        // a blank before the colon stops the stripping
      {"Hello Re: there", "hello re: there"},  // only leading prefixes go
      {"AW: Hello", "aw: hello"},          // other prefixes stay in the key
      {"Re: Fwd: ", ""},
      {" \t ", ""},
      {"", ""},
      {"Zażółć\u00a0GĘŚLĄ\tjaźń\u3000x", "zażółć gęślą jaźń x"},  // Unicode white space
      {"\u00a0Re:\u2003Plan", "plan"},
      {"ΣΟΦΟΣ", "σοφος"},  // final sigma
      {"İstanbul", "i\u0307stanbul"},  // full mapping, not one code point for one
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_subject_for_thread(c.subject), c.key) << c.subject;
}

TEST(ParticipantsSet, KeepsLowerCasedPiecesWithAnAtSign) {
  using Set = std::set<std::string>;
  struct Case {
    const char* from;
    const char* to;
    Set expected;
  };
  const Case cases[] = {
      {"Jan Kowalski <Jan@Example.COM>", "", {"jan@example.com"}},
      {"a@x.pl", "b@y.pl, C@Z.pl;d@w.pl", {"a@x.pl", "b@y.pl", "c@z.pl", "d@w.pl"}},
      {"\"'[a@x.pl].'\"", "", {"a@x.pl"}},
      {"no address here", "", {}},
      {"", "", {}},
      {"(a@x.pl)", "mailto:b@y.pl", {"a@x.pl", "mailto:b@y.pl"}},  // other characters stay
      {"Ann <ann@x.pl>", "ANN@x.pl", {"ann@x.pl"}},
      {"ÉVA@X.PL", "", {"éva@x.pl"}},
      {"a@x.pl\u00a0b@y.pl", "", {"a@x.pl", "b@y.pl"}},
      {"\"Smith, J\" <j@x.pl>,,  ", "<>", {"j@x.pl"}},
  };
  for (const auto& c : cases) EXPECT_EQ(participants_set(c.from, c.to), c.expected) << c.from << " | " << c.to;
}

TEST(EmailSummaryJson, WritesFieldsInOrderWithNullsAndEscapes) {
  EmailSummary s{"m\"1", "Tab\there", "a@x.pl", std::nullopt, std::nullopt, "2024-03-05", "p\n", true, false,
                 "inbox"};
  std::string out;
  write_json(out, s);
  EXPECT_EQ(out,
            R"({"id":"m\"1","subject":"Tab\there","from_email":"a@x.pl","from_name":null,"to_email":null,)"
            R"("date":"2024-03-05","preview":"p\n","is_unread":true,"has_attachment":false,"mailbox_type":"inbox"})");
  EXPECT_EQ(ToolError::make(ToolError::kNotFound, "gone").display(), "NOT_FOUND: gone");
}

// ---- over the store's own schema ----

class StoreThread : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/velmora-thread-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    AppHandle app;
    app.config_dir_override = root_ / "config";
    app.download_dir_override = root_ / "downloads";
    auto db = DatabaseManager::open(app, std::string("thread-user"));
    ASSERT_TRUE(db) << db.error();
    db_.emplace(std::move(*db));
  }
  void TearDown() override {
    db_.reset();
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  void save(const std::string& id, const std::string& subject, const std::string& from, const std::string& to,
            const std::string& date, bool sensitive = false) {
    MailRecord m;
    m.id = id;
    m.subject = subject;
    m.from_email = from;
    m.to_email = to;
    m.date = date;
    m.content = "content";
    m.preview = "preview of " + id;
    m.unread = id.size() % 2 == 0;
    m.mailbox_type = "inbox";
    m.account_email = "me@x.pl";
    m.ai_sensitive = sensitive;
    auto r = db_->save_mail(m);
    ASSERT_TRUE(r) << r.error();
  }

  void exec(const std::string& text) {
    auto conn = db_->get_connection();
    char* err = nullptr;
    ASSERT_EQ(sqlite3_exec(conn.get(), text.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
  }

  ToolResult<std::vector<EmailSummary>> thread(const std::string& id, bool exclude_sensitive = true) {
    auto conn = db_->get_connection();
    return get_email_thread(conn.get(), id, {.exclude_ai_sensitive = exclude_sensitive});
  }
  Ids thread_ids(const std::string& id, bool exclude_sensitive = true) {
    auto r = thread(id, exclude_sensitive);
    EXPECT_TRUE(r) << id << ": " << (r ? "" : r.error().display());
    return r ? ids_of(*r) : Ids{"<error>"};
  }

  std::filesystem::path root_;
  std::optional<DatabaseManager> db_;
};

TEST_F(StoreThread, UnknownIdIsNotFound) {
  save("m1", "Hello", "a@x.pl", "me@x.pl", "2024-03-05T10:00:00Z");
  for (const std::string id : {"nope", "", " ", "m1 "}) {
    auto r = thread(id);
    ASSERT_FALSE(r) << "[" << id << "]";
    EXPECT_EQ(r.error().code, "NOT_FOUND");
    EXPECT_EQ(r.error().display(), "NOT_FOUND: Email with id " + id + " not found");
  }
}

TEST_F(StoreThread, SummariesOfTheStoreSchema) {
  save("m1", "Hello", "Ann <ann@x.pl>", "me@x.pl", "2024-03-05T10:00:00Z");
  auto r = thread("m1");
  ASSERT_TRUE(r) << r.error().display();
  ASSERT_EQ(r->size(), 1u);
  const EmailSummary expected{"m1", "Hello", "Ann <ann@x.pl>", std::string(), std::string("me@x.pl"),
                              "2024-03-05T10:00:00Z", "preview of m1", true, false, "inbox"};
  EXPECT_EQ(r->front(), expected);
}

TEST_F(StoreThread, SubjectKeyAndSharedParticipantDecide) {
  // The seed: from Ann to me.
  save("seed", "Re: Budget", "Ann <ann@x.pl>", "me@x.pl", "Tue, 12 Mar 2024 09:00:00 +0000");
  save("orig", "Budget", "me@x.pl", "ANN@X.PL", "Tue, 05 Mar 2024 09:00:00 +0000");
  save("fwd", "FWD: odp:  budget", "third@y.pl", "bob@y.pl, ann@x.pl", "Wed, 13 Mar 2024 09:00:00 +0000");
  save("from_ann", "re: BUDGET", "ann@x.pl", "other@z.pl", "Thu, 14 Mar 2024 09:00:00 +0000");
  save("strangers", "Budget", "x@z.pl", "y@z.pl", "Fri, 15 Mar 2024 09:00:00 +0000");
  save("nobody", "Budget", "undisclosed", "", "Fri, 15 Mar 2024 10:00:00 +0000");
  save("longer", "Budget 2024", "ann@x.pl", "me@x.pl", "Fri, 15 Mar 2024 11:00:00 +0000");
  save("inside", "Re: Budget review", "ann@x.pl", "me@x.pl", "Fri, 15 Mar 2024 12:00:00 +0000");
  save("aw", "AW: Budget", "ann@x.pl", "me@x.pl", "Fri, 15 Mar 2024 13:00:00 +0000");
  EXPECT_EQ(thread_ids("seed"), (Ids{"orig", "seed", "fwd", "from_ann"}));
  // Any member of the thread finds the same mails through its own participants.
  EXPECT_EQ(thread_ids("orig"), (Ids{"orig", "seed", "fwd", "from_ann"}));
  // Mails that share nobody with the strangers' mail stay out of its thread.
  EXPECT_EQ(thread_ids("strangers"), (Ids{"strangers"}));
}

TEST_F(StoreThread, OrderIsByTimeNotByDateText) {
  // As text, "Mon" < "Sat" < "Tue"; in time the Tuesday comes first, and +0200 is two hours earlier.
  save("c", "Plan", "a@x.pl", "me@x.pl", "Mon, 11 Mar 2024 08:00:00 +0000");
  save("a", "Re: Plan", "me@x.pl", "a@x.pl", "Tue, 05 Mar 2024 09:30:00 +0200");
  save("b", "Re: Plan", "a@x.pl", "me@x.pl", "Tue, 05 Mar 2024 08:00:00 +0000");
  save("d", "Re: Plan", "a@x.pl", "me@x.pl", "2024-03-16T08:00:00+01:00");
  save("e", "Re: Plan", "a@x.pl", "me@x.pl", "Sat, 16 Mar 2024 06:30:00 +0000");
  EXPECT_EQ(thread_ids("c"), (Ids{"a", "b", "c", "e", "d"}));
}

TEST_F(StoreThread, SeedAloneWhenTheKeyIsEmptyOrNothingElseQualifies) {
  save("empty", "Re: Fwd:  ", "a@x.pl", "me@x.pl", "2024-03-05T10:00:00Z");
  save("other", "Re: Fwd:  ", "a@x.pl", "me@x.pl", "2024-03-04T10:00:00Z");
  save("lonely", "Unique topic", "a@x.pl", "me@x.pl", "2024-03-05T10:00:00Z");
  save("unrelated", "Unique topic", "b@y.pl", "c@y.pl", "2024-03-01T10:00:00Z");
  EXPECT_EQ(thread_ids("empty"), (Ids{"empty"}));
  EXPECT_EQ(thread_ids("lonely"), (Ids{"lonely"}));
}

TEST_F(StoreThread, SeedWithoutParticipantsTakesEveryMailWithItsKey) {
  save("seed", "Newsletter", "noreply", "", "2024-03-05T10:00:00Z");
  save("n1", "Re: newsletter", "x@z.pl", "y@z.pl", "2024-03-01T10:00:00Z");
  save("n2", "NEWSLETTER", "undisclosed", "", "2024-03-09T10:00:00Z");
  save("n3", "Newsletter 2", "x@z.pl", "y@z.pl", "2024-03-02T10:00:00Z");
  EXPECT_EQ(thread_ids("seed"), (Ids{"n1", "seed", "n2"}));
}

TEST_F(StoreThread, LikeWildcardsInTheKeyAreTakenLiterally) {
  save("seed", "50% off", "a@x.pl", "me@x.pl", "2024-03-05T10:00:00Z");
  save("same", "Re: 50% OFF", "me@x.pl", "a@x.pl", "2024-03-06T10:00:00Z");
  save("lookalike", "50x off", "a@x.pl", "me@x.pl", "2024-03-04T10:00:00Z");
  EXPECT_EQ(thread_ids("seed"), (Ids{"seed", "same"}));

  // Many older mails that "a_c" would match as a pattern do not crowd the thread out of the window.
  exec("BEGIN");
  for (int i = 0; i < 500; ++i)
    exec(fmt::format("INSERT INTO mails (id, subject, from_email, to_email, date, content, preview, mailbox_type, "
                     "account_email, date_utc) VALUES ('abc{0}', 'abc', 'a@x.pl', 'me@x.pl', 'd', '', '', 'inbox', "
                     "'me@x.pl', '2020-01-01 00:00:{1:02}')",
                     i, i % 60));
  exec("COMMIT");
  save("u1", "a_c", "a@x.pl", "me@x.pl", "2024-03-05T10:00:00Z");
  save("u2", "Re: a_c", "me@x.pl", "a@x.pl", "2024-03-06T10:00:00Z");
  EXPECT_EQ(thread_ids("u1"), (Ids{"u1", "u2"}));
}

TEST_F(StoreThread, OnlyTheFirst500CandidatesByTimeAreConsidered) {
  exec("BEGIN");
  for (int i = 0; i < 501; ++i)
    exec(fmt::format("INSERT INTO mails (id, subject, from_email, to_email, date, content, preview, mailbox_type, "
                     "account_email, date_utc) VALUES ('l{0:03}', 'Re: Limit', 'a@x.pl', 'me@x.pl', 'd', '', '', "
                     "'inbox', 'me@x.pl', '2024-01-01 00:{1:02}:{2:02}')",
                     i, i / 60, i % 60));
  exec("COMMIT");
  // The newest one asks: it is past the window, so its own thread comes without it.
  auto ids = thread_ids("l500");
  ASSERT_EQ(ids.size(), 500u);
  EXPECT_EQ(ids.front(), "l000");
  EXPECT_EQ(ids.back(), "l499");
  // One inside the window sees the same 500, itself included.
  EXPECT_EQ(thread_ids("l010"), ids);
}

TEST_F(StoreThread, SubjectWithCapitalsOutsideAsciiIsNoCandidate) {
  // The engine folds only A to Z, so the seed's own stored subject does not match its key.
  save("seed", "ŻÓŁW", "a@x.pl", "me@x.pl", "2024-03-05T10:00:00Z");
  EXPECT_EQ(thread_ids("seed"), (Ids{"seed"}));  // nothing taken: the seed alone
  save("reply", "Re: żółw", "me@x.pl", "a@x.pl", "2024-03-06T10:00:00Z");
  EXPECT_EQ(thread_ids("seed"), (Ids{"reply"}));
}

TEST_F(StoreThread, SensitiveMailIsLeftOutOnlyWhenAsked) {
  save("m1", "Access", "it@x.pl", "me@x.pl", "2024-03-01T10:00:00Z");
  save("m2", "Re: Access", "me@x.pl", "it@x.pl", "2024-03-02T10:00:00Z", /*sensitive=*/true);
  save("m3", "Re: Access", "it@x.pl", "me@x.pl", "2024-03-03T10:00:00Z");
  struct Case {
    const char* seed;
    bool exclude;
    std::optional<Ids> expected;  // nullopt: NOT_FOUND
  };
  const Case cases[] = {
      {"m1", true, Ids{"m1", "m3"}},
      {"m1", false, Ids{"m1", "m2", "m3"}},
      {"m2", false, Ids{"m1", "m2", "m3"}},
      {"m2", true, std::nullopt},  // a sensitive seed is not there for the assistant
  };
  for (const auto& c : cases) {
    auto r = thread(c.seed, c.exclude);
    if (!c.expected) {
      ASSERT_FALSE(r) << c.seed;
      EXPECT_EQ(r.error().display(), std::string("NOT_FOUND: Email with id ") + c.seed + " not found");
    } else {
      ASSERT_TRUE(r) << c.seed << ": " << r.error().display();
      EXPECT_EQ(ids_of(*r), *c.expected) << c.seed << " exclude=" << c.exclude;
    }
  }
  // The default is the assistant's.
  auto conn = db_->get_connection();
  auto r = get_email_thread(conn.get(), "m1");
  ASSERT_TRUE(r);
  EXPECT_EQ(ids_of(*r), (Ids{"m1", "m3"}));
}

// ---- the store's thread key gives the subject scan's answer ----

// The same mails in the store, where the search looks their key up, and in a plain table of the
// store's columns without the key (same rowids, same times), where it scans every subject with the
// LIKE; every mail's thread must come out the same from both, for the page and for the assistant.
class KeyedThread : public StoreThread {
 protected:
  void TearDown() override {
    if (reference_) sqlite3_close(reference_);
    StoreThread::TearDown();
  }

  void copy_to_reference() {
    ASSERT_EQ(sqlite3_open(":memory:", &reference_), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(reference_,
                           "CREATE TABLE mails (id TEXT PRIMARY KEY, subject TEXT NOT NULL, from_email TEXT NOT NULL, "
                           "to_email TEXT NOT NULL, date TEXT NOT NULL, preview TEXT NOT NULL, unread BOOLEAN NOT NULL, "
                           "mailbox_type TEXT NOT NULL, ai_sensitive INTEGER NOT NULL DEFAULT 0, date_utc TEXT)",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    auto conn = db_->get_connection();
    sqlite3_stmt* from = nullptr;
    sqlite3_stmt* into = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(conn.get(),
                                 "SELECT rowid, id, subject, from_email, to_email, date, preview, unread, mailbox_type, "
                                 "ai_sensitive, date_utc FROM mails",
                                 -1, &from, nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_prepare_v2(reference_, "INSERT INTO mails (rowid, id, subject, from_email, to_email, date, "
                                 "preview, unread, mailbox_type, ai_sensitive, date_utc) VALUES (?1, ?2, ?3, ?4, ?5, ?6, "
                                 "?7, ?8, ?9, ?10, ?11)",
                                 -1, &into, nullptr),
              SQLITE_OK);
    while (sqlite3_step(from) == SQLITE_ROW) {
      sqlite3_reset(into);
      for (int i = 0; i < 11; ++i) sqlite3_bind_value(into, i + 1, sqlite3_column_value(from, i));
      ASSERT_EQ(sqlite3_step(into), SQLITE_DONE) << sqlite3_errmsg(reference_);
    }
    sqlite3_finalize(from);
    sqlite3_finalize(into);
  }

  // Every stored mail's thread, both ways, for the page and for the assistant.
  void expect_same_threads() {
    copy_to_reference();
    std::vector<std::string> ids;
    {
      auto conn = db_->get_connection();
      sqlite3_stmt* stmt = nullptr;
      ASSERT_EQ(sqlite3_prepare_v2(conn.get(), "SELECT id FROM mails ORDER BY rowid", -1, &stmt, nullptr), SQLITE_OK);
      while (sqlite3_step(stmt) == SQLITE_ROW) ids.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
      sqlite3_finalize(stmt);
    }
    ASSERT_FALSE(ids.empty());
    int conversations = 0;
    for (const std::string& id : ids)
      for (const bool exclude : {true, false}) {
        auto scanned = get_email_thread(reference_, id, {.exclude_ai_sensitive = exclude});
        auto keyed = thread(id, exclude);
        ASSERT_EQ(keyed.has_value(), scanned.has_value()) << id << " exclude=" << exclude;
        if (!scanned) {
          EXPECT_EQ(keyed.error().display(), scanned.error().display()) << id;
          continue;
        }
        EXPECT_EQ(*keyed, *scanned) << id << " exclude=" << exclude;
        conversations += scanned->size() > 1;
      }
    // The table holds real threads, not only lone mails.
    EXPECT_GT(conversations, 20);
  }

  void raw_insert(const std::string& id, const std::string& subject, const std::string& from, const std::string& to,
                  const std::string& date_utc_sql) {
    exec(fmt::format("INSERT INTO mails (id, subject, from_email, to_email, date, content, preview, mailbox_type, "
                     "account_email, date_utc) VALUES ('{}', '{}', '{}', '{}', 'd', '', 'p', 'inbox', 'me@x.pl', {})",
                     id, subject, from, to, date_utc_sql));
  }

  sqlite3* reference_ = nullptr;
};

TEST_F(KeyedThread, EveryMailsThreadIsTheScansThread) {
  struct Mail {
    const char* id;
    const char* subject;
    const char* from;
    const char* to;
    const char* date;
    bool sensitive = false;
  };
  const Mail mails[] = {
      // Reply and forward prefixes in any case and number, blanks around them and inside.
      {"b1", "Budget", "ann@x.pl", "me@x.pl", "2024-03-01T10:00:00Z"},
      {"b2", "Re: Budget", "me@x.pl", "ann@x.pl", "2024-03-02T10:00:00Z"},
      {"b3", "RE: re:  BUDGET", "Ann <ANN@X.PL>", "me@x.pl", "2024-03-03T10:00:00Z"},
      {"b4", "Fwd: Odp: budget", "bob@y.pl", "carol@y.pl", "2024-03-04T10:00:00Z"},
      {"b5", "Re:Budget", "bob@y.pl", "ann@x.pl", "2024-03-05T10:00:00Z"},
      {"b6", "Re : Budget", "ann@x.pl", "me@x.pl", "2024-03-06T10:00:00Z"},
      {"b7", "Budget  2024", "ann@x.pl", "me@x.pl", "2024-03-07T10:00:00Z"},
      {"b8", "  budget\t", "undisclosed", "", "2024-03-08T10:00:00Z"},
      {"b9", "Re: Budget", "ann@x.pl", "me@x.pl", "2024-03-09T10:00:00Z", true},
      {"b10", "AW: Budget", "ann@x.pl", "me@x.pl", "2024-03-10T10:00:00Z"},
      {"b11", "Budget", "ann@x.pl", "me@x.pl", "2024-03-02T10:00:00Z"},  // the same time as b2
      // LIKE's wildcards and its escape inside subjects: literal for the lookup.
      {"w1", "50% off", "a@x.pl", "me@x.pl", "2024-04-01T10:00:00Z"},
      {"w2", "Re: 50% OFF", "me@x.pl", "a@x.pl", "2024-04-02T10:00:00Z"},
      {"w3", "50x off", "a@x.pl", "me@x.pl", "2024-04-03T10:00:00Z"},
      {"w4", "a_c", "a@x.pl", "me@x.pl", "2024-04-04T10:00:00Z"},
      {"w5", "abc", "a@x.pl", "me@x.pl", "2024-04-05T10:00:00Z"},
      {"w6", "Re: a_c", "me@x.pl", "a@x.pl", "2024-04-06T10:00:00Z"},
      {"w7", "100\\% sure", "a@x.pl", "me@x.pl", "2024-04-07T10:00:00Z"},
      {"w8", "Re: 100\\% SURE", "me@x.pl", "a@x.pl", "2024-04-08T10:00:00Z"},
      {"w9", "%", "a@x.pl", "me@x.pl", "2024-04-09T10:00:00Z"},
      {"w10", "_", "a@x.pl", "me@x.pl", "2024-04-10T10:00:00Z"},
      {"w11", "Re: %", "me@x.pl", "a@x.pl", "2024-04-11T10:00:00Z"},
      {"w12", "Re: _", "me@x.pl", "a@x.pl", "2024-04-12T10:00:00Z"},
      // Letters outside ASCII (the engine folds only A to Z) and white space other than blanks.
      {"u1", "ŻÓŁW", "a@x.pl", "me@x.pl", "2024-05-01T10:00:00Z"},
      {"u2", "Re: żółw", "me@x.pl", "a@x.pl", "2024-05-02T10:00:00Z"},
      {"u3", "Żółw", "a@x.pl", "me@x.pl", "2024-05-03T10:00:00Z"},
      {"u4", "Straße", "a@x.pl", "me@x.pl", "2024-05-04T10:00:00Z"},
      {"u5", "Re: STRASSE", "me@x.pl", "a@x.pl", "2024-05-05T10:00:00Z"},
      {"u6", "Re: straße", "me@x.pl", "a@x.pl", "2024-05-06T10:00:00Z"},
      {"u7", "Plan\u00a0B", "a@x.pl", "me@x.pl", "2024-05-07T10:00:00Z"},
      {"u8", "Re: plan b", "me@x.pl", "a@x.pl", "2024-05-08T10:00:00Z"},
      {"u9", "Plan  B", "a@x.pl", "me@x.pl", "2024-05-09T10:00:00Z"},
      {"u10", "ΟΔΟΣ", "a@x.pl", "me@x.pl", "2024-05-10T10:00:00Z"},
      {"u11", "Re: οδος", "me@x.pl", "a@x.pl", "2024-05-11T10:00:00Z"},
      {"u12", "Re: οδοσ", "me@x.pl", "a@x.pl", "2024-05-12T10:00:00Z"},
      // Keys that are empty.
      {"e1", "Re:", "a@x.pl", "me@x.pl", "2024-06-01T10:00:00Z"},
      {"e2", "Fwd: Re:  ", "a@x.pl", "me@x.pl", "2024-06-02T10:00:00Z"},
      {"e3", "", "a@x.pl", "me@x.pl", "2024-06-03T10:00:00Z"},
  };
  for (const Mail& m : mails) save(m.id, m.subject, m.from, m.to, m.date, m.sensitive);
  // Rows another writer stored, without a key. (A row without a time would be given one by the next
  // opening of the store, which the background checkpoint may make at any moment.)
  raw_insert("r1", "Re: Budget", "ann@x.pl", "me@x.pl", "'2024-03-02 10:00:00'");
  raw_insert("r2", "re: 50% off", "a@x.pl", "me@x.pl", "'2024-04-01 12:00:00'");
  raw_insert("r3", "Budget", "ann@x.pl", "me@x.pl", "'2000-01-01 00:00:00'");
  // A conversation after 498 mails whose subjects hold its key, so that the window of 500 candidates
  // fills inside a group of mails with one time: only those of the group with the lowest rowids are in
  // it.
  for (int i = 0; i < 496; ++i)
    save(fmt::format("crowd{:03}", i), fmt::format("Lista zadań {} na jutro", i), "z@x.pl", "me@x.pl",
         fmt::format("2023-01-01T{:02}:{:02}:00Z", i / 60, i % 60));
  const char* tie = "2023-06-01T10:00:00Z";
  save("t1", "zadań", "w@x.pl", "me@x.pl", tie);
  save("tx1", "Lista zadań x", "z@x.pl", "me@x.pl", tie);
  save("t2", "Re: zadań", "me@x.pl", "w@x.pl", tie);
  save("tx2", "Lista zadań y", "z@x.pl", "me@x.pl", tie);
  save("t3", "Re: zadań", "w@x.pl", "me@x.pl", "2023-06-02T10:00:00Z");
  // And one whose key the crowd holds too, before the crowd: inside the window whole.
  save("early1", "zadań", "v@x.pl", "u@x.pl", "2022-01-01T10:00:00Z");
  save("early2", "Re: zadań", "u@x.pl", "v@x.pl", "2022-01-02T10:00:00Z");
  expect_same_threads();

  // The window and the tie in it as the scan sees them.
  EXPECT_EQ(thread_ids("t2", false), (Ids{"t1"}));
  EXPECT_EQ(thread_ids("early2", false), (Ids{"early1", "early2"}));
}

// ---- tables shaped otherwise (another schema on a plain connection) ----

class ShapedThread : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(sqlite3_open(":memory:", &db_), SQLITE_OK); }
  void TearDown() override { sqlite3_close(db_); }
  void exec(const std::string& text) {
    char* err = nullptr;
    ASSERT_EQ(sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "") << text;
  }
  // Untyped columns keep whatever is stored in them.
  void create(const std::string& extra_columns) {
    exec("CREATE TABLE mails (id, subject, from_email, to_email, date, preview, unread, mailbox_type" +
         extra_columns + ")");
  }
  Ids thread_ids(const std::string& id, bool exclude = true) {
    auto r = get_email_thread(db_, id, {.exclude_ai_sensitive = exclude});
    EXPECT_TRUE(r) << id << ": " << (r ? "" : r.error().display());
    return r ? ids_of(*r) : Ids{"<error>"};
  }
  ToolError error_of(const std::string& id) {
    auto r = get_email_thread(db_, id);
    EXPECT_FALSE(r) << id;
    return r ? ToolError{} : r.error();
  }
  sqlite3* db_ = nullptr;
};

TEST_F(ShapedThread, ThreadIdWayTakesEveryMailWithThatTextInDateOrder) {
  create(", thread_id, from_name, has_attachment");
  exec("INSERT INTO mails VALUES "
       "('s', 'Start', 'a@x.pl', 'b@x.pl', '2024-03-02', 'p', 1, 'inbox', 'T1', 'Ann', 'yes'),"
       "('r', 'Totally different', 'c@y.pl', NULL, '2024-03-01', 'p', 'On', 'sent', 'T1', NULL, 2),"
       "('x', 'Start', 'a@x.pl', 'b@x.pl', '2024-03-03', 'p', ' 1', 'inbox', 'T1 ', 'Ann', 'TRUE'),"
       "('n', 'Start', 'a@x.pl', 'b@x.pl', '2024-03-04', 'p', 'no', 'inbox', NULL, '', 0)");
  auto r = get_email_thread(db_, "s");
  ASSERT_TRUE(r) << r.error().display();
  ASSERT_EQ(ids_of(*r), (Ids{"r", "s"}));  // exact text, whatever subject and sender
  EXPECT_EQ((*r)[0].from_name, std::nullopt);
  EXPECT_EQ((*r)[0].to_email, std::nullopt);
  EXPECT_FALSE((*r)[0].is_unread);       // 'On': only the stored 1 is unread
  EXPECT_FALSE((*r)[0].has_attachment);  // 2 is not one of the words
  EXPECT_EQ((*r)[1].from_name, std::optional<std::string>("Ann"));
  EXPECT_TRUE((*r)[1].is_unread);
  EXPECT_TRUE((*r)[1].has_attachment);  // 'yes'

  // Without a usable thread id, the subject way runs and the untrimmed ' 1' is not unread.
  r = get_email_thread(db_, "n");
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(ids_of(*r), (Ids{"s", "x", "n"}));
  EXPECT_FALSE((*r)[1].is_unread);
  EXPECT_EQ((*r)[2].from_name, std::optional<std::string>(""));
}

TEST_F(ShapedThread, BlankOrMissingThreadIdTakesTheSubjectWay) {
  create(", thread_id");
  exec("INSERT INTO mails VALUES "
       "('a', 'Topic', 'a@x.pl', 'b@x.pl', '2024-03-01', 'p', 0, 'inbox', ' \t'),"
       "('b', 'Re: Topic', 'b@x.pl', 'a@x.pl', '2024-03-02', 'p', 0, 'inbox', NULL),"
       "('c', 'Other', 'b@x.pl', 'a@x.pl', '2024-03-03', 'p', 0, 'inbox', ' \t')");
  EXPECT_EQ(thread_ids("a"), (Ids{"a", "b"}));
  EXPECT_EQ(thread_ids("b"), (Ids{"a", "b"}));
}

TEST_F(ShapedThread, EngineFailuresAreDatabaseErrors) {
  struct Case {
    const char* name;
    const char* extra_columns;
    const char* rows;
    const char* seed;
  };
  const Case cases[] = {
      {"integer thread id", ", thread_id", "('a', 'T', 'a@x.pl', '', 'd', 'p', 0, 'inbox', 7)", "a"},
      {"NULL subject on the seed", "", "('a', NULL, 'a@x.pl', '', 'd', 'p', 0, 'inbox')", "a"},
      {"number as subject of a candidate", "",
       "('a', '12', 'a@x.pl', '', 'd', 'p', 0, 'inbox'), ('b', 12, 'a@x.pl', '', 'd', 'p', 0, 'inbox')", "a"},
      {"invalid UTF-8 in a candidate", "",
       "('a', 'T', 'a@x.pl', '', 'd', 'p', 0, 'inbox'), ('b', CAST(X'54FF' AS TEXT), 'a@x.pl', '', 'd', 'p', 0, "
       "'inbox')",
       "a"},
      {"blob as sender", "", "('a', 'T', X'00', '', 'd', 'p', 0, 'inbox')", "a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DROP TABLE IF EXISTS mails");
    create(c.extra_columns);
    exec(std::string("INSERT INTO mails VALUES ") + c.rows);
    auto e = error_of(c.seed);
    EXPECT_EQ(e.code, "DATABASE_ERROR");
    EXPECT_FALSE(e.message.empty());
  }
  // No mails table at all.
  exec("DROP TABLE mails");
  auto e = error_of("a");
  EXPECT_EQ(e.code, "DATABASE_ERROR");
  EXPECT_NE(e.message.find("no such table"), std::string::npos) << e.message;
}

// The store keeps the flag as 0 or 1; anything else it has not rewritten yet keeps the mail from the model.
TEST_F(ShapedThread, OnlyTheStoredZeroLetsAMailIn) {
  create(", ai_sensitive");
  exec("INSERT INTO mails VALUES "
       "('a', 'Key', 'a@x.pl', 'b@x.pl', '2024-03-01', 'p', 0, 'inbox', 0),"
       "('b', 'Re: Key', 'b@x.pl', 'a@x.pl', '2024-03-02', 'p', 0, 'inbox', 'yes'),"
       "('c', 'Re: Key', 'b@x.pl', 'a@x.pl', '2024-03-03', 'p', 0, 'inbox', ' TRUE\t'),"
       "('d', 'Re: Key', 'b@x.pl', 'a@x.pl', '2024-03-04', 'p', 0, 'inbox', 0.5),"
       "('e', 'Re: Key', 'b@x.pl', 'a@x.pl', '2024-03-05', 'p', 0, 'inbox', 'no'),"
       "('f', 'Re: Key', 'b@x.pl', 'a@x.pl', '2024-03-06', 'p', 0, 'inbox', NULL),"
       "('g', 'Re: Key', 'b@x.pl', 'a@x.pl', '2024-03-07', 'p', 0, 'inbox', -3)");
  EXPECT_EQ(thread_ids("a"), (Ids{"a"}));
  EXPECT_EQ(thread_ids("a", false), (Ids{"a", "b", "c", "d", "e", "f", "g"}));
}

}  // namespace
}  // namespace velmora::ai_assistant::tools
