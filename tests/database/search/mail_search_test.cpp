// A search is ranked outside SQL, for words in many mails and in few: the ranks must equal FTS5's own, and
// the result must be what the plain SQL order gives (unread first, rank, date, time stored, rowid),
// with many tied ranks and dates, few or many unread mails, and one or more words.
#include <chrono>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "database/database.h"
#include "database/kept_connections.h"
#include "database/search/fts_postings.h"
#include "database/search/mail_search.h"
#include "database/sql.h"
#include "database/support/kept_lists.h"
#include "database/support/temp_store.h"

namespace velmora {
namespace {

using testing::TempStore;

// How long the mails of a corpus are. The index records each column's token count as a varint: one byte
// below 128 tokens, two below 16,384, three from there on.
enum class Length {
  kShort,  // 1 to 40 words, many of them equal (equal ranks)
  kLong,   // 200 to 400 words, and the last mail's text more than 16,384 words
};

// Mails from a small vocabulary, so that common words are in most of them and many mails have equal
// dates (and, when short, equal texts).
std::vector<MailRecord> corpus(int count, double unread_share, std::uint64_t seed, Length length = Length::kShort) {
  std::mt19937_64 rng(seed);
  const std::vector<std::string> words = {"alfa", "bravo", "charlie", "delta", "echo", "foxtrot", "golf", "hotel"};
  std::vector<MailRecord> out;
  for (int i = 0; i < count; ++i) {
    MailRecord m = testing::sample_mail("m" + std::to_string(i));
    m.subject = "note";
    m.from_email = "a@example.pl";
    m.to_email = "b@example.pl";
    std::string text;
    int n = 1 + static_cast<int>(rng() % (i % 3 == 0 ? 3 : 40));
    if (length == Length::kLong) n = i + 1 == count ? 17000 : 200 + static_cast<int>(rng() % 201);
    for (int w = 0; w < n; ++w) {
      // Zipf-like: "alfa" in most mails, "hotel" in few.
      std::size_t r = 0;
      while (r + 1 < words.size() && rng() % 2) ++r;
      text += words[r] + " ";
    }
    // Words of few mails, ranked here too: one in every 97th mail, one in a single mail, and one in
    // other few mails spread as far, which shares some with the first.
    if (i % 97 == 5) text += "kilo ";
    if (i == count / 2) text += "lima ";
    if (i % 89 == 3 || i % 194 == 5) text += "mike ";
    m.content = text;
    m.date = "2024-03-0" + std::to_string(1 + rng() % 3) + "T10:00:00Z";
    m.unread = std::uniform_real_distribution<double>(0, 1)(rng) < unread_share;
    out.push_back(std::move(m));
  }
  return out;
}

class MailSearchTest : public ::testing::Test {
 protected:
  void fill(int count, double unread_share, std::uint64_t seed = 7, Length length = Length::kShort) {
    ASSERT_TRUE(store_.ok()) << store_.open_error();
    const auto mails = corpus(count, unread_share, seed, length);
    auto saved = store_.db().save_fetched_mails(mails);
    ASSERT_TRUE(saved) << saved.error();
    for (const auto& r : *saved) ASSERT_TRUE(r) << r.error();
  }
  std::vector<std::string> searched(const std::string& query, std::uint32_t limit) {
    auto found = store_.db().search_mails(query, limit);
    EXPECT_TRUE(found) << found.error();
    std::vector<std::string> ids;
    if (found)
      for (const auto& m : *found) ids.push_back(m.id);
    return ids;
  }
  // The order as SQL states it, every match ranked by FTS5.
  std::vector<std::string> reference(const std::string& match, std::uint32_t limit) {
    auto rows = testing::query_column(
        store_.db(), "SELECT m.id FROM mails_fts f JOIN mails m ON m.rowid = f.rowid WHERE mails_fts MATCH '" +
                         match + "' ORDER BY m.unread DESC, f.rank, m.date_utc DESC, m.created_at DESC, m.rowid DESC "
                                 "LIMIT " + std::to_string(limit));
    EXPECT_TRUE(rows) << rows.error();
    return rows ? *rows : std::vector<std::string>{};
  }
  void expect_same_order() {
    const std::pair<const char*, const char*> queries[] = {
        {"alfa", "\"alfa\""}, {"bravo", "\"bravo\""}, {"alfa bravo", "\"alfa\" \"bravo\""},
        {"alfa-bravo", "\"alfa-bravo\""}, {"Charlie ALFA", "\"Charlie\" \"ALFA\""}, {"kilo", "\"kilo\""},
        {"lima", "\"lima\""}, {"kilo alfa", "\"kilo\" \"alfa\""},
        {"alfa bravo charlie", "\"alfa\" \"bravo\" \"charlie\""}, {"kilo mike", "\"kilo\" \"mike\""}};
    for (const auto& [query, match] : queries)
      for (std::uint32_t limit : {1u, 7u, 50u, 400u, 100000u})
        EXPECT_EQ(searched(query, limit), reference(match, limit)) << query << ", limit " << limit;
  }
  // Every match of each query gets the very value FTS5's own rank gives it, in FTS5's row order (on
  // `on`, else the store's own manager).
  void expect_ranks_equal(DatabaseManager* on = nullptr) {
    const std::pair<const char*, std::vector<std::string>> queries[] = {
        {"\"alfa\"", {"alfa"}}, {"\"delta\"", {"delta"}}, {"\"alfa\" \"charlie\"", {"alfa", "charlie"}},
        {"\"bravo charlie\"", {"bravo charlie"}}, {"\"kilo\"", {"kilo"}}, {"\"lima\"", {"lima"}},
        {"\"alfa\" \"charlie\" \"delta\"", {"alfa", "charlie", "delta"}}, {"\"kilo\" \"mike\"", {"kilo", "mike"}}};
    for (const auto& [match, words] : queries) {
      auto conn = (on ? *on : store_.db()).get_connection();
      auto mine = mail_search::all_ranked(conn.get(), match, words);
      ASSERT_TRUE(mine) << mine.error();
      ASSERT_TRUE(*mine) << match << ": left to SQL";
      auto stmt = sql::Stmt::prepare(conn.get(), "SELECT rowid, rank FROM mails_fts WHERE mails_fts MATCH ?1");
      ASSERT_TRUE(stmt);
      ASSERT_TRUE(stmt->bind(1, match));
      std::size_t n = 0;
      for (;; ++n) {
        auto row = stmt->step();
        ASSERT_TRUE(row) << row.error();
        if (!*row) break;
        ASSERT_LT(n, (*mine)->size()) << match;
        EXPECT_EQ((**mine)[n].rowid, stmt->column_int64(0)) << match;
        EXPECT_EQ((**mine)[n].rank, sqlite3_column_double(stmt->get(), 1)) << match << " row " << n;
      }
      EXPECT_EQ(n, (*mine)->size()) << match;
    }
  }
  TempStore store_;
};

TEST_F(MailSearchTest, RanksEqualFts5sOwn) {
  fill(1500, 0.3);
  expect_ranks_equal();
}

TEST_F(MailSearchTest, RanksEqualFts5sOwnForLongMails) {
  fill(1200, 0.3, 5, Length::kLong);
  expect_ranks_equal();
  expect_same_order();
}

// A store whose token counts an earlier version wrote (read in the wrong byte order) has them counted
// again, from the index, when it is opened.
TEST_F(MailSearchTest, RanksEqualFts5sOwnOnceAStoreWithCountsOfAnEarlierVersionIsOpened) {
  fill(1200, 0.3, 5, Length::kLong);
  {
    auto conn = store_.db().get_connection();
    ASSERT_TRUE(sql::exec(conn.get(), "DELETE FROM mails_fts_config WHERE k = 'velmora_lengths'"));
    auto write = sql::Stmt::prepare(conn.get(), "UPDATE mails_fts_lengths SET sizes = ?1");
    ASSERT_TRUE(write);
    const std::vector<std::uint8_t> wrong(2048, 0x07);
    ASSERT_TRUE(write->bind_blob(1, wrong));
    ASSERT_TRUE(write->exec());
  }
  ASSERT_TRUE(store_.reopen()) << store_.open_error();
  expect_ranks_equal();
}

TEST_F(MailSearchTest, OrderIsTheSqlOrderWithFewUnread) {
  fill(1500, 0.01);
  expect_same_order();
}

TEST_F(MailSearchTest, OrderIsTheSqlOrderWithManyUnread) {
  fill(1500, 0.4);
  expect_same_order();
}

TEST_F(MailSearchTest, OrderIsTheSqlOrderWhenUnreadMailsAreTooManyToReadWhole) {
  fill(9000, 0.97, 11);
  expect_same_order();
}

// Read mails that match better than every unread one, and unread mails of equal text (equal rank) on
// both sides of the cut: a search that stopped at the first `limit` matches by rank, or at the first
// `limit` unread ones without their ties, would give other mails or another order.
class PinnedOrderTest : public MailSearchTest {
 protected:
  // `unread` weak unread matches u0.. and `read` strong read matches r0.., each later one newer; and
  // `others` unread mails without the word.
  void fill_pinned(int unread, int read, int others) {
    ASSERT_TRUE(store_.ok()) << store_.open_error();
    std::vector<MailRecord> mails;
    auto mail = [&](const std::string& id, const std::string& text, bool is_unread, int minute) {
      MailRecord m = testing::sample_mail(id);
      m.subject = "note";
      m.from_email = "a@example.pl";
      m.to_email = "b@example.pl";
      m.content = text;
      m.unread = is_unread;
      m.date = "2024-03-0" + std::to_string(1 + minute / 1440) + "T" + two(minute / 60 % 24) + ":" + two(minute % 60) +
               ":00Z";
      mails.push_back(std::move(m));
    };
    for (int i = 0; i < unread; ++i)
      mail("u" + std::to_string(i), "alfa bravo charlie delta echo foxtrot golf hotel india juliett", true, i);
    for (int i = 0; i < read; ++i) mail("r" + std::to_string(i), "alfa alfa alfa", false, i);
    for (int i = 0; i < others; ++i) mail("o" + std::to_string(i), "kilo lima", true, i % 4000);
    auto saved = store_.db().save_fetched_mails(mails);
    ASSERT_TRUE(saved) << saved.error();
    for (const auto& r : *saved) ASSERT_TRUE(r) << r.error();
  }
  static std::string two(int n) { return (n < 10 ? "0" : "") + std::to_string(n); }
  // prefix + the numbers from `from` down to `to`.
  static std::vector<std::string> ids(const std::string& prefix, int from, int to) {
    std::vector<std::string> out;
    for (int i = from; i >= to; --i) out.push_back(prefix + std::to_string(i));
    return out;
  }
  static std::vector<std::string> join(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  }
  void expect_pinned() {
    // Enough matches for the search to rank them itself.
    {
      auto conn = store_.db().get_connection();
      auto mine = mail_search::all_ranked(conn.get(), "\"alfa\"", {"alfa"});
      ASSERT_TRUE(mine && *mine) << "left to SQL";
    }
    // The newest 50 of the 60 tied unread mails, newest first; none of the better read ones.
    EXPECT_EQ(searched("alfa", 50), ids("u", 59, 10));
    EXPECT_EQ(searched("alfa", 1), ids("u", 59, 59));
    // Every unread one, then the best read ones (tied too, so newest first).
    EXPECT_EQ(searched("alfa", 100), join(ids("u", 59, 0), ids("r", 599, 560)));
    // A word only the unread ones hold.
    EXPECT_EQ(searched("bravo", 50), ids("u", 59, 10));
    EXPECT_EQ(searched("alfa", 100), reference("\"alfa\"", 100));
  }
};

TEST_F(PinnedOrderTest, ReadMailsThatRankBetterComeAfterEveryUnreadOne) {
  fill_pinned(60, 600, 0);
  expect_pinned();
}

TEST_F(PinnedOrderTest, SameWithMoreUnreadMailsThanAreReadWhole) {
  fill_pinned(60, 600, 8200);
  expect_pinned();
}

// With every word's list kept with the connection, the rows' token counts with it, the ranks stay
// FTS5's own after each change another connection makes (mails whose texts grow or shrink, removed,
// added, the index merged) and on the next connection, which takes the lists of the one before once it
// closed as an idle one, after a change made in between.
TEST_F(MailSearchTest, RanksFromKeptListsEqualFts5sOwnAfterEveryChange) {
  testing::KeepEveryList keep_every_list;
  fill(900, 0.3);
  auto opened = store_.open_again();
  ASSERT_TRUE(opened) << opened.error();
  DatabaseManager& writer = *opened;
  int added = 0;
  auto rewrite = [&](const std::string& id, int words) {
    std::string text;
    for (int i = 0; i < words; ++i) text += i % 3 ? "alfa " : "charlie ";
    auto r = writer.update_mail_content(id, text);
    ASSERT_TRUE(r && *r) << (r ? "not found" : r.error());
  };
  auto add = [&](int count) {
    auto mails = corpus(count, 0.5, 100 + added);
    for (MailRecord& m : mails) m.id = "added" + std::to_string(added++);
    auto saved = writer.save_fetched_mails(mails);
    ASSERT_TRUE(saved) << saved.error();
    for (const auto& r : *saved) ASSERT_TRUE(r) << r.error();
  };
  auto on_writer = [&](const char* text) {
    auto conn = writer.get_connection();
    ASSERT_TRUE(sql::exec(conn.get(), text));
  };
  struct Change {
    const char* name;
    std::function<void()> run;
  };
  // Each round on mails of its own.
  auto changes = [&](int round) {
    auto id = [round](int n) { return "m" + std::to_string(round * 100 + n); };
    return std::vector<Change>{
        {"nothing", [] {}},
        {"texts grown",
         [=, &rewrite] {
           rewrite(id(10), 300);
           rewrite(id(11), 60);
         }},
        {"texts shrunk",
         [=, &rewrite] {
           rewrite(id(12), 1);
           rewrite(id(10), 2);
         }},
        {"mails removed", [=, &writer] { ASSERT_TRUE(writer.delete_mails(std::vector<std::string>{id(13), id(14), id(11)})); }},
        {"mails added", [&] { add(40); }},
        {"merged into one", [&] { on_writer("INSERT INTO mails_fts(mails_fts) VALUES('optimize')"); }},
        {"a text rewritten after the merge", [=, &rewrite] { rewrite(id(20), 120); }},
    };
  };
  expect_ranks_equal();
  for (const Change& change : changes(0)) {
    SCOPED_TRACE(change.name);
    change.run();
    expect_ranks_equal();
    expect_same_order();
    if (HasFatalFailure()) return;
  }
  // A reader closed after its time, a change, and the next reader.
  for (const Change& change : changes(1)) {
    SCOPED_TRACE(std::string("after a pause: ") + change.name);
    {
      auto r = store_.open_again();
      ASSERT_TRUE(r) << r.error();
      expect_ranks_equal(&*r);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (kept_connections::idle_count(store_.db_path()) > 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(kept_connections::idle_count(store_.db_path()), 0u) << "the idle connection should close";
    change.run();
    const fts_postings::KeptChecks before = fts_postings::kept_checks();
    auto next = store_.open_again();
    ASSERT_TRUE(next) << next.error();
    EXPECT_EQ(fts_postings::kept_checks().from_closed - before.from_closed, 1u) << "the next reader takes them";
    expect_ranks_equal(&*next);
    if (HasFatalFailure()) return;
  }
}

TEST_F(MailSearchTest, ChangesAreSeenByTheNextSearch) {
  fill(1500, 0.3);
  auto top = store_.db().search_mails("alfa", 5);
  ASSERT_TRUE(top && !top->empty());
  ASSERT_TRUE(store_.db().mark_mail_as_read(top->front().id));
  ASSERT_TRUE(store_.db().delete_mail((*top)[1].id));
  MailRecord again = testing::sample_mail("m3");
  again.content = "alfa alfa alfa";
  again.unread = true;
  ASSERT_TRUE(store_.db().save_mail(again));
  expect_same_order();
}

}  // namespace
}  // namespace velmora
