// The full-text index holds what a person searches (decoded headers, decoded text parts, HTML as text,
// attachment names) and never transfer-encoded bytes; its rows go with the text they came with; and a
// store whose index was built from the raw columns is rebuilt once when it is opened.
#include <cctype>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/base64.h"
#include "database/database.h"
#include "database/search/mail_index.h"
#include "database/support/temp_store.h"

namespace velmora {
namespace {

using testing::sample_mail;
using testing::TempStore;

std::vector<std::string> search_ids(DatabaseManager& db, const std::string& query) {
  auto found = db.search_mails(query, 50);
  EXPECT_TRUE(found) << query << ": " << found.error();
  std::vector<std::string> out;
  if (found)
    for (const auto& m : *found) out.push_back(m.id);
  return out;
}

std::string cell(DatabaseManager& db, const std::string& sql) {
  auto rows = testing::query_column(db, sql);
  EXPECT_TRUE(rows) << rows.error() << " in " << sql;
  return rows && !rows->empty() ? rows->front() : "<no row>";
}

constexpr const char* kHead = "From: Anna <anna@example.pl>\r\nTo: jan@example.pl\r\nMIME-Version: 1.0\r\n";

// A base64 body wrapped at 76 characters, as mail carries it.
std::string base64_lines(std::string_view bytes) {
  const std::string flat = base64_encode(bytes);
  std::string out;
  for (std::size_t i = 0; i < flat.size(); i += 76) out += flat.substr(i, 76) + "\r\n";
  return out;
}

struct Placement {
  const char* name;
  std::string subject;
  std::string content;
  const char* word;  // found in this mail only
};

std::vector<Placement> placements() {
  const std::string blob = "%PDF-1.4 binary \x01\x02\x03 stream of a scanned contract, nothing to read";
  return {
      {"quoted-printable body split by a soft line break", "Plain subject",
       std::string(kHead) +
           "Subject: Plain subject\r\nContent-Type: text/plain; charset=utf-8\r\n"
           "Content-Transfer-Encoding: quoted-printable\r\n\r\nW za=C5=82=C4=85czniku jest raport o kangu=\r\n"
           "rach i =C5=BCubrach.\r\n",
       "kangurach"},
      {"quoted-printable Polish letters", "Plain subject",
       std::string(kHead) +
           "Subject: Plain subject\r\nContent-Type: text/plain; charset=utf-8\r\n"
           "Content-Transfer-Encoding: quoted-printable\r\n\r\nSpotkanie przy =C5=BCurawiach o dziesi=C4=85tej.\r\n",
       "żurawiach"},
      {"base64 text body", "Plain subject",
       std::string(kHead) +
           "Subject: Plain subject\r\nContent-Type: text/plain; charset=utf-8\r\n"
           "Content-Transfer-Encoding: base64\r\n\r\n" +
           base64_lines("Faktura za pelikany jest w załączniku.\n"),
       "pelikany"},
      {"HTML-only body", "Plain subject",
       std::string(kHead) +
           "Subject: Plain subject\r\nContent-Type: text/html; charset=iso-8859-2\r\n"
           "Content-Transfer-Encoding: quoted-printable\r\n\r\n<html><head><style>.czaple{}</style></head>"
           "<body><!-- bociany --><p>Zobacz <b>flamingi</b> i <i>g=B1siory</i>&nbsp;&amp; wi&#281;cej</p>"
           "<script>var kormorany = 1;</script></body></html>\r\n",
       "gąsiory"},
      // The stored subject was decoded when the message was read.
      {"RFC 2047 subject", "Zaproszenie na wyścigi żółwi",
       std::string(kHead) + "Subject: =?UTF-8?B?" + base64_encode("Zaproszenie na wyścigi żółwi") +
           "?=\r\nContent-Type: text/plain\r\n\r\nSee the subject.\r\n",
       "żółwi"},
      // An encoded word its sender wrote as text is indexed as the reader sees it, not decoded again
      // (into "żaby", which only another mail holds).
      {"encoded word written as text", "Jak zapisać =?utf-8?B?xbxhYnk=?=",
       std::string(kHead) + "Subject: =?utf-8?Q?Jak_zapisa=C4=87_=3D=3Futf-8=3FB=3FxbxhYnk=3D=3F=3D?=\r\n"
           "Content-Type: text/plain\r\n\r\nSee the subject.\r\n",
       "xbxhYnk"},
      {"attachment name", "Plain subject",
       std::string(kHead) +
           "Subject: Plain subject\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n\r\n--b\r\n"
           "Content-Type: text/plain\r\n\r\nIn the file.\r\n--b\r\nContent-Type: application/pdf\r\n"
           "Content-Disposition: attachment; filename=\"umowa-najmu-lokalu.pdf\"\r\n"
           "Content-Transfer-Encoding: base64\r\n\r\n" +
           base64_lines(blob) + "--b--\r\n",
       "najmu"},
  };
}

class MailIndexTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(store_.ok()) << store_.open_error(); }
  DatabaseManager& db() { return store_.db(); }
  void save_placements() {
    int n = 0;
    for (const auto& p : placements()) {
      MailRecord m = sample_mail("m" + std::to_string(++n));
      m.subject = p.subject;
      m.content = p.content;
      auto r = db().save_mail(m);
      ASSERT_TRUE(r) << p.name << ": " << r.error();
    }
  }
  TempStore store_;
};

TEST_F(MailIndexTest, FindsAWordWhereverAPersonSeesIt) {
  save_placements();
  int n = 0;
  for (const auto& p : placements())
    EXPECT_EQ(search_ids(db(), p.word), std::vector<std::string>{"m" + std::to_string(++n)}) << p.name;
  EXPECT_EQ(testing::store_consistency_problems(db()), "");
}

TEST_F(MailIndexTest, TransferEncodedBytesAreNotWords) {
  save_placements();
  const auto all = placements();
  const std::string& with_attachment = all.back().content;
  // The first word of the attachment's base64 text, as the raw source would have been indexed.
  const std::size_t body = with_attachment.find("base64\r\n\r\n", with_attachment.find("umowa")) + 10;
  std::size_t end = body;
  while (std::isalnum(static_cast<unsigned char>(with_attachment[end]))) ++end;
  const std::string token = with_attachment.substr(body, end - body);
  ASSERT_GE(token.size(), 4u);
  // Encoded bytes, the attachment's own text, and what HTML hides (style, comment, script, references).
  for (const std::string& q : {token, std::string("C5"), std::string("BCubrach"), std::string("kangu"),
                                std::string("scanned"), std::string("czaple"), std::string("bociany"),
                                std::string("kormorany"), std::string("nbsp"), std::string("281")})
    EXPECT_EQ(search_ids(db(), q), std::vector<std::string>{}) << q;
  EXPECT_EQ(search_ids(db(), "flamingi"), std::vector<std::string>{"m4"});
  EXPECT_EQ(search_ids(db(), "więcej"), std::vector<std::string>{"m4"});
}

TEST_F(MailIndexTest, RowsLeaveWithTheTextTheyCameWith) {
  save_placements();
  // Re-saving with other text, a header-only save that keeps the stored content, a content update,
  // deleting: the index's own check finds each row as it was written.
  MailRecord m = sample_mail("m1");
  m.content = std::string(kHead) + "Subject: x\r\nContent-Type: text/plain\r\n\r\nnow about otters\r\n";
  ASSERT_TRUE(db().save_mail(m));
  m.content.clear();
  m.subject = "nowy temat żaby";
  ASSERT_TRUE(db().save_mail(m));
  EXPECT_EQ(search_ids(db(), "otters"), std::vector<std::string>{"m1"});
  EXPECT_EQ(search_ids(db(), "żaby"), std::vector<std::string>{"m1"});
  EXPECT_EQ(search_ids(db(), "kangurach"), std::vector<std::string>{});
  auto updated = db().update_mail_content("m2", std::string(kHead) + "Subject: y\r\n\r\nbeavers only\r\n");
  ASSERT_TRUE(updated && *updated);
  EXPECT_EQ(search_ids(db(), "beavers"), std::vector<std::string>{"m2"});
  EXPECT_EQ(search_ids(db(), "żurawiach"), std::vector<std::string>{});
  ASSERT_TRUE(db().delete_mail("m3"));
  ASSERT_TRUE(db().delete_mails_for_mailbox("inbox", "jan.kowalski@example.com"));
  EXPECT_EQ(cell(db(), "SELECT COUNT(*) FROM mails_fts"), "0");
  EXPECT_EQ(testing::store_consistency_problems(db()), "");
}

// The index as earlier versions built it: external content over the raw columns, no marker.
void make_raw_index(DatabaseManager& db) {
  ASSERT_TRUE(testing::exec_sql(db, "DROP TABLE mails_fts"));
  ASSERT_TRUE(testing::exec_sql(db,
                                "CREATE VIRTUAL TABLE mails_fts USING fts5(id, subject, from_email, to_email, "
                                "content, content='mails', content_rowid='rowid')"));
  ASSERT_TRUE(testing::exec_sql(db, "INSERT INTO mails_fts(mails_fts) VALUES('rebuild')"));
}

TEST_F(MailIndexTest, AStoreIndexedTheOldWayIsRebuiltOnceWhenOpened) {
  save_placements();
  make_raw_index(db());
  EXPECT_EQ(search_ids(db(), "kangurach"), std::vector<std::string>{}) << "the raw index misses it";
  EXPECT_EQ(search_ids(db(), "kangu"), std::vector<std::string>{"m1"});

  // Until it is rebuilt, writes keep the raw index consistent (another connection may still write so
  // while this one rebuilds).
  {
    auto conn = db().get_connection();
    auto form = mail_index::form(conn.get());
    ASSERT_TRUE(form);
    EXPECT_EQ(*form, mail_index::Form::kRawColumns);
  }
  MailRecord extra = sample_mail("m9");
  extra.content = "plain words about herons";
  ASSERT_TRUE(db().save_mail(extra));
  ASSERT_TRUE(db().delete_mail("m2"));
  EXPECT_EQ(testing::store_consistency_problems(db()), "");

  store_.close();
  ASSERT_TRUE(store_.reopen()) << store_.open_error();
  {
    auto conn = db().get_connection();
    auto form = mail_index::form(conn.get());
    ASSERT_TRUE(form);
    EXPECT_EQ(*form, mail_index::Form::kDecodedText);
  }
  EXPECT_EQ(search_ids(db(), "kangurach"), std::vector<std::string>{"m1"});
  EXPECT_EQ(search_ids(db(), "kangu"), std::vector<std::string>{});
  EXPECT_EQ(search_ids(db(), "herons"), std::vector<std::string>{"m9"});
  EXPECT_EQ(search_ids(db(), "żurawiach"), std::vector<std::string>{});
  EXPECT_EQ(search_ids(db(), "najmu"), std::vector<std::string>{"m7"});
  EXPECT_EQ(cell(db(), "SELECT COUNT(*) FROM mails_fts"), cell(db(), "SELECT COUNT(*) FROM mails"));
  EXPECT_EQ(testing::store_consistency_problems(db()), "");

  // Once: the next opening finds the marker and leaves the index as it is.
  ASSERT_TRUE(testing::exec_sql(db(), "INSERT INTO mails_fts(rowid, id, content) VALUES (999, 'probe', 'sentinel')"));
  store_.close();
  ASSERT_TRUE(store_.reopen()) << store_.open_error();
  EXPECT_EQ(cell(db(), "SELECT COUNT(*) FROM mails_fts WHERE mails_fts MATCH 'sentinel'"), "1");
}

TEST_F(MailIndexTest, EmptyingTheMailsEmptiesTheIndexAndKeepsItsForm) {
  save_placements();
  ASSERT_TRUE(db().clear_table("mails"));
  EXPECT_EQ(cell(db(), "SELECT COUNT(*) FROM mails_fts"), "0");
  save_placements();
  EXPECT_EQ(search_ids(db(), "pelikany"), std::vector<std::string>{"m3"});
  store_.close();
  ASSERT_TRUE(store_.reopen()) << store_.open_error();
  EXPECT_EQ(search_ids(db(), "pelikany"), std::vector<std::string>{"m3"});
  EXPECT_EQ(testing::store_consistency_problems(db()), "");
}

// The index's pages each fit one page of the store, in a new store and in one whose index was rebuilt:
// a page spilling into an overflow page is read from the file every time instead of from the cache.
TEST_F(MailIndexTest, IndexPagesFitOneStorePage) {
  auto fill = [&](const std::string& prefix) {
    std::vector<MailRecord> mails;
    for (int i = 0; i < 300; ++i) {
      MailRecord m = sample_mail(prefix + std::to_string(i));
      std::string text;
      for (int w = 0; w < 200; ++w) text += "word" + std::to_string((i * 7 + w) % 50) + " ";
      m.content = text;
      mails.push_back(std::move(m));
    }
    auto saved = db().save_fetched_mails(mails);
    ASSERT_TRUE(saved) << saved.error();
  };
  auto overflow_pages = [&] {
    return cell(db(), "SELECT count(*) FROM dbstat WHERE name = 'mails_fts_data' AND pagetype = 'overflow'");
  };
  fill("a");
  EXPECT_EQ(overflow_pages(), "0") << "a new store";
  make_raw_index(db());
  store_.close();
  ASSERT_TRUE(store_.reopen()) << store_.open_error();
  fill("b");
  EXPECT_EQ(overflow_pages(), "0") << "a rebuilt index";
  EXPECT_GT(std::stoi(cell(db(), "SELECT count(*) FROM mails_fts_data")), 50) << "the fixture should fill many pages";
}

}  // namespace
}  // namespace velmora
