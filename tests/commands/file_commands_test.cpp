// Stored files, attachments of stored mails, local files and images, through dispatch.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fstream>
#include <functional>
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

// A file that cannot be opened reads as an empty string, so comparing with non-empty text also
// proves that the file is there.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The first attachment is base64 for the nine bytes "%PDF-1.4\n". The second carries a name that
// climbs two folders up, to show that a sender's file name does not decide where the file lands.
const char kTwoAttachments[] =
    "From: a@example.com\r\nTo: b@example.com\r\nSubject: files\r\nMIME-Version: 1.0\r\n"
    "Content-Type: multipart/mixed; boundary=\"XX\"\r\n\r\n"
    "--XX\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nSee attached.\r\n"
    "--XX\r\nContent-Type: application/pdf; name=\"raport.pdf\"\r\nContent-Disposition: attachment; "
    "filename=\"raport.pdf\"\r\nContent-Transfer-Encoding: base64\r\n\r\nJVBERi0xLjQK\r\n"
    "--XX\r\nContent-Type: text/plain; name=\"../../etc/passwd\"\r\nContent-Disposition: attachment; "
    "filename=\"../../etc/passwd\"\r\n\r\nroot:x:0:0\r\n"
    "--XX--\r\n";

// Runs each test as the user "files", whose database tests also open directly or name by its path.
// The base SetUp comes first because ok() needs the application it prepares.
class FileCommands : public CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    ok("set_current_user_id", {{"userId", "files"}});
  }
};

TEST_F(FileCommands, StoredFileUploadListContentDownloadDelete) {
  // The outer spaces are trimmed from the name, while the colon, slash and question mark stay in
  // the record; an empty type becomes the general binary one.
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
  // A listing describes the files without their bytes; those come from the separate content
  // command below.
  EXPECT_FALSE(list[0].contains("content"));

  auto content = ok("get_encrypted_file_content_from_db", {{"fileId", id}});
  EXPECT_EQ(content["content_base64"], "aGVsbG8=");
  EXPECT_EQ(content["record"]["id"], id);

  // Downloads never overwrite: the second one gets the time in front of the name.
  fs::path first = ok("download_encrypted_file_to_disk", {{"fileId", id}}).get<std::string>();
  fs::path second = ok("download_encrypted_file_to_disk", {{"fileId", id}}).get<std::string>();
  // Replacement happens at download: in "notes: a/b?.txt" the colon, the space, the slash and the
  // question mark each become an underscore, which gives "notes__a_b_.txt". The slash therefore
  // cannot start a subfolder.
  EXPECT_EQ(first, downloads_ / "notes__a_b_.txt");
  EXPECT_NE(first, second);
  EXPECT_EQ(second.parent_path(), downloads_);
  // The part in front depends on the clock, so the test fixes just the ending.
  EXPECT_TRUE(second.filename().string().ends_with("_notes__a_b_.txt"));
  EXPECT_EQ(read_all(first), "hello");
  EXPECT_EQ(read_all(second), "hello");
  struct stat st {};
  ASSERT_EQ(::stat(first.c_str(), &st), 0);
  // The mask keeps the nine permission bits: the owner may read and write, others get nothing.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Deleting an id that is already gone succeeds too, so a repeated request is no error.
  ok("delete_encrypted_file_from_db", {{"fileId", id}});
  ok("delete_encrypted_file_from_db", {{"fileId", id}});
  EXPECT_EQ(ok("get_encrypted_files_from_db"), json::array());
  EXPECT_EQ(err("get_encrypted_file_content_from_db", {{"fileId", id}}),
            "Błąd odczytu zaszyfrowanego pliku: Query returned no rows");
}

// Rejected uploads give exact messages, and the order of the checks shows when two things are
// wrong at once. "Zm9" lacks its fourth character; in "Zm 9v" the space is byte 32 at offset 2,
// counted from zero.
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
  // Empty content is a valid file of size 0. The type keeps its leading space, unlike the file
  // name, which is trimmed.
  auto empty = ok("save_encrypted_file_to_db", {{"fileName", "e"}, {"mimeType", " text/plain"}, {"contentBase64", ""}});
  EXPECT_EQ(empty["size"], 0);
  EXPECT_EQ(empty["mime_type"], " text/plain");
  EXPECT_EQ(ok("get_encrypted_file_content_from_db", {{"fileId", empty["id"]}})["content_base64"], "");
}

TEST_F(FileCommands, MailWithTwoAttachmentsSavedListedAndOpenedStaysInsideItsFolder) {
  ok("save_mail_to_db", {{"mail", mail_json("acct@example.com-inbox-7", "files", kTwoAttachments)}});
  auto rows = ok("get_attachments_for_mail_from_db", {{"mailId", "acct@example.com-inbox-7"}});
  ASSERT_EQ(rows.size(), 2u);
  // Resolving both sides removes ".." and links before the comparison, so a path that merely
  // starts with the folder's name but climbs out of it would not pass.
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
  // The bool adds 1 for each regular file. A duplicate written by the second save would make the
  // count 3 or more even if the rows looked right.
  for (const auto& entry : fs::directory_iterator(dir_ / "attachments")) files += entry.is_regular_file();
  EXPECT_EQ(files, 2u);

  // Outside the attachments folder nothing is shown.
  for (const std::string& path : {std::string("/etc/passwd"), (dir_ / "attachments/../velmora_files.db").string()})
    EXPECT_EQ(err("open_attachment", {{"filePath", path}}),
              "Błąd otwierania folderu: plik nie leży w katalogu załączników");
  // Neither path gets as far as the folder check above: both are answered with the message that no
  // parent folder can be found.
  EXPECT_EQ(err("open_attachment", {{"filePath", ""}}), "Nie można znaleźć katalogu nadrzędnego");
  EXPECT_EQ(err("open_attachment", {{"filePath", "/"}}), "Nie można znaleźć katalogu nadrzędnego");
  // A mail without content, or no mail at all: an empty list, nothing written.
  EXPECT_EQ(ok("get_attachments_for_mail_from_db", {{"mailId", "nope"}}), json::array());
}

// A later save with empty content, as when a mail is stored again without its body, must wipe
// neither the stored body nor the attachments taken from it.
TEST_F(FileCommands, MailSavedAgainWithEmptyContentKeepsItsAttachments) {
  ok("save_mail_to_db", {{"mail", mail_json("m1", "files", kTwoAttachments)}});
  ok("save_mail_to_db", {{"mail", mail_json("m1", "files", "")}});
  // Reads through a database handle of its own for the same user, so the checks see what was
  // stored and not what a command replied.
  auto db = DatabaseManager::open(app_->paths, std::string("files"));
  ASSERT_TRUE(db);
  EXPECT_EQ(db->get_attachments_for_mail("m1")->size(), 2u);
  EXPECT_EQ((*db->get_mail_by_id("m1"))->content, kTwoAttachments);  // stored content is kept
}

TEST_F(FileCommands, TextFilesOnlyGoWhereTheSaveDialogPointed) {
  fs::create_directories(downloads_);
  const fs::path chosen = downloads_ / "contacts.csv";
  // The folder exists and could be written to, so the refusal comes from the path not having been
  // recorded by a save dialog.
  EXPECT_TRUE(err("write_text_file_to_path", {{"path", chosen.string()}, {"content", "x"}})
                  .starts_with("Błąd zapisu pliku '" + chosen.string() + "': "));
  EXPECT_FALSE(fs::exists(chosen));
  shell::record_save_dialog_path(chosen);
  ok("write_text_file_to_path", {{"path", chosen.string()}, {"content", "a;b\n"}});
  // One recorded choice serves more than one write. The second text is shorter than the first, so
  // bytes left over from "a;b\n" would show in the comparison.
  ok("write_text_file_to_path", {{"path", chosen.string()}, {"content", "c"}});
  EXPECT_EQ(read_all(chosen), "c");
  // A recorded path does not make the command create missing folders: the write still fails, even
  // with empty content.
  const fs::path missing = downloads_ / "no-such-dir" / "x.txt";
  shell::record_save_dialog_path(missing);
  EXPECT_TRUE(err("write_text_file_to_path", {{"path", missing.string()}, {"content", ""}})
                  .starts_with("Błąd zapisu pliku '" + missing.string() + "': "));
}

// The chosen name is replaced after the dialog by something that is not a plain file: the write is refused
// and nothing outside the chosen name changes.
TEST_F(FileCommands, TextFileWriteRefusesWhatWasPlantedAtTheChosenPath) {
  fs::create_directories(downloads_);
  const fs::path elsewhere = downloads_ / "elsewhere.txt";
  struct Case {
    const char* what;
    // Puts the obstacle at the chosen path. It runs after the path is recorded, so the record
    // alone cannot let the write through.
    std::function<void(const fs::path&)> plant;
    const char* why;
  };
  // The two links differ in what a write that followed them would do: the first would overwrite
  // elsewhere.txt, the second would create made.txt. The loop checks for both effects after each
  // case.
  const Case cases[] = {
      {"link to an existing file",
       [&](const fs::path& p) {
         std::ofstream(elsewhere, std::ios::binary) << "keep me";
         fs::create_symlink(elsewhere, p);
       },
       "ścieżka jest dowiązaniem symbolicznym, plik nie został zapisany"},
      {"link to a missing file", [&](const fs::path& p) { fs::create_symlink(downloads_ / "made.txt", p); },
       "ścieżka jest dowiązaniem symbolicznym, plik nie został zapisany"},
      {"pipe with a reader",
       [&](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0) << std::strerror(errno); },
       "ścieżka nie wskazuje zwykłego pliku, plik nie został zapisany"},
      {"folder", [&](const fs::path& p) { fs::create_directory(p); }, "Is a directory"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets a name of its own, export1.csv to export4.csv, because what an earlier case
    // planted is still lying there.
    const fs::path chosen = downloads_ / ("export" + std::to_string(++n) + ".csv");
    shell::record_save_dialog_path(chosen);
    c.plant(chosen);
    // A reader keeps the pipe's open from failing for want of one, so the type check is what refuses it.
    int reader = fs::is_fifo(chosen) ? ::open(chosen.c_str(), O_RDONLY | O_NONBLOCK) : -1;
    EXPECT_EQ(err("write_text_file_to_path", {{"path", chosen.string()}, {"content", "a;b\n"}}),
              "Błąd zapisu pliku '" + chosen.string() + "': " + c.why);
    if (reader >= 0) ::close(reader);
    EXPECT_FALSE(fs::exists(downloads_ / "made.txt"));
    // The first case creates this file and nothing removes it, so its text is checked again after
    // each later case.
    if (fs::exists(elsewhere)) {
      EXPECT_EQ(read_all(elsewhere), "keep me");
    }
  }
  // A plain file at the chosen name is still replaced whole, and a new one is the user's alone.
  const fs::path fresh = downloads_ / "fresh.csv";
  shell::record_save_dialog_path(fresh);
  ok("write_text_file_to_path", {{"path", fresh.string()}, {"content", "x"}});
  EXPECT_EQ(read_all(fresh), "x");
  // Compares the full set of permission bits, so any access for the group or for others would fail
  // the test.
  EXPECT_EQ(fs::status(fresh).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

// Bad base64 gives an empty string instead of an error. An image constant damaged that way would
// still be noticed, since the command refuses empty files as no image.
std::string decoded(std::string_view base64) {
  auto bytes = base64_decode(base64);
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

// Small but real images of each kind the page may show.
const std::string kPng = decoded(
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==");
const std::string kGif = decoded("R0lGODlhAQABAIAAAP///wAAACH5BAEAAAAALAAAAAABAAEAAAICRAEAOw==");
// The explicit lengths matter in these constants: the bytes include zeros, and a string built from
// the bare literal would end at the first one.
const std::string kJpeg = std::string("\xff\xd8\xff\xe0\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00", 20) +
                          std::string("\xff\xd9", 2);
// The sizes inside agree with the data: 0x1a is 26, the 34 bytes less the first 8, and the chunk's
// 0x0d is 13 bytes, followed by one byte of padding.
const std::string kWebp = std::string(
    "RIFF\x1a\x00\x00\x00WEBPVP8L\x0d\x00\x00\x00\x2f\x00\x00\x00\x10\x07\x10\x11\x11\x88\x88\xfe\x07\x00", 34);
// 18 bytes of header start and 40 zeros make 58, which is the 0x3a given as the file size.
const std::string kBmp = std::string("BM\x3a\x00\x00\x00\x00\x00\x00\x00\x36\x00\x00\x00\x28\x00\x00\x00", 18) +
                         std::string(40, '\0');
// A byte order mark, an XML declaration, a comment and a doctype stand before the root element, so
// recognising an SVG takes more than looking at the first bytes. html.svg below is the
// counterpart: it contains an svg element, but its root is html.
const std::string kSvg =
    "\xef\xbb\xbf<?xml version=\"1.0\"?>\n<!-- logo -->\n<!DOCTYPE svg>\n"
    "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"1\" height=\"1\"/>\n";

// The temporary stream closes at the end of the statement, so the bytes are in the file before the
// next step uses it.
void write_file(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

// Walks read_image_as_base64 through its conditions: a supported extension, an existing file, a
// place the user picked, no symbolic link on the way, a regular file within the size limit, and
// bytes that are an image. Each refusal has its own message, so a case also shows which check
// answered.
TEST_F(FileCommands, ImagesAsDataUris) {
  // The user picked a signature file in pics/; its images lie beside it. elsewhere/ holds real images
  // too, but nothing there was picked.
  const fs::path pics = downloads_ / "pics", elsewhere = downloads_ / "elsewhere";
  fs::create_directories(pics);
  fs::create_directories(elsewhere);
  // The signature file itself is not created: recording its path is enough to open its folder to
  // the image command.
  shell::record_open_dialog_path(pics / "signature.html");
  write_file(pics / "photo.PNG", kPng);
  write_file(pics / "picture.jpg", kJpeg);
  write_file(pics / "anim.gif", kGif);
  write_file(pics / "icon.webp", kWebp);
  write_file(pics / "bitmap.bmp", kBmp);
  write_file(pics / "logo.svg", kSvg);
  // The name says PNG and the bytes say JPEG; the expected type below follows the bytes.
  write_file(pics / "jpeg-named.png", kJpeg);
  write_file(pics / "notes.png", "root:x:0:0:root:/root:/bin/bash\n");
  write_file(pics / "empty.gif", "");
  write_file(pics / "html.svg", "<html><svg></svg></html>");
  write_file(pics / "notes.txt", "x");
  write_file(pics / "noext", "x");
  write_file(elsewhere / "real.png", kPng);
  fs::create_directories(pics / "dir.png");
  fs::create_symlink("/etc/shadow", pics / "shadow.png");
  // The target is a real image, so the refusal can only be about the link and not about the
  // content.
  fs::create_symlink(elsewhere / "real.png", pics / "link.png");
  // Nothing writes to this pipe, so a plain blocking open for reading would hang the test instead
  // of failing it.
  ASSERT_EQ(::mkfifo((pics / "fifo.png").c_str(), 0600), 0);
  {
    // Larger than any image the preview holds (sparse: no 25 MiB written).
    write_file(pics / "big.png", kPng);
    // 25 << 20 is 26214400 bytes, and the extra one puts the file just over the limit. It still
    // starts as a valid PNG, so the content check would not be what refuses it.
    fs::resize_file(pics / "big.png", (25u << 20) + 1);
  }
  // A folder reached through a link, with a picked file in it.
  fs::create_directory_symlink(elsewhere, downloads_ / "via");
  // Recording a file under the linked folder makes that folder a picked one. Without this the case
  // would end at the "not picked" message and the link check would go untested.
  shell::record_open_dialog_path(downloads_ / "via" / "signature.html");
  // And a picked file whose own path has a link higher up.
  fs::create_directory_symlink(downloads_, downloads_.parent_path() / "downloads-link");
  shell::record_open_dialog_path(downloads_.parent_path() / "downloads-link" / "pics" / "signature.html");

  const std::string read_error = "Błąd wczytywania pliku: ";
  const std::string link = read_error + "ścieżka prowadzi przez dowiązanie symboliczne";
  const std::string not_regular = read_error + "to nie jest zwykły plik";
  const std::string not_image = read_error + "zawartość pliku nie jest obrazem";
  const std::string not_picked = read_error + "plik nie został wybrany w oknie wyboru pliku";
  struct Case {
    std::string path;
    std::string uri_or_error;  // "data:..." on success
  };
  // Two cases contain "..": pics/../pics leads back into the picked folder and is accepted, while
  // pics/../elsewhere leads out of it and is refused. The last three stop early: notes.txt lies
  // beside the picked file but has an unsupported extension, noext has none, so the message ends
  // after the colon, and gone.jpg has a good extension but does not exist.
  const Case cases[] = {
      {(pics / "photo.PNG").string(), "data:image/png;base64," + base64_encode(kPng)},
      {(pics / "picture.jpg").string(), "data:image/jpeg;base64," + base64_encode(kJpeg)},
      {(pics / "anim.gif").string(), "data:image/gif;base64," + base64_encode(kGif)},
      {(pics / "icon.webp").string(), "data:image/webp;base64," + base64_encode(kWebp)},
      {(pics / "bitmap.bmp").string(), "data:image/bmp;base64," + base64_encode(kBmp)},
      {(pics / "logo.svg").string(), "data:image/svg+xml;base64," + base64_encode(kSvg)},
      {(pics / "jpeg-named.png").string(), "data:image/jpeg;base64," + base64_encode(kJpeg)},  // as its bytes are
      {(pics / ".." / "pics" / "photo.PNG").string(), "data:image/png;base64," + base64_encode(kPng)},
      // Named like an image, but something else.
      {(pics / "notes.png").string(), not_image},
      {(pics / "empty.gif").string(), not_image},
      {(pics / "html.svg").string(), not_image},
      {(pics / "shadow.png").string(), link},
      {(pics / "link.png").string(), link},
      {(downloads_ / "via" / "real.png").string(), link},
      {(downloads_.parent_path() / "downloads-link" / "pics" / "photo.PNG").string(), link},
      {(pics / "fifo.png").string(), not_regular},
      {(pics / "big.png").string(), read_error + "plik jest większy niż 25 MiB"},
      {(pics / "dir.png").string(), read_error + std::strerror(EISDIR)},
      // Not picked, nor beside a picked file.
      {(elsewhere / "real.png").string(), not_picked},
      {(pics / ".." / "elsewhere" / "real.png").string(), not_picked},
      // The checks that come first, whatever was picked.
      {(pics / "notes.txt").string(), "Nieobsługiwany format obrazu: txt"},
      {(pics / "noext").string(), "Nieobsługiwany format obrazu: "},
      {(pics / "gone.jpg").string(), "Plik nie istnieje: " + (pics / "gone.jpg").string()},
  };
  for (const auto& c : cases) {
    // The expected text itself tells success from failure: the error messages here do not start
    // with "data:".
    if (c.uri_or_error.starts_with("data:"))
      EXPECT_EQ(ok("read_image_as_base64", {{"filePath", c.path}}), c.uri_or_error) << c.path;
    else
      EXPECT_EQ(err("read_image_as_base64", {{"filePath", c.path}}), c.uri_or_error) << c.path;
  }

  // A relative path is never one the user picked (the working directory holds the image here).
  const auto cwd = fs::current_path();
  // From inside pics the bare name leads to an existing image, so the refusal is about the path
  // being relative and not about a missing file.
  fs::current_path(pics);
  const std::string relative = err("read_image_as_base64", {{"filePath", "photo.PNG"}});
  // The working directory belongs to the whole process, so it is put back before the result is
  // checked and before other tests run.
  fs::current_path(cwd);
  EXPECT_EQ(relative, not_picked);

  // The file the user picked is readable wherever it lies.
  const fs::path single = downloads_ / "single";
  fs::create_directories(single);
  write_file(single / "chosen.gif", kGif);
  // Here the image itself is the recorded path, not a neighbour of one as in the cases above.
  shell::record_open_dialog_path(single / "chosen.gif");
  EXPECT_EQ(ok("read_image_as_base64", {{"filePath", (single / "chosen.gif").string()}}),
            "data:image/gif;base64," + base64_encode(kGif));

  // A device node named like an image (only root may make one here).
  if (::geteuid() == 0) {
    // The device has an image's name and lies in the picked folder, so the check of the file's
    // type has to refuse it. Without root the step is skipped, since mknod would fail.
    ASSERT_EQ(::mknod((pics / "zero.png").c_str(), S_IFCHR | 0600, makedev(1, 5)), 0);
    EXPECT_EQ(err("read_image_as_base64", {{"filePath", (pics / "zero.png").string()}}), not_regular);
  }
}

// Each line end in plain text turns into a <br>, the last one included. A null argument is refused
// with a message that names both the parameter and the command.
TEST_F(FileCommands, MimeUtilities) {
  EXPECT_EQ(ok("extract_readable_content_from_mime",
               {{"mimeContent", "Content-Type: text/plain\r\n\r\nline one\r\nline two\r\n"}}),
            "line one<br>line two<br>");
  EXPECT_EQ(err("extract_readable_content_from_mime", {{"mimeContent", nullptr}}),
            "invalid args `mimeContent` for command `extract_readable_content_from_mime`: invalid type: null, "
            "expected a string");
  // Text without any MIME structure gives an empty list, not an error.
  EXPECT_EQ(ok("extract_images_from_mime_command", {{"mimeContent", "not mime at all"}}), json::array());
  // Looks for the name alone, so the wording of the greeting can change without breaking the test.
  EXPECT_NE(ok("greet", {{"name", "Ola"}}).get<std::string>().find("Ola"), std::string::npos);
}

}  // namespace
}  // namespace velmora::testing
