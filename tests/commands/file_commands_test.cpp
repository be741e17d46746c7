// Stored files, attachments of stored mails, local files and images, through dispatch.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>

#include "common/base64.h"
#include "support/command_fixture.h"
#include "support/records_json.h"
#include "database/database.h"
#include "platform/shell_save_paths.h"

namespace velmora::testing {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

const char kTwoAttachments[] =
    "From: a@example.com\r\nTo: b@example.com\r\nSubject: files\r\nMIME-Version: 1.0\r\n"
    "Content-Type: multipart/mixed; boundary=\"XX\"\r\n\r\n"
    "--XX\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nSee attached.\r\n"
    "--XX\r\nContent-Type: application/pdf; name=\"raport.pdf\"\r\nContent-Disposition: attachment; "
    "filename=\"raport.pdf\"\r\nContent-Transfer-Encoding: base64\r\n\r\nJVBERi0xLjQK\r\n"
    "--XX\r\nContent-Type: text/plain; name=\"../../etc/passwd\"\r\nContent-Disposition: attachment; "
    "filename=\"../../etc/passwd\"\r\n\r\nroot:x:0:0\r\n"
    "--XX--\r\n";

class FileCommands : public CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    ok("set_current_user_id", {{"userId", "files"}});
  }
};

TEST_F(FileCommands, StoredFileUploadListContentDownloadDelete) {
  auto rec = ok("save_encrypted_file_to_db",
                {{"fileName", "  notes: a/b?.txt "}, {"mimeType", ""}, {"contentBase64", base64_encode("hello")}});
  EXPECT_EQ(rec["file_name"], "notes: a/b?.txt");
  EXPECT_EQ(rec["mime_type"], "application/octet-stream");
  EXPECT_EQ(rec["size"], 5);
  EXPECT_EQ(rec["created_at"], rec["updated_at"]);
  EXPECT_TRUE(rec["id"].get<std::string>().starts_with("encf_"));
  const std::string id = rec["id"];

  auto list = ok("get_encrypted_files_from_db");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_FALSE(list[0].contains("content"));

  auto content = ok("get_encrypted_file_content_from_db", {{"fileId", id}});
  EXPECT_EQ(content["content_base64"], "aGVsbG8=");
  EXPECT_EQ(content["record"]["id"], id);

  // Downloads never overwrite: the second one gets the time in front of the name.
  fs::path first = ok("download_encrypted_file_to_disk", {{"fileId", id}}).get<std::string>();
  fs::path second = ok("download_encrypted_file_to_disk", {{"fileId", id}}).get<std::string>();
  EXPECT_EQ(first, downloads_ / "notes__a_b_.txt");
  EXPECT_NE(first, second);
  EXPECT_EQ(second.parent_path(), downloads_);
  EXPECT_TRUE(second.filename().string().ends_with("_notes__a_b_.txt"));
  EXPECT_EQ(read_all(first), "hello");
  EXPECT_EQ(read_all(second), "hello");
  struct stat st {};
  ASSERT_EQ(::stat(first.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ok("delete_encrypted_file_from_db", {{"fileId", id}});
  ok("delete_encrypted_file_from_db", {{"fileId", id}});
  EXPECT_EQ(ok("get_encrypted_files_from_db"), json::array());
  EXPECT_EQ(err("get_encrypted_file_content_from_db", {{"fileId", id}}),
            "Błąd odczytu zaszyfrowanego pliku: Query returned no rows");
}

TEST_F(FileCommands, UploadFaults) {
  struct Case {
    std::string name, b64, error;
  } cases[] = {
      {"a.txt", "Zm9", "Błąd dekodowania base64 pliku: Invalid padding"},
      {"a.txt", "Zm 9v", "Błąd dekodowania base64 pliku: Invalid byte 32, offset 2."},
      {"   ", "Zm9", "Błąd dekodowania base64 pliku: Invalid padding"},  // decoding is checked first
      {"   ", "Zm9v", "Nazwa pliku nie może być pusta"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(err("save_encrypted_file_to_db", {{"fileName", c.name}, {"mimeType", "x"}, {"contentBase64", c.b64}}),
              c.error);
  auto empty = ok("save_encrypted_file_to_db", {{"fileName", "e"}, {"mimeType", " text/plain"}, {"contentBase64", ""}});
  EXPECT_EQ(empty["size"], 0);
  EXPECT_EQ(empty["mime_type"], " text/plain");
  EXPECT_EQ(ok("get_encrypted_file_content_from_db", {{"fileId", empty["id"]}})["content_base64"], "");
}

TEST_F(FileCommands, MailWithTwoAttachmentsSavedListedAndOpenedStaysInsideItsFolder) {
  ok("save_mail_to_db", {{"mail", mail_json("acct@example.com-inbox-7", "files", kTwoAttachments)}});
  auto rows = ok("get_attachments_for_mail_from_db", {{"mailId", "acct@example.com-inbox-7"}});
  ASSERT_EQ(rows.size(), 2u);
  const fs::path folder = fs::weakly_canonical(dir_ / "attachments");
  for (const auto& row : rows) {
    fs::path p = row["file_path"].get<std::string>();
    EXPECT_EQ(fs::weakly_canonical(p).parent_path(), folder) << p;
    EXPECT_TRUE(fs::exists(p)) << p;
  }
  EXPECT_EQ(rows[0]["filename"], "raport.pdf");
  EXPECT_EQ(read_all(rows[0]["file_path"].get<std::string>()), "%PDF-1.4\n");
  // Listing again, or saving the mail again, writes nothing: the same rows and files come back.
  auto again = ok("get_attachments_for_mail_from_db", {{"mailId", "acct@example.com-inbox-7"}});
  EXPECT_EQ(again, rows);
  ok("save_mail_to_db", {{"mail", mail_json("acct@example.com-inbox-7", "files", kTwoAttachments)}});
  EXPECT_EQ(ok("get_attachments_for_mail_from_db", {{"mailId", "acct@example.com-inbox-7"}}), rows);
  std::size_t files = 0;
  for (const auto& entry : fs::directory_iterator(dir_ / "attachments")) files += entry.is_regular_file();
  EXPECT_EQ(files, 2u);

  // Outside the attachments folder nothing is shown.
  for (const std::string& path : {std::string("/etc/passwd"), (dir_ / "attachments/../velmora_files.db").string()})
    EXPECT_EQ(err("open_attachment", {{"filePath", path}}),
              "Błąd otwierania folderu: plik nie leży w katalogu załączników");
  EXPECT_EQ(err("open_attachment", {{"filePath", ""}}), "Nie można znaleźć katalogu nadrzędnego");
  EXPECT_EQ(err("open_attachment", {{"filePath", "/"}}), "Nie można znaleźć katalogu nadrzędnego");
  // A mail without content, or no mail at all: an empty list, nothing written.
  EXPECT_EQ(ok("get_attachments_for_mail_from_db", {{"mailId", "nope"}}), json::array());
}

TEST_F(FileCommands, MailSavedAgainWithEmptyContentKeepsItsAttachments) {
  ok("save_mail_to_db", {{"mail", mail_json("m1", "files", kTwoAttachments)}});
  ok("save_mail_to_db", {{"mail", mail_json("m1", "files", "")}});
  auto db = DatabaseManager::open(app_->paths, std::string("files"));
  ASSERT_TRUE(db);
  EXPECT_EQ(db->get_attachments_for_mail("m1")->size(), 2u);
  EXPECT_EQ((*db->get_mail_by_id("m1"))->content, kTwoAttachments);  // stored content is kept
}

TEST_F(FileCommands, TextFilesOnlyGoWhereTheSaveDialogPointed) {
  fs::create_directories(downloads_);
  const fs::path chosen = downloads_ / "contacts.csv";
  EXPECT_TRUE(err("write_text_file_to_path", {{"path", chosen.string()}, {"content", "x"}})
                  .starts_with("Błąd zapisu pliku '" + chosen.string() + "': "));
  EXPECT_FALSE(fs::exists(chosen));
  shell::record_save_dialog_path(chosen);
  ok("write_text_file_to_path", {{"path", chosen.string()}, {"content", "a;b\n"}});
  ok("write_text_file_to_path", {{"path", chosen.string()}, {"content", "c"}});
  EXPECT_EQ(read_all(chosen), "c");
  const fs::path missing = downloads_ / "no-such-dir" / "x.txt";
  shell::record_save_dialog_path(missing);
  EXPECT_TRUE(err("write_text_file_to_path", {{"path", missing.string()}, {"content", ""}})
                  .starts_with("Błąd zapisu pliku '" + missing.string() + "': "));
}

TEST_F(FileCommands, ImagesAsDataUris) {
  fs::create_directories(downloads_);
  std::ofstream(downloads_ / "photo.PNG", std::ios::binary) << std::string("\x89PNG", 4);
  std::ofstream(downloads_ / "notes.txt") << "x";
  std::ofstream(downloads_ / "noext") << "x";
  fs::create_directories(downloads_ / "dir.png");
  EXPECT_EQ(ok("read_image_as_base64", {{"filePath", (downloads_ / "photo.PNG").string()}}),
            "data:image/png;base64,iVBORw==");
  EXPECT_EQ(err("read_image_as_base64", {{"filePath", (downloads_ / "notes.txt").string()}}),
            "Nieobsługiwany format obrazu: txt");
  EXPECT_EQ(err("read_image_as_base64", {{"filePath", (downloads_ / "noext").string()}}),
            "Nieobsługiwany format obrazu: ");
  EXPECT_EQ(err("read_image_as_base64", {{"filePath", (downloads_ / "gone.jpg").string()}}),
            "Plik nie istnieje: " + (downloads_ / "gone.jpg").string());
  EXPECT_TRUE(err("read_image_as_base64", {{"filePath", (downloads_ / "dir.png").string()}})
                  .starts_with("Błąd wczytywania pliku: "));
}

TEST_F(FileCommands, MimeUtilities) {
  EXPECT_EQ(ok("extract_readable_content_from_mime",
               {{"mimeContent", "Content-Type: text/plain\r\n\r\nline one\r\nline two\r\n"}}),
            "line one<br>line two<br>");
  EXPECT_EQ(err("extract_readable_content_from_mime", {{"mimeContent", nullptr}}),
            "invalid args `mimeContent` for command `extract_readable_content_from_mime`: invalid type: null, "
            "expected a string");
  EXPECT_EQ(ok("extract_images_from_mime_command", {{"mimeContent", "not mime at all"}}), json::array());
  EXPECT_NE(ok("greet", {{"name", "Ola"}}).get<std::string>().find("Ola"), std::string::npos);
}

}  // namespace
}  // namespace velmora::testing
