// The word's rows read from the index's pages must be exactly what FTS5 itself reads (its own vocabulary
// table over the same index is the reference), in every shape the index takes: one segment, many, pages
// so small that doclists and position lists run over several, merges in progress, removed and rewritten
// mails, words in several columns and far into a text. Damaged pages make the reader give up or read
// something, never read outside a page.
#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>
#include <cctype>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "database/cipher_vfs.h"
#include "database/database.h"
#include "database/kept_connections.h"
#include "database/search/fts_postings.h"
#include "database/sql.h"
#include "database/support/kept_lists.h"
#include "database/support/temp_store.h"

namespace velmora {
namespace fts_postings {
bool operator==(const Posting& a, const Posting& b) { return a.rowid == b.rowid && a.count == b.count; }
void PrintTo(const Posting& p, std::ostream* os) { *os << p.rowid << "x" << p.count; }
}  // namespace fts_postings
namespace {

using fts_postings::Posting;
using fts_postings::Read;
using testing::TempStore;

const std::vector<std::string> kWords = {"alfa", "bravo", "charlie", "delta", "echo", "foxtrot", "golf", "hotel"};

struct Shape {
  const char* name;
  int page_size;        // FTS5's pgsz; 0: its default
  int automerge;        // FTS5's automerge; -1: its default
  int per_transaction;  // mails stored together
  bool optimize;        // merged into one segment at the end
  bool unchanged = false;  // no mail removed or rewritten after it was stored
};

void PrintTo(const Shape& shape, std::ostream* os) { *os << shape.name; }

const Shape kShapes[] = {
    {"one optimized segment", 0, -1, 400, true},
    {"default merging", 0, -1, 1, false},
    {"a segment per transaction, none merged", 0, 0, 3, false},
    {"small pages: doclists and position lists span pages", 64, 0, 5, false},
    {"small pages, merges in progress", 64, 2, 2, false},
    // Segments of separate rows, none removed: each segment's doclist is read straight after the one
    // before it, without a merge.
    {"separate segments, nothing changed", 0, 0, 7, false, true},
    {"small pages, separate segments, nothing changed", 64, 0, 11, false, true},
};

// FTS5's own reading of the word on `db`, from its vocabulary table over the same index: its rows and how
// often the word occurs in each.
std::vector<Posting> vocabulary_rows(sqlite3* db, const std::string& token) {
  std::vector<Posting> out;
  EXPECT_TRUE(sql::exec(db, "CREATE VIRTUAL TABLE IF NOT EXISTS temp.words USING fts5vocab(main, mails_fts, instance)"));
  auto stmt = sql::Stmt::prepare(db, "SELECT doc, count(*) FROM temp.words WHERE term = ?1 GROUP BY doc ORDER BY doc");
  EXPECT_TRUE(stmt) << stmt.error();
  if (!stmt) return out;
  EXPECT_TRUE(stmt->bind(1, token));
  for (;;) {
    auto row = stmt->step();
    EXPECT_TRUE(row) << row.error();
    if (!row || !*row) break;
    out.push_back({stmt->column_int64(0), static_cast<int>(stmt->column_int64(1))});
  }
  return out;
}

// FTS5's own token count of a row (its record in the index's table of sizes: a count for each column),
// or -1 when it has none.
std::int64_t fts5_tokens(sqlite3* db, std::int64_t rowid) {
  auto stmt = sql::Stmt::prepare(db, "SELECT sz FROM mails_fts_docsize WHERE id = ?1");
  EXPECT_TRUE(stmt) << stmt.error();
  if (!stmt || !stmt->bind(1, rowid) || !stmt->step().value_or(false)) return -1;
  const auto* p = static_cast<const unsigned char*>(sqlite3_column_blob(stmt->get(), 0));
  const int n = sqlite3_column_bytes(stmt->get(), 0);
  // SQLite's varints: the most significant seven bits first.
  std::int64_t total = 0, value = 0;
  for (int i = 0; i < n; ++i) {
    value = value << 7 | (p[i] & 0x7f);
    if (p[i] < 0x80) {
      total += value;
      value = 0;
    }
  }
  return total;
}

class FtsPostingsTest : public ::testing::TestWithParam<Shape> {
 protected:
  void SetUp() override { ASSERT_TRUE(store_.ok()) << store_.open_error(); }

  void config(const std::string& key, int value) {
    ASSERT_TRUE(testing::exec_sql(store_.db(), "INSERT INTO mails_fts(mails_fts, rank) VALUES('" + key + "', " +
                                                   std::to_string(value) + ")"));
  }

  MailRecord mail(int i, std::mt19937_64& rng) {
    MailRecord m = testing::sample_mail("m" + std::to_string(i));
    // Column 1 (the subject) holds a word too: its column mark is followed by the number 1.
    m.subject = kWords[rng() % kWords.size()] + " note";
    m.from_email = "a@example.pl";
    m.to_email = "b@example.pl";
    std::string text;
    const int n = i % 17 == 0 ? 400 : 1 + static_cast<int>(rng() % 30);  // some long texts: positions past 127
    for (int w = 0; w < n; ++w) {
      std::size_t r = 0;
      while (r + 1 < kWords.size() && rng() % 2) ++r;
      text += kWords[r] + " ";
    }
    if (i % 23 == 0) text += std::string(300, ' ') + "hotel hotel hotel";  // one word many times in a row
    m.content = text;
    return m;
  }

  void build(const Shape& shape, int count) {
    if (shape.page_size > 0) config("pgsz", shape.page_size);
    if (shape.automerge >= 0) config("automerge", shape.automerge);
    if (shape.automerge == 0) config("crisismerge", 1000);
    std::mt19937_64 rng(42);
    std::vector<MailRecord> batch;
    for (int i = 0; i < count; ++i) {
      batch.push_back(mail(i, rng));
      if (static_cast<int>(batch.size()) == shape.per_transaction || i + 1 == count) {
        auto saved = store_.db().save_fetched_mails(batch);
        ASSERT_TRUE(saved) << saved.error();
        for (const auto& r : *saved) ASSERT_TRUE(r) << r.error();
        batch.clear();
      }
    }
    if (shape.unchanged) return;
    // Removed mails leave entries without positions in newer segments; rewritten ones, newer entries
    // for rows that older segments also hold.
    for (int i = 0; i < count; i += 7) ASSERT_TRUE(store_.db().delete_mail("m" + std::to_string(i)));
    for (int i = 3; i < count; i += 5) {
      if (i % 7 == 0) continue;  // removed above
      auto r = store_.db().update_mail_content("m" + std::to_string(i), i % 2 ? "golf golf kilo" : "lima");
      ASSERT_TRUE(r && *r) << (r ? "not found" : r.error());
    }
    if (shape.optimize) {
      ASSERT_TRUE(testing::exec_sql(store_.db(), "INSERT INTO mails_fts(mails_fts) VALUES('optimize')"));
    }
  }

  // FTS5's own reading of the word: its rows and how often the word occurs in each.
  std::vector<Posting> reference(const std::string& token) {
    auto conn = store_.db().get_connection();
    return vocabulary_rows(conn.get(), token);
  }

  std::size_t segments() { return segments_of(store_); }
  static std::size_t segments_of(TempStore& store) {
    auto n = testing::query_column(store.db(), "SELECT count(DISTINCT segid) FROM mails_fts_idx");
    return n && !n->empty() ? std::stoul(n->front()) : 0;
  }

  TempStore store_;
};

TEST_P(FtsPostingsTest, ReadsWhatFts5Reads) {
  const Shape& shape = GetParam();
  build(shape, 240);
  if (!shape.optimize) {
    EXPECT_GT(segments(), 1u) << "the fixture should give several segments";
  }
  std::vector<std::string> tokens = kWords;
  tokens.insert(tokens.end(), {"note", "kilo", "lima", "absent", "a"});
  for (const std::string& token : tokens) {
    std::vector<Posting> mine;
    {
      auto conn = store_.db().get_connection();  // holds the manager's lock: let go before the reference
      auto r = fts_postings::read_token(conn.get(), token, mine);
      ASSERT_TRUE(r) << r.error();
      ASSERT_EQ(*r, Read::kDone) << token;
    }
    EXPECT_EQ(mine, reference(token)) << shape.name << ": " << token;
  }
}

// A word's list kept with the connection after its first reading is what FTS5 reads, also after a change
// made through the same connection or another one.
TEST_P(FtsPostingsTest, KeptListsFollowEveryChange) {
  fts_postings::set_kept_from_rows(1);
  struct Restore {
    ~Restore() { fts_postings::set_kept_from_rows(20000); }
  } restore;
  build(GetParam(), 120);
  auto read_all = [&](const char* when) {
    for (const std::string& token : kWords) {
      std::vector<Posting> mine;
      {
        auto conn = store_.db().get_connection();
        auto r = fts_postings::read_token(conn.get(), token, mine);
        ASSERT_TRUE(r) << r.error();
        ASSERT_EQ(*r, Read::kDone) << token;
      }
      EXPECT_EQ(mine, reference(token)) << GetParam().name << ", " << when << ": " << token;
    }
  };
  auto kept = [&] {
    auto conn = store_.db().get_connection();
    return fts_postings::kept_lists(conn.get());
  };
  // (A checkpoint of the log in between lets the lists go: they are read from the pages again.)
  read_all("read from the pages");
  EXPECT_GT(kept(), 0u);
  read_all("kept");
  EXPECT_GT(kept(), 0u);
  // Changed through this connection: a mail removed, one rewritten, one added.
  ASSERT_TRUE(store_.db().delete_mail("m1"));
  ASSERT_TRUE(store_.db().update_mail_content("m2", "alfa alfa zulu").value_or(false));
  std::mt19937_64 rng(7);
  ASSERT_TRUE(store_.db().save_mail(mail(500, rng)));
  read_all("after a change of this connection");
  // Changed through another connection.
  auto other = store_.open_again();
  ASSERT_TRUE(other) << other.error();
  ASSERT_TRUE(other->delete_mail("m4"));
  ASSERT_TRUE(other->save_mail(mail(501, rng)));
  read_all("after a change of another connection");
  read_all("kept again");
}

// A reader that keeps every word's lists, after each step of a random sequence of writes by another
// connection, reads each word (common and rare) as FTS5's own MATCH finds it: mails added, rewritten
// and removed, FTS5's merges and optimizing, automatic merges of every strength, writes rolled back,
// a write so large that its pages spill into the log before it commits, read while it is open, and a
// change by the reader's own connection. FTS5 gives the numbers of merged segments to new ones, so the
// kept lists of a segment meet new segments of the same number and pages: the sequence makes sure they
// do, and are read again.
struct Sequence {
  const char* name;
  int page_size;  // FTS5's pgsz; 0: the store's
  int automerge;  // at the start; -1: FTS5's default
  unsigned seed;
  int steps;
};

const Sequence kSequences[] = {
    {"small pages, merging often", 64, 2, 11, 160},
    {"small pages, no automatic merge at first", 64, 0, 12, 160},
    {"small pages, default merging", 64, -1, 13, 160},
    {"the store's pages, default merging", 0, -1, 14, 120},
};

class KeptListsDifferentialTest : public FtsPostingsTest {};

TEST_F(KeptListsDifferentialTest, ReadsWhatMatchFindsAfterEveryStep) {
  fts_postings::set_kept_from_rows(1);
  struct Restore {
    ~Restore() { fts_postings::set_kept_from_rows(20000); }
  } restore;
  const fts_postings::KeptChecks checks_before = fts_postings::kept_checks();
  const std::size_t in_parts_before = fts_postings::doclists_read_in_parts();
  for (const Sequence& sequence : kSequences) {
    SCOPED_TRACE(sequence.name);
    TempStore store;
    ASSERT_TRUE(store.ok()) << store.open_error();
    auto opened = store.open_again();
    ASSERT_TRUE(opened) << opened.error();
    DatabaseManager& writer = *opened;
    DatabaseManager& reader = store.db();
    auto on_writer = [&](const std::string& text) {
      auto conn = writer.get_connection();
      return sqlite3_exec(conn.get(), text.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
    };
    auto fts_command = [&](const std::string& name, int value) {
      return on_writer("INSERT INTO mails_fts(mails_fts, rank) VALUES('" + name + "', " + std::to_string(value) + ")");
    };
    if (sequence.page_size > 0) {
      ASSERT_TRUE(fts_command("pgsz", sequence.page_size));
    }
    if (sequence.automerge >= 0) {
      ASSERT_TRUE(fts_command("automerge", sequence.automerge));
    }
    std::mt19937_64 rng(sequence.seed);
    std::vector<std::string> live;  // mails in the store
    int next_mail = 0;
    std::int64_t next_row = 1'000'000;  // index rows written straight into the index
    std::vector<std::int64_t> own_rows;

    const std::vector<std::string> tokens = {"alfa", "bravo", "delta", "golf", "hotel", "note", "kilo", "lima", "absent"};
    int compared = 0;
    std::size_t lengths_given = 0;
    auto compare = [&](const std::string& when) {
      auto conn = reader.get_connection();
      sqlite3* db = conn.get();
      for (const std::string& token : tokens) {
        const std::vector<Posting> expected = vocabulary_rows(db, token);
        ASSERT_FALSE(HasFailure()) << token;
        std::vector<std::int64_t> matched;
        {
          auto match = sql::Stmt::prepare(db, "SELECT rowid FROM mails_fts WHERE mails_fts MATCH ?1 ORDER BY rowid");
          ASSERT_TRUE(match) << match.error();
          ASSERT_TRUE(match->bind(1, "\"" + token + "\""));
          for (;;) {
            auto row = match->step();
            ASSERT_TRUE(row) << row.error();
            if (!*row) break;
            matched.push_back(match->column_int64(0));
          }
        }
        std::vector<std::int64_t> expected_rows;
        for (const Posting& p : expected) expected_rows.push_back(p.rowid);
        ASSERT_EQ(expected_rows, matched) << "FTS5's two readings differ: " << token;
        // The first reading after a change checks the kept lists; the second takes them as they are.
        for (const char* reading : {"first reading", "second reading"}) {
          std::vector<Posting> mine;
          auto r = fts_postings::read_token(db, token, mine);
          ASSERT_TRUE(r) << r.error();
          ASSERT_EQ(*r, Read::kDone) << token;
          ASSERT_EQ(mine, expected) << when << ", " << reading << ": " << token;
          // A token count given with a row is the row's as FTS5 counts it now.
          for (const Posting& p : mine) {
            if (p.length == 0) continue;
            ++lengths_given;
            ASSERT_EQ(p.length, fts5_tokens(db, p.rowid)) << when << ", " << reading << ": " << token << " row " << p.rowid;
          }
        }
      }
      ++compared;
    };
    auto add_mails = [&](int count) {
      std::vector<MailRecord> batch;
      for (int i = 0; i < count; ++i) {
        batch.push_back(mail(next_mail, rng));
        batch.back().id = "d" + std::to_string(next_mail++);
        live.push_back(batch.back().id);
      }
      auto saved = writer.save_fetched_mails(batch);
      ASSERT_TRUE(saved) << saved.error();
      for (const auto& r : *saved) ASSERT_TRUE(r) << r.error();
    };
    auto take_live = [&] {
      const std::size_t at = rng() % live.size();
      std::string id = live[at];
      live.erase(live.begin() + static_cast<std::ptrdiff_t>(at));
      return id;
    };
    // Rows written into the index itself, in the writer's transaction.
    auto write_rows = [&](int count, int words) {
      for (int i = 0; i < count; ++i) {
        std::string text;
        for (int w = 0; w < words; ++w) text += kWords[rng() % kWords.size()] + " ";
        const std::int64_t row = next_row++;
        ASSERT_TRUE(on_writer("INSERT INTO mails_fts(rowid, id, subject, content) VALUES(" + std::to_string(row) +
                              ", 'x', 'note', '" + text + "')"));
        own_rows.push_back(row);
      }
    };

    add_mails(30);
    compare("at the start");
    for (int step = 0; step < sequence.steps; ++step) {
      const int kind = static_cast<int>(rng() % 20);
      std::string what;
      if (kind < 6 || live.size() < 8) {
        const int count = 1 + static_cast<int>(rng() % 6);
        what = "added " + std::to_string(count);
        add_mails(count);
      } else if (kind < 9) {
        const std::string id = live[rng() % live.size()];
        what = "rewrote " + id;
        std::string text;
        for (int w = 1 + static_cast<int>(rng() % 40); w > 0; --w) text += kWords[rng() % kWords.size()] + " ";
        auto r = writer.update_mail_content(id, text);
        ASSERT_TRUE(r && *r) << (r ? "not found" : r.error());
      } else if (kind < 11) {
        std::vector<std::string> ids;
        for (int n = 1 + static_cast<int>(rng() % 3); n > 0 && live.size() > 1; --n) ids.push_back(take_live());
        what = "removed " + std::to_string(ids.size());
        ASSERT_TRUE(writer.delete_mails(ids));
      } else if (kind < 13) {
        static const int kMerges[] = {1, 2, 5, 50, -2, -16};
        const int pages = kMerges[rng() % std::size(kMerges)];
        what = "merge " + std::to_string(pages);
        ASSERT_TRUE(fts_command("merge", pages));
      } else if (kind == 13) {
        what = "optimize";
        ASSERT_TRUE(on_writer("INSERT INTO mails_fts(mails_fts) VALUES('optimize')"));
      } else if (kind == 14) {
        static const int kStrengths[] = {0, 2, 4, 16};
        const int strength = kStrengths[rng() % std::size(kStrengths)];
        what = "automerge " + std::to_string(strength);
        ASSERT_TRUE(fts_command("automerge", strength));
        ASSERT_TRUE(fts_command("crisismerge", strength == 0 ? 16 : 3 + static_cast<int>(rng() % 4)));
      } else if (kind < 17) {
        // Written, merged and rolled back; the reader looks while it is open.
        what = "rolled back";
        const std::size_t rows_before = own_rows.size();
        ASSERT_TRUE(on_writer("BEGIN IMMEDIATE"));
        write_rows(1 + static_cast<int>(rng() % 5), 20);
        if (!own_rows.empty()) {
          ASSERT_TRUE(on_writer("DELETE FROM mails_fts WHERE rowid = " + std::to_string(own_rows[rng() % own_rows.size()])));
        }
        ASSERT_TRUE(fts_command("merge", 20));
        compare("during a write to be rolled back");
        ASSERT_TRUE(on_writer("ROLLBACK"));
        own_rows.resize(rows_before);
      } else if (kind < 19) {
        // So large that its pages spill into the log before it ends; committed or rolled back.
        const bool commit = rng() % 2;
        what = commit ? "a large write committed" : "a large write rolled back";
        const std::size_t rows_before = own_rows.size();
        ASSERT_TRUE(on_writer("PRAGMA cache_size = 8"));
        ASSERT_TRUE(on_writer("BEGIN IMMEDIATE"));
        write_rows(120, 200);
        {
          auto conn = writer.get_connection();
          int spilled = 0, high = 0;
          ASSERT_EQ(sqlite3_db_status(conn.get(), SQLITE_DBSTATUS_CACHE_SPILL, &spilled, &high, 0), SQLITE_OK);
          EXPECT_GT(spilled, 0) << "the write should spill";
        }
        compare("during a large write");
        ASSERT_TRUE(on_writer(commit ? "COMMIT" : "ROLLBACK"));
        if (!commit) own_rows.resize(rows_before);
        ASSERT_TRUE(on_writer("PRAGMA cache_size = -16384"));
      } else {
        // Through the reader's own connection.
        const std::string id = take_live();
        what = "removed " + id + " through the reader's connection";
        ASSERT_TRUE(reader.delete_mail(id));
      }
      compare("step " + std::to_string(step) + " (" + what + ")");
      if (HasFatalFailure()) return;
    }
    EXPECT_GT(compared, sequence.steps);
    EXPECT_GT(lengths_given, 0u) << "kept lists should give token counts";
    EXPECT_GT(segments_of(store), 1u) << "the sequence should end with several segments";
  }
  const fts_postings::KeptChecks checks = fts_postings::kept_checks();
  EXPECT_GT(checks.taken - checks_before.taken, 100u) << "kept lists should be taken after changes";
  EXPECT_GT(checks.refused - checks_before.refused, 10u)
      << "new segments with the numbers and pages of kept ones should be met";
  if (cipher::reader_threads() > 0) {
    EXPECT_GT(fts_postings::doclists_read_in_parts() - in_parts_before, 10u)
        << "long doclists (small pages) should be read in parts";
  }
}

// A kept list's segment merged away, and a new one given its number with as many pages and the same
// page where the word's doclist begins, whose doclist ends otherwise (a row's count of the word, and a
// word after it): read again, not taken as kept. Each case is a text of the last row, so that some
// give the new segment the old one's pages.
TEST_F(KeptListsDifferentialTest, ANewSegmentUnderAKeptOnesNumberIsReadAgain) {
  fts_postings::set_kept_from_rows(1);
  struct Restore {
    ~Restore() { fts_postings::set_kept_from_rows(20000); }
  } restore;
  const fts_postings::KeptChecks before = fts_postings::kept_checks();
  auto alfa = [](int n) {
    std::string text;
    for (int i = 0; i < n; ++i) text += "alfa ";
    return text;
  };
  for (int count = 20; count <= 30; ++count) {
    SCOPED_TRACE(count);
    TempStore store;
    ASSERT_TRUE(store.ok()) << store.open_error();
    auto opened = store.open_again();
    ASSERT_TRUE(opened) << opened.error();
    auto conn = opened->get_connection();
    sqlite3* writer = conn.get();
    auto exec = [&](const std::string& text) {
      ASSERT_EQ(sqlite3_exec(writer, text.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << text << ": " << sqlite3_errmsg(writer);
    };
    exec("INSERT INTO mails_fts(mails_fts, rank) VALUES('pgsz', 64)");
    exec("INSERT INTO mails_fts(mails_fts, rank) VALUES('automerge', 0)");
    // Two rows that fill the doclist's first page, and a third after them.
    auto write = [&](const std::string& third) {
      exec("BEGIN IMMEDIATE");
      exec("INSERT INTO mails_fts(rowid, id, content) VALUES(1, 'x', '" + alfa(30) + "')");
      exec("INSERT INTO mails_fts(rowid, id, content) VALUES(2, 'x', '" + alfa(30) + "')");
      exec("INSERT INTO mails_fts(rowid, id, content) VALUES(3, 'x', '" + third + "')");
      exec("COMMIT");
    };
    auto read = [&](const char* when, std::vector<Posting> expected) {
      auto reader = store.db().get_connection();
      std::vector<Posting> mine;
      auto r = fts_postings::read_token(reader.get(), "alfa", mine);
      ASSERT_TRUE(r) << r.error();
      ASSERT_EQ(*r, Read::kDone);
      EXPECT_EQ(mine, expected) << when;
    };
    write(alfa(30));
    read("first", {{1, 30}, {2, 30}, {3, 30}});
    // Both rows removed and the index merged: the segment's number is free again.
    exec("DELETE FROM mails_fts WHERE rowid IN (1, 2, 3)");
    exec("INSERT INTO mails_fts(mails_fts) VALUES('optimize')");
    write(alfa(count) + "bravo");
    read("after the segment's number was given again", {{1, 30}, {2, 30}, {3, count}});
    if (HasFatalFailure()) return;
  }
  EXPECT_GT(fts_postings::kept_checks().refused - before.refused, 0u)
      << "some case should give the new segment the kept one's number and pages";
}

// The lists a closed connection kept are taken by the next connection to the same file, which reads
// the words as FTS5 does whatever another connection changed meanwhile: they are checked as after a
// change, never trusted as they were. Letting the store go (its user switched, or its files about to be
// deleted) lets them go too.
TEST_F(KeptListsDifferentialTest, ListsOfAClosedConnectionAreCheckedByTheNextOne) {
  testing::KeepEveryList keep_every_list;
  struct Change {
    const char* name;
    std::vector<std::string> sql;  // on another connection, while no reader is open
    bool segments_stay;            // the kept segments are still in the index: taken, not read again
  };
  const std::string alfa3 = "'alfa alfa alfa golf'";
  const Change kChanges[] = {
      {"nothing", {}, true},
      {"a row added", {"INSERT INTO mails_fts(rowid, id, content) VALUES(900, 'x', " + alfa3 + ")"}, true},
      {"a row rewritten",
       {"DELETE FROM mails_fts WHERE rowid = 5", "INSERT INTO mails_fts(rowid, id, content) VALUES(5, 'x', " + alfa3 + ")"},
       true},
      {"rows removed", {"DELETE FROM mails_fts WHERE rowid IN (2, 7, 11)"}, true},
      {"a write rolled back",
       {"BEGIN IMMEDIATE", "DELETE FROM mails_fts WHERE rowid = 3", "INSERT INTO mails_fts(mails_fts) VALUES('optimize')",
        "ROLLBACK"},
       true},
      {"merged into one", {"INSERT INTO mails_fts(mails_fts) VALUES('optimize')"}, false},
      {"emptied and written anew",
       {"DELETE FROM mails_fts", "INSERT INTO mails_fts(mails_fts) VALUES('optimize')",
        "INSERT INTO mails_fts(rowid, id, content) VALUES(1, 'x', " + alfa3 + ")",
        "INSERT INTO mails_fts(rowid, id, content) VALUES(2, 'x', 'alfa bravo')"},
       false},
  };
  const std::vector<std::string> tokens = {"alfa", "bravo", "golf", "absent"};
  for (const Change& change : kChanges) {
    SCOPED_TRACE(change.name);
    TempStore store;
    ASSERT_TRUE(store.ok()) << store.open_error();
    auto opened = store.open_again();
    ASSERT_TRUE(opened) << opened.error();
    auto writer_conn = opened->get_connection();
    sqlite3* writer = writer_conn.get();
    auto exec = [&](const std::string& text) {
      ASSERT_EQ(sqlite3_exec(writer, text.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << text << ": " << sqlite3_errmsg(writer);
    };
    exec("INSERT INTO mails_fts(mails_fts, rank) VALUES('pgsz', 64)");
    exec("INSERT INTO mails_fts(mails_fts, rank) VALUES('automerge', 0)");
    std::mt19937_64 rng(5);
    for (int batch = 0; batch < 4; ++batch) {  // a segment each
      exec("BEGIN IMMEDIATE");
      for (int i = 0; i < 10; ++i) {
        std::string text;
        for (int w = 0; w < 12; ++w) text += kWords[rng() % 4] + " ";
        exec("INSERT INTO mails_fts(rowid, id, content) VALUES(" + std::to_string(batch * 10 + i + 1) + ", 'x', '" + text + "')");
      }
      exec("COMMIT");
    }
    // Each reading compares the reader with FTS5's own on the same connection.
    auto read_all = [&](DatabaseManager& reader, const char* when) {
      auto conn = reader.get_connection();
      sqlite3* db = conn.get();
      for (const std::string& token : tokens) {
        const std::vector<Posting> expected = vocabulary_rows(db, token);
        ASSERT_FALSE(HasFailure()) << token;
        std::vector<Posting> mine;
        auto r = fts_postings::read_token(db, token, mine);
        ASSERT_TRUE(r) << r.error();
        ASSERT_EQ(*r, Read::kDone) << token;
        ASSERT_EQ(mine, expected) << when << ": " << token;
      }
    };
    // A reader's connection closed as an idle one is, after its time.
    auto close_reader = [&](std::optional<DatabaseManager>& reader) {
      reader.reset();
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (kept_connections::idle_count(store.db_path()) > 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      ASSERT_EQ(kept_connections::idle_count(store.db_path()), 0u) << "the idle connection should close";
    };
    std::optional<DatabaseManager> reader;
    {
      auto r = store.open_again();
      ASSERT_TRUE(r) << r.error();
      reader.emplace(std::move(*r));
    }
    read_all(*reader, "first");
    ASSERT_GT(fts_postings::kept_lists(reader->get_connection().get()), 0u);
    close_reader(reader);
    if (HasFatalFailure()) return;
    for (const std::string& text : change.sql) exec(text);
    const fts_postings::KeptChecks before = fts_postings::kept_checks();
    {
      auto r = store.open_again();
      ASSERT_TRUE(r) << r.error();
      reader.emplace(std::move(*r));
    }
    EXPECT_EQ(fts_postings::kept_checks().from_closed - before.from_closed, 1u) << "the next connection takes them";
    read_all(*reader, "by the next connection");
    read_all(*reader, "again");
    const fts_postings::KeptChecks after = fts_postings::kept_checks();
    if (change.segments_stay) {
      EXPECT_GT(after.taken - before.taken, 0u) << "the kept segments should be taken";
    }
    if (HasFatalFailure()) return;

    // Once the store is let go, the next connection starts without them.
    close_reader(reader);
    if (HasFatalFailure()) return;
    kept_connections::close_idle(store.db_path());
    const fts_postings::KeptChecks let_go = fts_postings::kept_checks();
    {
      auto r = store.open_again();
      ASSERT_TRUE(r) << r.error();
      reader.emplace(std::move(*r));
    }
    EXPECT_EQ(fts_postings::kept_checks().from_closed, let_go.from_closed) << "let go with the store";
    read_all(*reader, "after the store was let go");
  }
}

INSTANTIATE_TEST_SUITE_P(Shapes, FtsPostingsTest, ::testing::ValuesIn(kShapes),
                         [](const auto& info) {
                           std::string name;
                           for (const char* c = info.param.name; *c; ++c)
                             if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
                           return name;
                         });

class FtsPostingsDamageTest : public FtsPostingsTest {};

// Pages with bytes changed or cut short: the reader may give up or read rows, but stays inside them
// (the sanitizers would see a read past a page).
TEST_F(FtsPostingsDamageTest, DamagedPagesAreNeverReadPast) {
  build(kShapes[3], 120);
  auto ids = testing::query_column(store_.db(), "SELECT id FROM mails_fts_data WHERE id > 10");
  ASSERT_TRUE(ids && !ids->empty());
  auto conn = store_.db().get_connection();
  sqlite3* db = conn.get();
  std::mt19937_64 rng(5);
  int gave_up = 0;
  for (int round = 0; round < 300; ++round) {
    // The write lock first: a read transaction cannot wait for it, and the store's checkpoint may hold
    // it a moment while it empties the log.
    ASSERT_TRUE(sql::exec(db, "BEGIN IMMEDIATE"));
    const std::string id = (*ids)[rng() % ids->size()];
    auto block = sql::Stmt::prepare(db, "SELECT block FROM mails_fts_data WHERE id = " + id);
    ASSERT_TRUE(block && *block->step());
    std::string bytes(static_cast<const char*>(sqlite3_column_blob(block->get(), 0)),
                      static_cast<std::size_t>(sqlite3_column_bytes(block->get(), 0)));
    block = sql::Stmt::prepare(db, "SELECT 1");
    if (round % 3 == 0) bytes.resize(rng() % bytes.size());
    else for (int k = 0; k < 1 + round % 4; ++k) bytes[rng() % bytes.size()] = static_cast<char>(rng());
    auto write = sql::Stmt::prepare(db, "UPDATE mails_fts_data SET block = ?1 WHERE id = " + id);
    ASSERT_TRUE(write);
    sqlite3_bind_blob(write->get(), 1, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
    auto written = write->step();
    ASSERT_TRUE(written) << written.error();
    for (const std::string& token : kWords) {
      std::vector<Posting> out;
      auto r = fts_postings::read_token(db, token, out);
      ASSERT_TRUE(r) << r.error();
      if (*r == Read::kUnknownForm) ++gave_up;
    }
    ASSERT_TRUE(sql::exec(db, "ROLLBACK"));
  }
  EXPECT_GT(gave_up, 0) << "some damage should be seen";
}

// A page whose first row id (given in full) falls below the rows before it: the reader gives up, or
// reads rows that still rise, never a list out of order (the merge of the segments relies on it).
TEST_F(FtsPostingsDamageTest, RowsThatFallAreNeverReadAsAList) {
  // One segment of small pages: long doclists, with rows opening many of their pages.
  build({"small pages, one segment", 64, -1, 400, true}, 120);
  auto conn = store_.db().get_connection();
  sqlite3* db = conn.get();
  // Pages whose first row id, given in full at the offset the page's header names, is a one-byte
  // varint above 1; each in turn gets 1 there.
  std::vector<std::pair<std::int64_t, std::string>> pages;
  {
    auto stmt = sql::Stmt::prepare(db, "SELECT id, block FROM mails_fts_data WHERE id > 10");
    ASSERT_TRUE(stmt);
    for (;;) {
      auto row = stmt->step();
      ASSERT_TRUE(row) << row.error();
      if (!*row) break;
      std::string bytes(static_cast<const char*>(sqlite3_column_blob(stmt->get(), 1)),
                        static_cast<std::size_t>(sqlite3_column_bytes(stmt->get(), 1)));
      if (bytes.size() < 4) continue;
      const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
      const std::size_t first = static_cast<std::size_t>(byte(0)) << 8 | byte(1);
      const std::size_t leaf = static_cast<std::size_t>(byte(2)) << 8 | byte(3);
      if (first < 4 || first >= leaf || first >= bytes.size() || byte(first) <= 1 || byte(first) >= 0x80) continue;
      bytes[first] = 1;
      pages.emplace_back(stmt->column_int64(0), std::move(bytes));
    }
  }
  ASSERT_GT(pages.size(), 10u) << "the fixture should give doclists over many pages";
  int gave_up = 0;
  for (const auto& [id, bytes] : pages) {
    ASSERT_TRUE(sql::exec(db, "SAVEPOINT damage"));
    auto write = sql::Stmt::prepare(db, "UPDATE mails_fts_data SET block = ?1 WHERE id = ?2");
    ASSERT_TRUE(write);
    sqlite3_bind_blob(write->get(), 1, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
    ASSERT_TRUE(write->bind(2, id));
    ASSERT_TRUE(write->exec());
    for (const std::string& token : kWords) {
      std::vector<Posting> out;
      auto r = fts_postings::read_token(db, token, out);
      ASSERT_TRUE(r) << r.error();
      if (*r == Read::kUnknownForm) {
        ++gave_up;
        continue;
      }
      for (std::size_t i = 1; i < out.size(); ++i) ASSERT_LT(out[i - 1].rowid, out[i].rowid) << token << ", page " << id;
    }
    ASSERT_TRUE(sql::exec(db, "ROLLBACK TO damage"));
    ASSERT_TRUE(sql::exec(db, "RELEASE damage"));
  }
  EXPECT_GT(gave_up, 0);
}

// A page taken away or left without bytes (NULL), each of many in turn: the reader gives up, or reads
// rows that rise and hold the word; never outside a page.
TEST_F(FtsPostingsDamageTest, MissingOrEmptyPagesAreNeverReadPast) {
  build(kShapes[3], 120);
  auto ids = testing::query_column(store_.db(), "SELECT id FROM mails_fts_data WHERE id > 10");
  ASSERT_TRUE(ids && ids->size() > 20) << "the fixture should fill many pages";
  auto conn = store_.db().get_connection();
  sqlite3* db = conn.get();
  const std::size_t step = std::max<std::size_t>(1, ids->size() / 150);
  int gave_up = 0, read = 0;
  for (std::size_t i = 0; i < ids->size(); i += step) {
    for (const char* change : {"DELETE FROM mails_fts_data WHERE id = ", "UPDATE mails_fts_data SET block = NULL WHERE id = "}) {
      ASSERT_TRUE(sql::exec(db, "SAVEPOINT damage"));
      ASSERT_TRUE(sql::exec(db, change + (*ids)[i]));
      for (const std::string& token : kWords) {
        std::vector<Posting> out;
        auto r = fts_postings::read_token(db, token, out);
        ASSERT_TRUE(r) << r.error();
        if (*r == Read::kUnknownForm) {
          ++gave_up;
          continue;
        }
        ++read;
        for (std::size_t k = 0; k < out.size(); ++k) {
          ASSERT_GE(out[k].count, 1) << token << ", page " << (*ids)[i];
          if (k > 0) {
            ASSERT_LT(out[k - 1].rowid, out[k].rowid) << token << ", page " << (*ids)[i];
          }
        }
      }
      ASSERT_TRUE(sql::exec(db, "ROLLBACK TO damage"));
      ASSERT_TRUE(sql::exec(db, "RELEASE damage"));
    }
  }
  EXPECT_GT(gave_up, 0);
  EXPECT_GT(read, 0);
}

// A structure record of a later format, or none, FTS5's version row of another format, or a table
// declared with options: left to FTS5.
TEST_F(FtsPostingsDamageTest, UnknownStructureIsLeftToFts5) {
  build(kShapes[0], 20);
  auto conn = store_.db().get_connection();
  const std::pair<const char*, const char*> cases[] = {
      {"a later format's marker", "UPDATE mails_fts_data SET block = X'00000001FF00000100' || substr(block, 5) WHERE id = 10"},
      {"cut short", "UPDATE mails_fts_data SET block = substr(block, 1, 5) WHERE id = 10"},
      {"missing", "DELETE FROM mails_fts_data WHERE id = 10"},
      {"a later version row", "UPDATE mails_fts_config SET v = 5 WHERE k = 'version'"},
      {"no version row", "DELETE FROM mails_fts_config WHERE k = 'version'"},
      {"the version row as text", "UPDATE mails_fts_config SET v = '4' WHERE k = 'version'"},
      {"declared with an option",
       "DROP TABLE mails_fts; CREATE VIRTUAL TABLE mails_fts USING fts5(id, subject, from_email, to_email, content, "
       "detail=column); INSERT INTO mails_fts(rowid, id, content) VALUES (1, 'm', 'alfa alfa')"},
  };
  for (const auto& [name, change] : cases) {
    ASSERT_TRUE(sql::exec(conn.get(), "SAVEPOINT s"));
    ASSERT_EQ(sqlite3_exec(conn.get(), change, nullptr, nullptr, nullptr), SQLITE_OK) << name << ": " << sqlite3_errmsg(conn.get());
    std::vector<Posting> out;
    auto r = fts_postings::read_token(conn.get(), "alfa", out);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, Read::kUnknownForm) << name;
    ASSERT_TRUE(sql::exec(conn.get(), "ROLLBACK TO s"));
    ASSERT_TRUE(sql::exec(conn.get(), "RELEASE s"));
  }
}

// The declarations the reader knows (the store's index of decoded text and the external-content index
// of earlier versions, however they are spaced, cased and quoted) and those it leaves to FTS5.
TEST(FtsPostingsForm, DeclarationsWithOptionsOrOtherModulesAreUnknown) {
  const std::pair<const char*, bool> cases[] = {
      {"CREATE VIRTUAL TABLE mails_fts USING fts5(\n    id, subject, from_email, to_email, content\n)", true},
      {"CREATE VIRTUAL TABLE mails_fts USING fts5(id, subject, from_email, to_email, content, content='mails', "
       "content_rowid='rowid')", true},
      {"create virtual table \"mails_fts\" using FTS5 ( id,subject , \"from email\", [to], `content` )", true},
      {"CREATE VIRTUAL TABLE mails_fts\nUSING\tfts5(id, CONTENT = \"mails\", Content_Rowid=rowid)", true},
      {"CREATE VIRTUAL TABLE mails_fts USING fts5(id, content, detail=column)", false},
      {"CREATE VIRTUAL TABLE mails_fts USING fts5(id, content, detail=none)", false},
      {"CREATE VIRTUAL TABLE mails_fts USING fts5(id, content, columnsize=0)", false},
      {"CREATE VIRTUAL TABLE mails_fts USING fts5(id, content, prefix='2 3')", false},
      {"CREATE VIRTUAL TABLE mails_fts USING fts5(id, content, tokenize='porter')", false},
      {"CREATE VIRTUAL TABLE mails_fts USING fts5(id, content, content='', contentless_delete=1)", false},
      {"CREATE VIRTUAL TABLE mails_fts USING fts5(id UNINDEXED, content)", false},
      {"CREATE VIRTUAL TABLE mails_fts USING fts5(id, content, 'detail=column')", true},  // a quoted name: a column
      {"CREATE VIRTUAL TABLE mails_fts USING fts4(id, content)", false},
      {"CREATE VIRTUAL TABLE mails_fts USING fts5vocab(main, mails, row)", false},
      {"CREATE VIRTUAL TABLE mails_fts USING fts5(content='mails')", false},  // no column
      {"CREATE VIRTUAL TABLE mails_fts USING fts5(id, content", false},
      {"CREATE VIRTUAL TABLE mails_fts USING fts5(id, 'content)", false},
      {"CREATE VIRTUAL TABLE mails_fts USING fts5(id, , content)", false},
      {"CREATE VIRTUAL TABLE mails_fts USING fts5(id, content=)", false},
      {"CREATE TABLE mails_fts(id, content)", false},
      {"", false},
  };
  for (const auto& [declaration, known] : cases) EXPECT_EQ(fts_postings::declared_form_is_known(declaration), known) << declaration;
}

}  // namespace
}  // namespace velmora
