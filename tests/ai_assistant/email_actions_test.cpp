// The mail action tools: counts, the columns each one writes (and the ones it leaves), repeats and
// unknown ids, a failure part-way through a list, and deletion with its index entries and attachment rows.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "ai_assistant/support/tool_store.h"
#include "ai_assistant/tools/email_actions.h"

namespace velmora::ai_assistant {
namespace {

using nlohmann::json;
using Ids = std::vector<std::string>;

// These tests run the tools that archive, mark and delete mails over three unread mails and
// compare each mail's state as one text line. SetUp stores the mails with known side columns and
// an old stamp, a call goes through the dispatcher or, for deletion, straight to the tool, and
// row() then reads back what was written. A test compares that line with untouched() or with a
// changed form of it, so a write to a column that should stay shows up as well. The failure tests
// add a SQLite trigger that aborts at a chosen step.
class Actions : public tooltest::ToolStore {
 protected:
  void SetUp() override {
    ToolStore::SetUp();
    for (const char* id : {"a", "b", "c"}) save({.id = id, .unread = true});
    // Columns the actions must leave alone, and an old stamp to see the fresh one.
    exec("UPDATE mails SET original_mailbox = 'spam', sender_type = 'human', updated_at = '2000-01-01 00:00:00'");
  }
  // The third field is 1 once updated_at differs from the stamp SetUp wrote, so an exact time
  // never has to be matched. An id without a row gives "<gone>".
  std::string row(const std::string& id) {
    return cell(fmt::format("SELECT mailbox_type || '|' || unread || '|' || (updated_at <> '2000-01-01 00:00:00') || '|' || "
                            "original_mailbox || '|' || sender_type || '|' || content || '|' || date_utc "
                            "FROM mails WHERE id = '{}'",
                            id))
        .value_or("<gone>");
  }
  // This must follow the field order of row() and the values SetUp stores: inbox, unread 1, stamp
  // unchanged 0, then the columns left alone.
  std::string untouched(const std::string& id) {
    return fmt::format("inbox|1|0|spam|human|content of {}|2024-03-05 10:00:00", id);
  }
  tools::ToolResult<std::uint32_t> remove(const Ids& ids) {
    auto conn = db_->get_connection();
    return tools::delete_emails(conn.get(), ids);
  }
  bool fts_finds(const std::string& word) {
    return cell(fmt::format("SELECT COUNT(*) FROM mails_fts WHERE mails_fts MATCH 'id:{}'", word)) != "0";
  }
  // This is SQLite's full-text self-check, written as an insert into the column named after the
  // table; it stores no row and raises an error if the index is inconsistent.
  void fts_intact() { exec("INSERT INTO mails_fts(mails_fts) VALUES('integrity-check')"); }
};

TEST_F(Actions, ArchiveMovesAndMarksReadCountingMatchedIds) {
  auto r = call("archive_emails", {{"email_ids", {"a", "nope", "b", ""}}});
  ASSERT_TRUE(r.success) << r.error.value_or("");
  EXPECT_EQ(r.function_name, "archive_emails");
  EXPECT_EQ(r.result.dump(), R"({"archived_count":2})");
  for (const char* id : {"a", "b"})
    EXPECT_EQ(row(id), fmt::format("archive|0|1|spam|human|content of {}|2024-03-05 10:00:00", id));
  EXPECT_EQ(row("c"), untouched("c"));
  // Already archived, and twice in one list: each counts.
  r = call("archive_emails", {{"email_ids", {"a", "a"}}});
  EXPECT_EQ(r.result, (json{{"archived_count", 2}}));
}

TEST_F(Actions, MarkSetsOnlyTheReadState) {
  // The count adds matches per list entry: a gives 1, b gives 1 twice, zz gives 0, so 3.
  auto r = call("mark_emails_as_read", {{"email_ids", {"a", "b", "b", "zz"}}, {"read", true}});
  ASSERT_TRUE(r.success) << r.error.value_or("");
  EXPECT_EQ(r.result.dump(), R"({"updated_count":3})");
  EXPECT_EQ(row("a"), "inbox|0|1|spam|human|content of a|2024-03-05 10:00:00");
  EXPECT_EQ(row("c"), untouched("c"));
  r = call("mark_emails_as_read", {{"email_ids", {"a"}}, {"read", false}});
  EXPECT_EQ(r.result, (json{{"updated_count", 1}}));
  EXPECT_EQ(row("a"), "inbox|1|1|spam|human|content of a|2024-03-05 10:00:00");
}

TEST_F(Actions, AFailurePartWayKeepsEarlierChangesAndStops) {
  // The trigger lets the update of a through and aborts the one of b, so c shows whether the loop
  // stopped.
  exec("CREATE TRIGGER stop_b BEFORE UPDATE ON mails WHEN NEW.id = 'b' BEGIN SELECT RAISE(ABORT, 'locked for test'); END");
  for (const char* name : {"archive_emails", "mark_emails_as_read"}) {
    // The first tool leaves a archived and stamped; without this reset the second tool's change to
    // a could not be told from the first one's.
    exec("UPDATE mails SET mailbox_type = 'inbox', unread = 1, updated_at = '2000-01-01 00:00:00' WHERE id = 'a'");
    auto r = call(name, {{"email_ids", {"a", "b", "c"}}});
    EXPECT_FALSE(r.success) << name;
    EXPECT_TRUE(r.result.is_null()) << name;
    EXPECT_EQ(r.error, "DATABASE_ERROR: locked for test") << name;
    EXPECT_NE(row("a"), untouched("a")) << name;
    EXPECT_EQ(row("c"), untouched("c")) << name;
  }
}

TEST_F(Actions, DeleteRemovesRowIndexEntriesAndAttachments) {
  exec("INSERT INTO attachments (id, mail_id, filename, content_type, size, file_path) "
       "VALUES ('att1', 'a', 'f.pdf', 'application/pdf', 1, '/nowhere')");
  ASSERT_TRUE(fts_finds("a"));
  auto r = remove({"a", "a", "nope", ""});
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(*r, 1u);  // the second "a" finds no row
  EXPECT_EQ(row("a"), "<gone>");
  EXPECT_EQ(cell("SELECT COUNT(*) FROM attachments"), "0");
  EXPECT_FALSE(fts_finds("a"));
  EXPECT_TRUE(fts_finds("b"));
  fts_intact();
  EXPECT_EQ(cell("SELECT COUNT(*) FROM mails"), "2");
}

// The step of b's removal that fails: the row itself, or its index row (once a is gone).
struct DeleteFailure {
  const char* name;
  // The timing, table and condition placed between the trigger's name and its BEGIN. IndexRow's
  // condition holds only once a's row is deleted, so the abort falls in the removal after it.
  const char* trigger;
};

class DeleteFailures : public Actions, public ::testing::WithParamInterface<DeleteFailure> {};

INSTANTIATE_TEST_SUITE_P(
    Steps, DeleteFailures,
    ::testing::Values(DeleteFailure{"Row", "BEFORE DELETE ON mails WHEN OLD.id = 'b'"},
                      DeleteFailure{"IndexRow", "BEFORE INSERT ON mails_fts_lengths "
                                                "WHEN NOT EXISTS (SELECT 1 FROM mails WHERE id = 'a')"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_P(DeleteFailures, DeleteOfOneMailIsWholeOrNothing) {
  exec(fmt::format("CREATE TRIGGER stop_b {} BEGIN SELECT RAISE(ABORT, 'locked for test'); END", GetParam().trigger));
  auto r = remove({"a", "b", "c"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "DATABASE_ERROR: locked for test");
  EXPECT_EQ(row("a"), "<gone>");
  // b keeps its row and its index entries; c was not reached.
  EXPECT_EQ(row("b"), untouched("b"));
  EXPECT_TRUE(fts_finds("b"));
  EXPECT_EQ(row("c"), untouched("c"));
  // A rolled-back removal must leave the index consistent too, not just able to find b.
  fts_intact();
}

TEST_F(Actions, EmptyListsAreRefused) {
  auto conn = db_->get_connection();
  const Ids none;
  for (auto r : {tools::archive_emails(conn.get(), none), tools::mark_emails_as_read(conn.get(), none, true),
                 tools::delete_emails(conn.get(), none)}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "VALIDATION_ERROR: email_ids cannot be empty");
  }
}

}  // namespace
}  // namespace velmora::ai_assistant
