// Attachment rows (insert-only, ordered by their maker's time, gone with their mail) and stored files
// (bytes inside the database, newest first, absence of content as an error).
#include <gtest/gtest.h>

#include "database/database.h"
#include "database/support/temp_store.h"

namespace velmora {
namespace {

using testing::exec_sql;
using testing::query_column;
using testing::sample_mail;
using testing::TempStore;

// Here created_at comes from the caller and is stored as given, so tests choose the sort order
// through it without touching the table by SQL.
AttachmentRecord attachment(std::string id, std::string mail_id, std::string created_at) {
  return AttachmentRecord{std::move(id), std::move(mail_id), "raport.pdf", "application/pdf", 1234,
                          "/tmp/attachments/raport.pdf", std::move(created_at)};
}

class AttachmentsFiles : public ::testing::Test {
 protected:
  // Attachment rows need an existing mail. Two are saved so that tests can see whether reading or
  // deleting for one leaves the other's rows alone.
  void SetUp() override {
    ASSERT_TRUE(store.ok()) << store.open_error();
    ASSERT_TRUE(db().save_mail(sample_mail("m1")));
    ASSERT_TRUE(db().save_mail(sample_mail("m2")));
  }
  DatabaseManager& db() { return store.db(); }
  std::vector<std::string> column(const std::string& sql) {
    auto r = query_column(db(), sql);
    EXPECT_TRUE(r) << r.error();
    return r ? *r : std::vector<std::string>{};
  }
  // Returns ids in listing order, so comparisons cover the sorting too. An unknown mail gives an
  // empty list, not an error.
  std::vector<std::string> attachment_ids(const std::string& mail_id) {
    auto list = db().get_attachments_for_mail(mail_id);
    EXPECT_TRUE(list) << list.error();
    std::vector<std::string> ids;
    if (list)
      for (const auto& a : *list) ids.push_back(a.id);
    return ids;
  }
  TempStore store;
};

TEST_F(AttachmentsFiles, AttachmentReadsBackWithEveryField) {
  auto a = attachment("att_1", "m1", "2024-03-01T10:00:00Z");
  // Five billion is above 4,294,967,295, the largest unsigned 32-bit value, so a size narrowed to
  // 32 bits would come back different.
  a.size = 5'000'000'000ULL;
  ASSERT_TRUE(db().save_attachment(a));
  auto list = db().get_attachments_for_mail("m1");
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ(list->front(), a);  // created_at is the maker's
}

TEST_F(AttachmentsFiles, SavingAnExistingIdKeepsTheFirstRow) {
  ASSERT_TRUE(db().save_attachment(attachment("att_1", "m1", "2024-03-01T10:00:00Z")));
  // An identical second save succeeds and changes nothing.
  ASSERT_TRUE(db().save_attachment(attachment("att_1", "m1", "2024-03-01T10:00:00Z")));
  auto other = attachment("att_1", "m1", "2024-03-02T10:00:00Z");
  other.filename = "inny.txt";
  // Even with another filename and time the save reports success, yet the first row stays. A
  // caller cannot use it to change an attachment. Stored files behave the other way and are
  // replaced.
  ASSERT_TRUE(db().save_attachment(other));
  auto list = db().get_attachments_for_mail("m1");
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ(list->front().filename, "raport.pdf");
}

TEST_F(AttachmentsFiles, AttachmentOfAnUnknownMailIsRefused) {
  auto r = db().save_attachment(attachment("att_1", "no-such-mail", "2024-03-01T10:00:00Z"));
  ASSERT_FALSE(r);
  // Tolerating a repeated id must not turn into swallowing other failures: a missing mail is still
  // reported.
  EXPECT_EQ(r.error(), "Błąd zapisywania załącznika: FOREIGN KEY constraint failed");
  EXPECT_EQ(column("SELECT COUNT(*) FROM attachments"), std::vector<std::string>{"0"});
}

TEST_F(AttachmentsFiles, SizeBeyondTheColumnIsRefused) {
  auto a = attachment("att_1", "m1", "2024-03-01T10:00:00Z");
  // SQLite integers are signed and end at 2^63 - 1, while this value is 2^64 - 1. A plain cast
  // would store it as -1, so the save has to refuse it.
  a.size = UINT64_MAX;
  auto r = db().save_attachment(a);
  ASSERT_FALSE(r);
  // rfind with position 0 tests for a prefix. The wording after it is left open.
  EXPECT_EQ(r.error().rfind("Błąd zapisywania załącznika: ", 0), 0u) << r.error();
  EXPECT_EQ(column("SELECT COUNT(*) FROM attachments"), std::vector<std::string>{"0"});
}

TEST_F(AttachmentsFiles, AttachmentsComeInTheOrderTheyWereMade) {
  // Rows go in as late, early, middle, so neither insertion order nor its reverse matches the
  // expected order. The row of m2 has the earliest time and would come first if the listing
  // ignored the mail.
  ASSERT_TRUE(db().save_attachment(attachment("late", "m1", "2024-03-01T12:00:00Z")));
  ASSERT_TRUE(db().save_attachment(attachment("early", "m1", "2024-03-01T10:00:00Z")));
  ASSERT_TRUE(db().save_attachment(attachment("middle", "m1", "2024-03-01T11:00:00Z")));
  ASSERT_TRUE(db().save_attachment(attachment("other-mail", "m2", "2024-03-01T09:00:00Z")));
  EXPECT_EQ(attachment_ids("m1"), (std::vector<std::string>{"early", "middle", "late"}));
  EXPECT_EQ(attachment_ids("m2"), std::vector<std::string>{"other-mail"});
  EXPECT_TRUE(attachment_ids("no-such-mail").empty());
}

TEST_F(AttachmentsFiles, DeletingRowsOfAMailAndDeletingTheMail) {
  ASSERT_TRUE(db().save_attachment(attachment("a1", "m1", "2024-03-01T10:00:00Z")));
  ASSERT_TRUE(db().save_attachment(attachment("a2", "m1", "2024-03-01T11:00:00Z")));
  ASSERT_TRUE(db().save_attachment(attachment("b1", "m2", "2024-03-01T10:00:00Z")));
  ASSERT_TRUE(db().delete_attachments_for_mail("m1"));
  ASSERT_TRUE(db().delete_attachments_for_mail("m1"));  // none left: still fine
  EXPECT_TRUE(attachment_ids("m1").empty());
  ASSERT_TRUE(db().delete_mail("m2"));  // the cascade takes its rows
  // Zero rows in the whole table needs both paths to have worked: the explicit deletion for a1 and
  // a2, the cascade for b1.
  EXPECT_EQ(column("SELECT COUNT(*) FROM attachments"), std::vector<std::string>{"0"});
}

TEST_F(AttachmentsFiles, AttachmentListingErrorText) {
  ASSERT_TRUE(db().save_attachment(attachment("a1", "m1", "2024-03-01T10:00:00Z")));
  // Text that is no number stays text in the column, and one such value turns the listing into an
  // error.
  ASSERT_TRUE(exec_sql(db(), "UPDATE attachments SET size = 'duzo'"));
  auto list = db().get_attachments_for_mail("m1");
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error(), "Błąd parsowania załącznika: Invalid column type at index 4, name: size");
}

TEST_F(AttachmentsFiles, StoredFileBytesRoundTrip) {
  // Zero bytes at the start and in the middle would cut the content short if it were handled as a
  // C string, and 0xFF is not valid UTF-8.
  std::vector<std::uint8_t> bytes = {0, 1, 2, 0xFF, 0, 'a'};
  ASSERT_TRUE(db().save_encrypted_file("encf_1", "dane.bin", "application/octet-stream", 6, bytes));
  auto got = db().get_encrypted_file_content("encf_1");
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->content, bytes);
  EXPECT_EQ(got->record.id, "encf_1");
  EXPECT_EQ(got->record.file_name, "dane.bin");
  EXPECT_EQ(got->record.mime_type, "application/octet-stream");
  EXPECT_EQ(got->record.size, 6u);
  // Nineteen characters is the length of "YYYY-MM-DD HH:MM:SS": ten for the date, one space, eight
  // for the time.
  EXPECT_EQ(got->record.created_at.size(), 19u) << got->record.created_at;
  EXPECT_EQ(got->record.updated_at.size(), 19u) << got->record.updated_at;
}

TEST_F(AttachmentsFiles, EmptyStoredFileIsAZeroLengthBlob) {
  ASSERT_TRUE(db().save_encrypted_file("encf_0", "pusty.txt", "text/plain", 0, {}));
  auto got = db().get_encrypted_file_content("encf_0");
  ASSERT_TRUE(got) << got.error();
  EXPECT_TRUE(got->content.empty());
  EXPECT_EQ(got->record.size, 0u);
  // Tells an empty blob from NULL. For NULL the length, and with it the whole concatenation, would
  // be NULL instead of "blob0". The difference is easy to lose, as an empty vector may have a null
  // data pointer and SQLite binds a null pointer as NULL.
  EXPECT_EQ(column("SELECT typeof(content) || length(content) FROM encrypted_files"),
            std::vector<std::string>{"blob0"});
}

TEST_F(AttachmentsFiles, MissingStoredFileIsAnError) {
  auto got = db().get_encrypted_file_content("encf_none");
  ASSERT_FALSE(got);
  // A missing id is reported as an error, so callers do not get an empty file in its place.
  // Compare the empty file above, which is a success.
  EXPECT_EQ(got.error(), "Błąd odczytu zaszyfrowanego pliku: Query returned no rows");
}

TEST_F(AttachmentsFiles, StoredFileContentThatIsNotABlobIsAnError) {
  ASSERT_TRUE(db().save_encrypted_file("encf_1", "a.txt", "text/plain", 1, {'a'}));
  // The byte is the same, but its storage class is now text, and the reader checks the class
  // instead of converting.
  ASSERT_TRUE(exec_sql(db(), "UPDATE encrypted_files SET content = 'a'"));
  auto got = db().get_encrypted_file_content("encf_1");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "Błąd odczytu zaszyfrowanego pliku: Invalid column type at index 6, name: content");
}

TEST_F(AttachmentsFiles, StoredFilesAreListedNewestFirstWithoutBytes) {
  ASSERT_TRUE(db().save_encrypted_file("old", "a", "text/plain", 1, {'a'}));
  ASSERT_TRUE(db().save_encrypted_file("new", "b", "text/plain", 1, {'b'}));
  // The size is stored as the caller states it and is not compared with the single byte of
  // content. Three billion also exceeds the signed 32-bit maximum of 2,147,483,647.
  ASSERT_TRUE(db().save_encrypted_file("mid", "c", "text/plain", 3'000'000'000LL, {'c'}));
  // Ordered by the time the text means, not by the text: the RFC 3339 form sorts differently as text.
  ASSERT_TRUE(exec_sql(db(),
                       "UPDATE encrypted_files SET created_at = CASE id WHEN 'old' THEN '2024-01-01 09:00:00' "
                       "WHEN 'mid' THEN '2024-01-01T10:00:00Z' ELSE '2024-01-01 11:00:00' END"));
  auto list = db().get_encrypted_files();
  ASSERT_TRUE(list) << list.error();
  std::vector<std::string> ids;
  for (const auto& f : *list) ids.push_back(f.id);
  // By time the files are at 11:00, 10:00 and 09:00. Sorted as text, "mid" would come first,
  // because its 'T' (0x54) is greater than the space (0x20) at the same position in the others.
  EXPECT_EQ(ids, (std::vector<std::string>{"new", "mid", "old"}));
  EXPECT_EQ(list->at(1).size, 3'000'000'000ULL);

  ASSERT_TRUE(db().delete_encrypted_file("mid"));
  // Repeating the deletion succeeds and removes nothing more, as the count of two below confirms.
  ASSERT_TRUE(db().delete_encrypted_file("mid"));
  list = db().get_encrypted_files();
  ASSERT_TRUE(list) << list.error();
  EXPECT_EQ(list->size(), 2u);
}

TEST_F(AttachmentsFiles, SavingAStoredFileUnderItsIdReplacesIt) {
  ASSERT_TRUE(db().save_encrypted_file("encf_1", "a", "text/plain", 1, {'a'}));
  ASSERT_TRUE(db().save_encrypted_file("encf_1", "b", "text/html", 2, {'b', 'c'}));
  auto got = db().get_encrypted_file_content("encf_1");
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->record.file_name, "b");
  // Name and bytes both come from the second save, and the count of one shows that the first row
  // did not stay beside it.
  EXPECT_EQ(got->content, (std::vector<std::uint8_t>{'b', 'c'}));
  EXPECT_EQ(column("SELECT COUNT(*) FROM encrypted_files"), std::vector<std::string>{"1"});
}

TEST_F(AttachmentsFiles, NegativeSizeIsRefused) {
  // The size parameter is signed, so a negative value can reach the call; it is turned down before
  // a row is stored.
  auto r = db().save_encrypted_file("encf_1", "a", "text/plain", -1, {'a'});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("Błąd zapisu zaszyfrowanego pliku: ", 0), 0u) << r.error();
  auto list = db().get_encrypted_files();
  ASSERT_TRUE(list) << list.error();
  EXPECT_TRUE(list->empty());
}

TEST_F(AttachmentsFiles, StoredFileListingErrorText) {
  ASSERT_TRUE(db().save_encrypted_file("encf_1", "a", "text/plain", 1, {'a'}));
  // Saving refuses a negative size, so SQL has to plant it. SQLite holds -5 without trouble, but
  // the record's size is unsigned, and reading reports the value and its column instead of
  // wrapping it to a huge number.
  ASSERT_TRUE(exec_sql(db(), "UPDATE encrypted_files SET size = -5"));
  auto list = db().get_encrypted_files();
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error(), "Błąd parsowania encrypted_file: Integer -5 out of range at index 3");
}

TEST_F(AttachmentsFiles, StoredFileWriteErrorTexts) {
  ASSERT_TRUE(exec_sql(db(),
                       "CREATE TRIGGER r1 BEFORE INSERT ON encrypted_files BEGIN SELECT RAISE(ABORT, 'nie'); END;"
                       "CREATE TRIGGER r2 BEFORE DELETE ON attachments BEGIN SELECT RAISE(ABORT, 'nie'); END;"));
  auto save = db().save_encrypted_file("encf_1", "a", "text/plain", 1, {'a'});
  ASSERT_FALSE(save);
  EXPECT_EQ(save.error(), "Błąd zapisu zaszyfrowanego pliku: nie");
  // Neither trigger watches inserts into attachments, so this row can still be saved. It has to
  // exist, because r2 fires per deleted row and an empty deletion would succeed.
  ASSERT_TRUE(db().save_attachment(attachment("a1", "m1", "2024-03-01T10:00:00Z")));
  auto del = db().delete_attachments_for_mail("m1");
  ASSERT_FALSE(del);
  EXPECT_EQ(del.error(), "Błąd usuwania załączników: nie");
}

}  // namespace
}  // namespace velmora
