// Writes the seeds of the full-text index fuzzer: real FTS5 indexes of the store's own form, in the
// shapes the index takes (one segment; several, unmerged; pages so small that doclists and position
// lists run over several; removed and rewritten rows), each with a few words to look up, as inputs of
// fts_pages_input.h. Usage: fts_pages_seeds <folder>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "database/search/mail_index.h"
#include "fuzz/fts_pages_input.h"

namespace {

using velmora::fts_fuzz::Input;

struct Shape {
  const char* name;
  int page_size;        // FTS5's pgsz
  int automerge;        // -1: FTS5's default
  int per_transaction;  // rows written together
  bool optimize;
};

const Shape kShapes[] = {
    {"one-segment", 1000, -1, 40, true},
    {"unmerged", 1000, 0, 4, false},
    {"small-pages", 64, 0, 6, false},
    {"small-pages-merging", 64, 2, 3, false},
};

const char* const kWords[] = {"alfa", "bravo", "charlie", "delta", "echo", "foxtrot", "golf", "hotel"};

void exec(sqlite3* db, const std::string& text) {
  char* error = nullptr;
  if (sqlite3_exec(db, text.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
    std::fprintf(stderr, "%s: %s\n", text.c_str(), error ? error : "?");
    std::exit(1);
  }
}

std::string text(std::mt19937& rng, int words) {
  std::string out;
  for (int w = 0; w < words; ++w) {
    std::size_t r = 0;
    while (r + 1 < std::size(kWords) && rng() % 2) ++r;
    out += kWords[r];
    out += ' ';
  }
  return out;
}

Input rows_of(sqlite3* db) {
  Input in;
  sqlite3_stmt* s = nullptr;
  sqlite3_prepare_v2(db, "SELECT id, block FROM mails_fts_data ORDER BY id", -1, &s, nullptr);
  while (sqlite3_step(s) == SQLITE_ROW) {
    const auto* p = static_cast<const char*>(sqlite3_column_blob(s, 1));
    in.data.push_back({sqlite3_column_int64(s, 0), std::string(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(s, 1)))});
  }
  sqlite3_finalize(s);
  sqlite3_prepare_v2(db, "SELECT segid, term, pgno FROM mails_fts_idx ORDER BY segid, term", -1, &s, nullptr);
  while (sqlite3_step(s) == SQLITE_ROW) {
    const auto* p = static_cast<const char*>(sqlite3_column_blob(s, 1));
    in.idx.push_back({sqlite3_column_int64(s, 0), sqlite3_column_int64(s, 2),
                      std::string(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(s, 1)))});
  }
  sqlite3_finalize(s);
  return in;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <folder>\n", argv[0]);
    return 2;
  }
  const std::string folder = argv[1];
  for (const Shape& shape : kShapes) {
    sqlite3* db = nullptr;
    if (sqlite3_open(":memory:", &db) != SQLITE_OK) return 1;
    exec(db, velmora::mail_index::kCreateStatement);
    exec(db, "INSERT INTO mails_fts(mails_fts, rank) VALUES ('pgsz', " + std::to_string(shape.page_size) + ")");
    if (shape.automerge >= 0)
      exec(db, "INSERT INTO mails_fts(mails_fts, rank) VALUES ('automerge', " + std::to_string(shape.automerge) + ")");
    if (shape.automerge == 0) exec(db, "INSERT INTO mails_fts(mails_fts, rank) VALUES ('crisismerge', 1000)");
    std::mt19937 rng(7);
    const int rows = 40;
    for (int i = 1; i <= rows; ++i) {
      if ((i - 1) % shape.per_transaction == 0) exec(db, "BEGIN");
      // Some long texts (positions past 127), words in two columns, one word many times in a row.
      const std::string body = text(rng, i % 9 == 0 ? 300 : 1 + static_cast<int>(rng() % 20)) +
                               (i % 11 == 0 ? "hotel hotel hotel hotel" : "");
      exec(db, "INSERT INTO mails_fts(rowid, id, subject, from_email, to_email, content) VALUES (" +
                   std::to_string(i) + ", 'm" + std::to_string(i) + "', '" + kWords[rng() % std::size(kWords)] +
                   " note', 'a example pl', 'b example pl', '" + body + "')");
      if (i % shape.per_transaction == 0 || i == rows) exec(db, "COMMIT");
    }
    // Removed rows leave entries without positions in newer segments; rewritten ones, newer entries.
    for (int i = 3; i <= rows; i += 7) exec(db, "DELETE FROM mails_fts WHERE rowid = " + std::to_string(i));
    for (int i = 5; i <= rows; i += 6)
      exec(db, "UPDATE mails_fts SET content = 'golf golf kilo' WHERE rowid = " + std::to_string(i));
    if (shape.optimize) exec(db, "INSERT INTO mails_fts(mails_fts) VALUES ('optimize')");
    Input in = rows_of(db);
    for (const char* word : {"alfa", "hotel", "golf", "note", "kilo", "absent"}) {
      in.token = word;
      std::string bytes;
      if (!velmora::fts_fuzz::encode(in, bytes)) {
        std::fprintf(stderr, "%s: a row is too long for the input's fields\n", shape.name);
        return 1;
      }
      std::ofstream(folder + "/" + shape.name + "-" + word, std::ios::binary) << bytes;
    }
    sqlite3_close(db);
  }
  return 0;
}
