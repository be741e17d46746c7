// The stored synchronisation state: its JSON both ways, its settings row and the full-scan age rule.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/clock_text.h"
#include "support/command_fixture.h"
#include "core/current_user.h"
#include "mail/sync_state.h"

namespace velmora {
namespace {

// Fields with no value are written as null rather than left out, and the whole text is compared,
// so key order and spacing count too. The same text is then read back and must give an equal
// state.
TEST(MailboxSyncStateJson, WritesAllFiveKeys) {
  MailboxSyncState s;
  s.last_sync_at = "2026-12-15T06:00:00+00:00";
  std::string out;
  write_json(out, s);
  EXPECT_EQ(out,
            R"({"uidvalidity":null,"uidnext":null,"highest_uid":null,"last_full_scan_at":null,)"
            R"("last_sync_at":"2026-12-15T06:00:00+00:00"})");
  EXPECT_EQ(read_mailbox_sync_state(out), s);
  // Values follow the order of the keys in the JSON. 4294967295 is 2^32 - 1, the largest
  // highest_uid that fits, and "a" and "b" show that the reader takes the two times as plain
  // strings without parsing them.
  MailboxSyncState full{1, 2, 4294967295u, "a", "b"};
  // Emptied so that the next read sees the second document alone.
  out.clear();
  write_json(out, full);
  EXPECT_EQ(read_mailbox_sync_state(out), full);
}

// The reader is lenient about what is there: a missing key and a null both leave the field empty,
// and unknown keys are skipped with all they hold. The "uidnext":"no" nested inside "other" must
// therefore neither fail nor replace the outer 0, which is a value and not the same as absent.
TEST(MailboxSyncStateJson, Reads) {
  struct Case {
    std::string text;
    MailboxSyncState state;
  };
  const std::vector<Case> cases = {
      {"{}", {}},
      {"  { \"uidvalidity\" : 5 }\n", {5, {}, {}, {}, {}}},
      {R"({"highest_uid":null,"uidnext":0,"other":{"x":[1,{"uidnext":"no"}]},"last_sync_at":"t"})",
       {{}, 0, {}, {}, "t"}},
      {R"({"extra":[1,2],"highest_uid":4294967295})", {{}, {}, 4294967295u, {}, {}}},
  };
  for (const auto& c : cases) {
    auto r = read_mailbox_sync_state(c.text);
    ASSERT_TRUE(r) << c.text << ": " << r.error();
    EXPECT_EQ(*r, c.state) << c.text;
  }
}

// Values of the wrong type or range are refused, not converted or clamped: 4294967296 is one past
// the largest u32. A known key given twice is an error, though unknown keys are ignored.
TEST(MailboxSyncStateJson, RefusesWithAPlace) {
  struct Case {
    std::string text;
    std::string starts;
  };
  const std::vector<Case> cases = {
      {R"({"highest_uid":-1})", "invalid value: integer `-1`, expected u32 at line 1 column "},
      {R"({"highest_uid":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1"},
      {R"({"highest_uid":1.5})", "invalid type: floating point `1.5`, expected u32 at line 1"},
      {R"({"uidnext":"5"})", "invalid type: string \"5\", expected u32 at line 1"},
      {R"({"last_sync_at":5})", "invalid type: integer `5`, expected a string at line 1"},
      {R"({"uidnext":1,"uidnext":2})", "duplicate field `uidnext` at line 1"},
      {"{}x", ""},
      {"not json", ""},
      {"", ""},
      {"[1]", "invalid type: sequence"},
      {"{\n\"uidnext\":\n true}", "invalid type: boolean `true`, expected u32 at line 3 column "},
  };
  for (const auto& c : cases) {
    auto r = read_mailbox_sync_state(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().rfind(c.starts, 0), 0u) << c.text << " -> " << r.error();
    EXPECT_NE(r.error().find(" at line "), std::string::npos) << r.error();
  }
}

// Only an age of more than 24 hours forces a scan; exactly 24 hours does not. Instants are
// compared, not texts: 13:00+01:00 and 11:00-01:00 are both 12:00 UTC, exactly 24 hours before
// now.
TEST(ShouldForceFullScan, AgeRule) {
  const NanoTime now = *parse_rfc3339_time("2026-12-15T12:00:00+00:00");
  struct Case {
    // No recorded scan does not force one, whereas a recorded text that cannot be parsed does.
    std::optional<std::string> last;
    bool force;
  };
  const std::vector<Case> cases = {
      {std::nullopt, false},
      {"2026-12-14T12:00:00+00:00", false},            // exactly 24 h
      {"2026-12-14T11:59:59.999999999+00:00", true},   // 24 h and 1 ns
      {"2026-12-14T11:59:59+00:00", true},
      {"2026-12-14T13:00:00+01:00", false},            // the same instant as 12:00 UTC
      {"2026-12-14T11:00:00-01:00", false},
      {"2026-12-14T12:00:00Z", false},
      {"2027-01-01T00:00:00+00:00", false},            // in the future
      {"", true},
      {"yesterday", true},
      {"2026-12-14 12:00:00", true},                   // no offset
  };
  for (const auto& c : cases) {
    MailboxSyncState s;
    s.last_full_scan_at = c.last;
    EXPECT_EQ(should_force_full_scan(s, now), c.force) << c.last.value_or("(absent)");
  }
}

// The fraction is left out when zero and otherwise takes three, six or nine digits, the shortest
// that loses nothing: 120500000 ns needs six, 1 ns needs nine.
TEST(Rfc3339, WrittenWithANumericZeroOffset) {
  const NanoTime t = *parse_rfc3339_time("2026-12-15T06:49:35Z");
  using std::chrono::nanoseconds;
  EXPECT_EQ(rfc3339_utc(t), "2026-12-15T06:49:35+00:00");
  EXPECT_EQ(rfc3339_utc(t + nanoseconds(120000000)), "2026-12-15T06:49:35.120+00:00");
  EXPECT_EQ(rfc3339_utc(t + nanoseconds(120500000)), "2026-12-15T06:49:35.120500+00:00");
  EXPECT_EQ(rfc3339_utc(t + nanoseconds(1)), "2026-12-15T06:49:35.000000001+00:00");
}

class SyncStateRow : public testing::CommandTest {
 protected:
  // Makes u1 the current user and opens that user's database. EXPECT is used because ASSERT cannot
  // stand in a function that returns a value.
  DatabaseManager db() {
    app_->current_user.set("u1");
    auto d = DatabaseManager::open(app_->paths, std::string("u1"));
    EXPECT_TRUE(d) << d.error();
    return std::move(*d);
  }
};

TEST_F(SyncStateRow, SaveLoadAndReplace) {
  auto d = db();
  // Two layers: the outer result tells whether the load worked, the inner optional whether a row
  // exists. A missing row is a success without a value.
  auto none = load_mailbox_sync_state(d, "a@x.pl", "a1-inbox");
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(none->has_value());

  MailboxSyncState first{1, 10, 9, "2026-12-15T06:00:00+00:00", "2026-12-15T06:00:00+00:00"};
  ASSERT_TRUE(save_mailbox_sync_state(d, "a@x.pl", "a1-inbox", first));
  auto row1 = d.get_config("sync_state:a@x.pl:a1-inbox");
  ASSERT_TRUE(row1 && *row1);
  MailboxSyncState second = first;
  second.highest_uid = 12;
  ASSERT_TRUE(save_mailbox_sync_state(d, "a@x.pl", "a1-inbox", second));
  auto row2 = d.get_config("sync_state:a@x.pl:a1-inbox");
  ASSERT_TRUE(row2 && *row2);
  // Saving again gives the row a fresh id instead of keeping the old one. The checks below fit a
  // version 4 UUID: 32 hex digits and 4 hyphens make 36 characters, and index 14 holds the version
  // digit.
  EXPECT_NE((*row1)->id, (*row2)->id);
  EXPECT_EQ((*row2)->id.size(), 36u);
  EXPECT_EQ((*row2)->id[14], '4');
  auto all = d.get_all_configs();
  ASSERT_TRUE(all);
  // One row left under the prefix shows that the second save replaced the first.
  EXPECT_EQ(std::count_if(all->begin(), all->end(), [](const ConfigRecord& c) { return c.key.starts_with("sync_state:"); }), 1);
  auto loaded = load_mailbox_sync_state(d, "a@x.pl", "a1-inbox");
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ(**loaded, second);

  // Other account, other mailbox: independent rows.
  auto other = load_mailbox_sync_state(d, "b@x.pl", "a1-inbox");
  ASSERT_TRUE(other);
  EXPECT_FALSE(other->has_value());
  auto other_box = load_mailbox_sync_state(d, "a@x.pl", "a1-work");
  ASSERT_TRUE(other_box);
  EXPECT_FALSE(other_box->has_value());
}

TEST_F(SyncStateRow, UnreadableValueFailsEveryTime) {
  auto d = db();
  // Stored directly as a settings row, because the state's own save function would write valid
  // JSON.
  ConfigRecord bad{"id", "sync_state:a@x.pl:a1-inbox", "not json", "", ""};
  ASSERT_TRUE(d.save_config(bad));
  // The second pass shows that a failed load does not remove or reset the bad row, which would
  // make the next load succeed.
  for (int i = 0; i < 2; ++i) {
    auto r = load_mailbox_sync_state(d, "a@x.pl", "a1-inbox");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().rfind("Błąd parsowania stanu synchronizacji: ", 0), 0u) << r.error();
  }
}

// Counts never set are written as 0 and an empty error list as [], so every key is present. Quotes
// inside an error are escaped.
TEST(SyncResultJson, CountsAsNumbersErrorsAsStrings) {
  SyncResult r;
  r.total_server = 3;
  std::string out;
  write_json(out, r);
  EXPECT_EQ(out, R"({"total_server":3,"total_local":0,"added":0,"deleted":0,"updated":0,"errors":[]})");
  r.errors = {"a \"b\"", "c"};
  out.clear();
  write_json(out, r);
  EXPECT_EQ(out, R"({"total_server":3,"total_local":0,"added":0,"deleted":0,"updated":0,"errors":["a \"b\"","c"]})");
}

}  // namespace
}  // namespace velmora
