// The search box of a mailbox's list as the store applies it: the quick path gives the answer of the
// whole rule (each text as the list shows it, lower-cased with the full mapping) for every kind of text,
// and the rule is the one the SQL function applies.
#include "database/list_filter.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "common/utf8.h"
#include "parsermime/mime_header.h"

namespace velmora {
namespace {

// Holds list_filter::matches to reference(), the slow and plain form of the rule, over every
// combination of the subjects, senders and needles below. A table of hand-written answers then
// guards against both being wrong in the same way. The last test sends the subjects and needles
// through the SQL function on an in-memory database and compares with reference() again. Search
// texts pass through needle_of before they are used, as both sides expect a prepared needle.
bool holds(const std::string& text, const std::string& needle) { return text.find(needle) != std::string::npos; }

// The rule spelled out with nothing skipped.
bool reference(const std::string& subject, const std::string& from, const std::string& needle) {
  // The preview is built from the text already decoded for display, not from the stored subject.
  const std::string shown = stored_header_text(subject);
  return holds(unicode_lower(shown), needle) || holds(unicode_lower(stored_header_text(from)), needle) ||
         holds(unicode_lower(build_preview_from_subject(shown)), needle);
}

// Chosen for where shortcuts go wrong: letters that change length when lower-cased ("İ" becomes i
// and a combining dot), the final sigma, an invalid byte, an encoded header, non-breaking spaces
// at the edges, and subjects longer than a preview.
const std::vector<std::string> kSubjects = {
    "Faktura za marzec",
    "  Faktura z odstępem  ",
    "",
    "ZAŻÓŁĆ GĘŚLĄ JAŹŃ",
    "İstanbul toplantısı",
    "ΟΔΟΣ ΣΟΦΙΑΣ",
    "Straße und STRASSE",
    "Raport kwartalny, który jest dłuższy niż pięćdziesiąt znaków i ma ciąg dalszy",
    "Abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyz0123",
    "Bad \xff bytes",
    "=?UTF-8?B?WmHFvMOzxYLEhw==?=",
    "\xc2\xa0Nbsp na brzegu\xc2\xa0",
    "Tab\tw środku",
};

const std::vector<std::string> kSenders = {"anna@example.com", "  Jan.Kowalski@Example.COM ", "", "ŁUKASZ@przykład.pl"};

// Includes needles that match only after full lower-casing, the dots a shortened preview ends in,
// and the empty text, which find() reports in any string.
const std::vector<std::string> kNeedles = {
    "faktura", "odstęp", "brak", "zażółć", "i̇stanbul", "istanbul", "οδος", "σοφιας", "οδοσ", "straße",
    "strasse", "dłuższy", "...", "uvwxyzabcdefghijklmnopqrstu...", "dalszy", "bad", "bytes", "zażółć",
    "nbsp", "\xc2\xa0", "tab\tw", "example.com", "jan.kowalski", "łukasz", "przykład", "",
};

TEST(ListFilter, TheQuickPathGivesTheWholeRulesAnswer) {
  int through = 0;
  for (const auto& subject : kSubjects)
    for (const auto& from : kSenders)
      for (const auto& text : kNeedles) {
        const std::string needle = list_filter::needle_of(text);
        const bool want = reference(subject, from, needle);
        EXPECT_EQ(list_filter::matches(subject, from, needle), want)
            << "subject [" << subject << "] from [" << from << "] needle [" << needle << "]";
        // Adds 1 for each combination that should match, out of 13 * 4 * 26 = 1352.
        through += want;
      }
  // The corpus lets some rows through and keeps others out.
  EXPECT_GT(through, 0);
  EXPECT_LT(through, static_cast<int>(kSubjects.size() * kSenders.size() * kNeedles.size()));
}

TEST(ListFilter, WhatTheBoxLetsThrough) {
  struct Case {
    const char* subject;
    const char* from;
    const char* text;
    bool through;
  };
  // The long subject has 56 characters. Its preview is the first 47, up to the second "u", and
  // three dots, 50 in all; so "...qrstu..." is found, while "vwxyz0123..." is not, as no dots
  // follow the subject's real end.
  const Case cases[] = {
      {"Faktura za marzec", "anna@example.com", "FAKTURA", true},
      {"Faktura za marzec", "anna@example.com", "ANNA@", true},
      {"Faktura za marzec", "anna@example.com", "kwiecień", false},
      {"", "anna@example.com", "brak", true},  // no subject shows "Brak"
      {"ZAŻÓŁĆ GĘŚLĄ", "x@y.pl", "Gęślą", true},
      {"ΟΔΟΣ", "x@y.pl", "οδος", true},  // a final sigma lower-cased as such
      {"Abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyz0123", "x@y.pl", "uvwxyzabcdefghijklmnopqrstu...", true},
      {"Abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyz0123", "x@y.pl", "vwxyz0123...", false},
      {"  spacje  ", "x@y.pl", "spacje  ", false},  // the list shows the subject trimmed
  };
  for (const auto& c : cases)
    EXPECT_EQ(list_filter::matches(c.subject, c.from, list_filter::needle_of(c.text)), c.through)
        << c.subject << " / " << c.text;
}

TEST(ListFilter, TheStoreAppliesTheSameRule) {
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &raw), SQLITE_OK);
  std::unique_ptr<sqlite3, int (*)(sqlite3*)> db(raw, sqlite3_close);
  // SQLite functions belong to one connection, and the statement below cannot be prepared until
  // this one has the function.
  ASSERT_TRUE(list_filter::register_function(db.get()));
  sqlite3_stmt* stmt = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db.get(), "SELECT velmora_list_match(?1, ?2, ?3)", -1, &stmt, nullptr), SQLITE_OK);
  // Declared after db and so destroyed before it: sqlite3_close refuses to close a connection that
  // still has a statement.
  std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> guard(stmt, sqlite3_finalize);
  for (const auto& subject : kSubjects)
    for (const auto& text : kNeedles) {
      const std::string needle = list_filter::needle_of(text);
      // A statement that has been stepped must be reset before new values can be bound to it.
      sqlite3_reset(stmt);
      // The length is passed explicitly, and SQLITE_TRANSIENT makes SQLite take its own copy of
      // the bytes.
      sqlite3_bind_text(stmt, 1, subject.data(), static_cast<int>(subject.size()), SQLITE_TRANSIENT);
      // One sender serves all rows: the one with blanks at its edges and mixed case, which needs
      // both trimming and lower-casing.
      sqlite3_bind_text(stmt, 2, kSenders[1].data(), static_cast<int>(kSenders[1].size()), SQLITE_TRANSIENT);
      sqlite3_bind_text(stmt, 3, needle.data(), static_cast<int>(needle.size()), SQLITE_TRANSIENT);
      ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
      EXPECT_EQ(sqlite3_column_int(stmt, 0) == 1, reference(subject, kSenders[1], needle)) << subject << " / " << needle;
    }
}

}  // namespace
}  // namespace velmora
