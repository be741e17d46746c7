// The files of a mail's attachments in the attachments folder, and the whole road of a mail's attachments as
// the mail code drives it: parse, write files, store rows, list.
#include "mail/attachment_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <set>

#include "database/database.h"
#include "parsermime/support/mime_test_util.h"
#include "platform/folders.h"

namespace velmora {
namespace {

using testing_mime::fixture;
using testing_mime::TempDir;

// Turns an attachment's bytes into a string, so that they can be compared with what read_file
// gives back.
std::string text_of(const std::vector<std::uint8_t>& data) { return std::string(data.begin(), data.end()); }

// Takes one mail through the whole chain: its attachments are parsed, each is written to disk and
// stored as a row, and the listing must give the same records back.
TEST(AttachmentRows, StoredAndListedOldestFirst) {
  TempDir tmp;
  AppHandle app;
  // The override puts the store and the attachments folder under the temporary directory, so the
  // test leaves the real configuration alone.
  app.config_dir_override = tmp.path() / "config";
  const std::string user = "ola@example.com";
  auto db = DatabaseManager::open(app, user);
  ASSERT_TRUE(db) << db.error();
  MailRecord mail;
  mail.id = "mail-1";
  mail.subject = "Raport";
  mail.content = fixture("mixed.eml");
  mail.mailbox_type = "inbox";
  mail.account_email = user;
  ASSERT_TRUE(db->save_mail(mail));

  auto found = parse_attachments_from_mime(mail.content);
  ASSERT_EQ(found.size(), 3u);
  std::vector<AttachmentRecord> written;
  for (const auto& a : found) {
    auto rec = save_attachment_to_disk(app, mail.id, a);
    ASSERT_TRUE(rec) << rec.error();
    // The call above is given neither a user nor a store, so its record must be saved here for the
    // listing to find it.
    ASSERT_TRUE(db->save_attachment(*rec));
    written.push_back(*rec);
  }
  auto listed = get_attachments_for_mail(app, user, mail.id);
  ASSERT_TRUE(listed) << listed.error();
  // Whole records are compared in the order they were written, so a field changed on its way
  // through the store fails here just as a wrong order does.
  EXPECT_EQ(*listed, written);
  // A mail id without rows is no failure: the result holds an empty list.
  auto none = get_attachments_for_mail(app, user, "no-such-mail");
  ASSERT_TRUE(none) << none.error();
  EXPECT_TRUE(none->empty());
}

// The expected text is taken from opening the store directly, so the test checks that the listing
// passes that error on unchanged, whatever its wording.
TEST(AttachmentRows, NoUserGivesTheStoreText) {
  TempDir tmp;
  AppHandle app;
  app.config_dir_override = tmp.path() / "config";
  auto direct = DatabaseManager::open(app, std::nullopt);
  auto listed = get_attachments_for_mail(app, std::nullopt, "m");
  ASSERT_FALSE(direct);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error(), direct.error());
}

// GoogleTest builds a new fixture object for each test, so every test starts with its own
// temporary directory. folder() only names the expected path and creates nothing.
class SaveAttachment : public ::testing::Test {
 protected:
  TempDir tmp;
  AppHandle app;
  void SetUp() override { app.config_dir_override = tmp.path() / "config"; }
  std::filesystem::path folder() const { return tmp.path() / "config" / "attachments"; }

  static MimeAttachment attachment(std::string name, std::string data = "bytes") {
    return MimeAttachment{std::move(name), "application/pdf", std::vector<std::uint8_t>(data.begin(), data.end()),
                          "Attachment"};
  }
};

TEST_F(SaveAttachment, WritesFileAndRecord) {
  auto rec = save_attachment_to_disk(app, "mail-1", attachment("raport.pdf", "%PDF-1.4"));
  ASSERT_TRUE(rec) << rec.error();
  const std::string hash = attachment_name_hash("raport.pdf");
  std::smatch m;
  const std::string file = std::filesystem::path(rec->file_path).filename().string();
  // The file name is built from the mail id, the hash of the attachment's name, two numbers and
  // the name itself. The two groups capture the numbers for the checks below.
  ASSERT_TRUE(std::regex_match(file, m, std::regex("mail-1_" + hash + "_([0-9]+)_([0-9]+)_raport\\.pdf")))
      << file;
  // The id repeats the parts of the file name up to the second number, with "att_" in front and
  // without the attachment's name.
  EXPECT_EQ(rec->id, "att_mail-1_" + hash + "_" + m[1].str() + "_" + m[2].str());
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  // The first number is the time of saving in Unix seconds; five seconds of difference leave room
  // for a slow run.
  EXPECT_LE(std::abs(std::stoll(m[1].str()) - now), 5);
  // The bound is 2^32 - 1, so the second number must fit in 32 unsigned bits.
  EXPECT_LE(std::stoull(m[2].str()), 4294967295ull);
  EXPECT_EQ(rec->mail_id, "mail-1");
  EXPECT_EQ(rec->filename, "raport.pdf");
  EXPECT_EQ(rec->content_type, "application/pdf");
  EXPECT_EQ(rec->size, 8u);
  EXPECT_EQ(std::filesystem::path(rec->file_path).parent_path(), folder());
  EXPECT_TRUE(std::regex_match(rec->created_at,
                               std::regex(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}\+00:00)")))
      << rec->created_at;
  EXPECT_EQ(testing_mime::read_file(rec->file_path), "%PDF-1.4");
  struct stat st {};
  ASSERT_EQ(::stat(rec->file_path.c_str(), &st), 0);
  // The mask drops the file type bits but keeps setuid, setgid and sticky, so the mode must be
  // exactly read and write for the owner alone.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(folder().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST_F(SaveAttachment, TwoCallsWriteTwoFiles) {
  auto a = save_attachment_to_disk(app, "m", attachment("same.txt", "first"));
  auto b = save_attachment_to_disk(app, "m", attachment("same.txt", "second"));
  ASSERT_TRUE(a && b);
  // Mail id and name are equal, and both saves usually fall within one second, so in practice the
  // second number has to keep the ids and paths apart.
  EXPECT_NE(a->id, b->id);
  EXPECT_NE(a->file_path, b->file_path);
  EXPECT_EQ(testing_mime::read_file(a->file_path), "first");
  EXPECT_EQ(testing_mime::read_file(b->file_path), "second");
}

TEST_F(SaveAttachment, HostileNamesStayInsideTheFolder) {
  std::string polish;
  // Each "ż" takes two bytes in UTF-8, so the 150 letters make a name of 300 bytes.
  for (int i = 0; i < 150; ++i) polish += "ż";
  // The explicit length 7 keeps the zero byte inside "a\0b.txt"; without it the string would end
  // after "a". The long name is 296 + 4 = 300 bytes.
  const std::pair<std::string, std::string> cases[] = {
      // {mail id, file name}
      {"m", "../x"},
      {"m", "/etc/passwd"},
      {"m", std::string("a\0b.txt", 7)},
      {"m", std::string(296, 'n') + ".pdf"},
      {"m", polish},
      {"m", ".."},
      {"m", ""},
      {"../../evil", "x.txt"},
      {"/abs/id", "y.txt"},
      {std::string(300, 'i'), "z.txt"},
  };
  std::set<std::string> paths;
  for (const auto& [mail_id, name] : cases) {
    SCOPED_TRACE(name);
    auto rec = save_attachment_to_disk(app, mail_id, attachment(name));
    ASSERT_TRUE(rec) << rec.error();
    const std::filesystem::path path(rec->file_path);
    // The parent is compared as text, without resolving the path, so a slash or ".." left in the
    // file name would show up here.
    EXPECT_EQ(path.parent_path(), folder());
    // size() counts bytes, not letters, so the limit of 200 holds for the Polish name as well.
    EXPECT_LE(path.filename().string().size(), 200u);
    EXPECT_TRUE(std::filesystem::is_regular_file(path));
    // Only the path on disk is adapted. The record keeps the name and the mail id as given, and
    // the id contains the raw mail id, slashes included, so it can't serve as a file name.
    EXPECT_EQ(rec->filename, name);
    EXPECT_EQ(rec->mail_id, mail_id);
    EXPECT_TRUE(rec->id.starts_with("att_" + mail_id + "_"));
    paths.insert(rec->file_path);
  }
  EXPECT_EQ(paths.size(), std::size(cases));
  std::size_t files = 0;
  // The count covers the whole temporary directory, so a file that climbed out is noticed too:
  // "../x" would land in config, and "../../evil" beside it.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(tmp.path())) files += entry.is_regular_file();
  EXPECT_EQ(files, std::size(cases));
}

TEST_F(SaveAttachment, KeepsLongExtensionAndLetters) {
  auto rec = save_attachment_to_disk(app, "m", attachment(std::string(296, 'n') + ".pdf"));
  ASSERT_TRUE(rec);
  // The 300-byte name has to be shortened to fit, and the cut must fall before the extension.
  EXPECT_TRUE(rec->file_path.ends_with("nnn.pdf"));
  auto polish = save_attachment_to_disk(app, "m", attachment("Łódź raport.txt"));
  ASSERT_TRUE(polish);
  // The space becomes an underscore while the Polish letters stay. The leading underscore is the
  // separator, which shows that nothing was lost from the start of the name.
  EXPECT_TRUE(polish->file_path.ends_with("_Łódź_raport.txt"));
}

TEST_F(SaveAttachment, FixtureAttachmentsWithTheSameName) {
  auto found = parse_attachments_from_mime(fixture("hostile.eml"));
  ASSERT_EQ(found.size(), 5u);
  std::set<std::string> paths;
  for (const auto& a : found) {
    auto rec = save_attachment_to_disk(app, "mail", a);
    ASSERT_TRUE(rec) << rec.error();
    EXPECT_EQ(std::filesystem::path(rec->file_path).parent_path(), folder());
    EXPECT_EQ(testing_mime::read_file(rec->file_path), text_of(a.data));
    paths.insert(rec->file_path);
  }
  // Five different paths mean that no attachment of the message overwrote another.
  EXPECT_EQ(paths.size(), 5u);
}

TEST_F(SaveAttachment, FolderCannotBeCreated) {
  std::filesystem::create_directories(tmp.path());
  { std::ofstream(tmp.path() / "file") << "x"; }
  // The configuration directory is now a regular file, so no attachments folder can be created
  // below it.
  app.config_dir_override = tmp.path() / "file";
  auto rec = save_attachment_to_disk(app, "m", attachment("a.pdf"));
  ASSERT_FALSE(rec);
  EXPECT_TRUE(rec.error().starts_with("Błąd tworzenia katalogu załączników: ")) << rec.error();
}

TEST_F(SaveAttachment, NoConfigurationDirectory) {
  AppHandle bare;
  const char* home = std::getenv("HOME");
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // The values are copied because changing the environment may invalidate the pointers from
  // getenv. Afterwards the pointers serve only to tell an unset variable from an empty one.
  std::string saved_home = home ? home : "", saved_xdg = xdg ? xdg : "";
  ::unsetenv("HOME");
  ::unsetenv("XDG_CONFIG_HOME");
  // Where the system still knows a home folder, nothing here may write into it.
  const bool found = platform::config_dir().has_value();
  // The save must run while both variables are unset. They are restored before the skip and the
  // assertions, since those leave the function early and later tests in the process would run
  // without them.
  auto rec = found ? Result<AttachmentRecord>(fail("skipped")) : save_attachment_to_disk(bare, "m", attachment("a.pdf"));
  if (home) ::setenv("HOME", saved_home.c_str(), 1);
  if (xdg) ::setenv("XDG_CONFIG_HOME", saved_xdg.c_str(), 1);
  if (found) GTEST_SKIP() << "the system reports a home folder without HOME";
  ASSERT_FALSE(rec);
  EXPECT_EQ(rec.error(), "Błąd pobierania katalogu danych: unknown path");
}

// A later save or listing of a mail takes the file of an earlier row only when that file is still exactly
// the attachment, ours, and inside the folder.
TEST_F(SaveAttachment, ReusesOnlyAFileThatStillHoldsTheAttachment) {
  const MimeAttachment pdf = attachment("raport.pdf", "%PDF-1.4");
  auto first = save_attachment_to_disk(app, "m", pdf);
  ASSERT_TRUE(first) << first.error();
  {
    std::vector<bool> taken;
    auto kept = reuse_attachment_file(app, "m", {*first}, taken, pdf);
    ASSERT_TRUE(kept);
    EXPECT_EQ(*kept, *first);
    // The call sizes the empty vector to the rows and marks the one it handed out; passing the
    // same vector again carries that mark into the next call.
    EXPECT_EQ(taken, std::vector<bool>{true});
    // Taken rows are not handed out twice: a second equal attachment gets a file of its own.
    EXPECT_FALSE(reuse_attachment_file(app, "m", {*first}, taken, pdf));
  }

  // This file holds exactly the attachment's bytes, so comparing contents alone would accept it;
  // its location has to be the reason for refusal.
  const std::filesystem::path outside = tmp.path() / "outside.pdf";
  { std::ofstream(outside, std::ios::binary) << "%PDF-1.4"; }
  // The link lies inside the folder and leads to matching bytes, so it must be recognised as a
  // link rather than followed.
  const std::filesystem::path link = folder() / "link.pdf";
  std::filesystem::create_symlink(outside, link);
  // "%PDF-1.5" is as long as "%PDF-1.4", 8 bytes, so only reading the content reveals the
  // difference.
  const std::filesystem::path changed = folder() / "changed.pdf";
  { std::ofstream(changed, std::ios::binary) << "%PDF-1.5"; }
  const std::filesystem::path dir = folder() / "dir.pdf";
  std::filesystem::create_directory(dir);

  // Each case edits one field in a copy of the row that was accepted above, so the other fields
  // still match the attachment.
  auto row = [&](auto&& edit) {
    AttachmentRecord r = *first;
    edit(r);
    return r;
  };
  struct Case {
    const char* what;
    AttachmentRecord row;
  } refused[] = {
      {"another mail", row([](AttachmentRecord& r) { r.mail_id = "other"; })},
      {"another name", row([](AttachmentRecord& r) { r.filename = "raport2.pdf"; })},
      {"another type", row([](AttachmentRecord& r) { r.content_type = "application/zip"; })},
      {"another size", row([](AttachmentRecord& r) { r.size = 9; })},
      {"outside the folder", row([&](AttachmentRecord& r) { r.file_path = outside.string(); })},
      {"climbing out", row([&](AttachmentRecord& r) { r.file_path = (folder() / ".." / "outside.pdf").string(); })},
      {"relative", row([](AttachmentRecord& r) { r.file_path = "raport.pdf"; })},
      {"a link", row([&](AttachmentRecord& r) { r.file_path = link.string(); })},
      {"other bytes", row([&](AttachmentRecord& r) { r.file_path = changed.string(); })},
      {"a folder", row([&](AttachmentRecord& r) { r.file_path = dir.string(); })},
      {"gone", row([&](AttachmentRecord& r) { r.file_path = (folder() / "gone.pdf").string(); })},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.what);
    // A new vector for each case ensures that no refusal comes from a row marked as taken earlier.
    std::vector<bool> taken;
    EXPECT_FALSE(reuse_attachment_file(app, "m", {c.row}, taken, pdf));
  }
  // Nothing was written by looking.
  std::size_t files = 0;
  // is_regular_file follows links, so link.pdf would count as a file without the symlink check.
  for (const auto& entry : std::filesystem::directory_iterator(folder()))
    files += !entry.is_symlink() && entry.is_regular_file();
  EXPECT_EQ(files, 2u);  // the first save and changed.pdf
}

}  // namespace
}  // namespace velmora
