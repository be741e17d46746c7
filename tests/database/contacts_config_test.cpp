// Contacts and settings: stored forms, replacement by e-mail address and by key, ordering, lookups and
// the listing's failure on a row it cannot read.
#include <gtest/gtest.h>

#include "database/database.h"
#include "database/support/temp_store.h"

namespace velmora {
namespace {

using testing::exec_sql;
using testing::query_column;
using testing::TempStore;

// Each test gets a fresh TempStore from the fixture, so rows never carry over from one test to the
// next. Records go in through the DatabaseManager calls and come back either through its listings
// and lookups or, via column(), straight from the tables. exec_sql sets up what the tests need
// beyond those calls: NULL columns, blobs in text columns, back-dated rows and triggers that
// refuse a write. Listings are compared by position, so most of these checks depend on the sort
// order as well.
class ContactsConfig : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(store.ok()) << store.open_error(); }
  DatabaseManager& db() { return store.db(); }
  // A failed query is recorded as a test failure and then yields an empty list, so the caller's
  // comparison still runs without reading an error as a value.
  std::vector<std::string> column(const std::string& sql) {
    auto r = query_column(db(), sql);
    EXPECT_TRUE(r) << r.error();
    return r ? *r : std::vector<std::string>{};
  }
  TempStore store;
};

// Leaves phone, notes and default_agent_id unset. The time stamps get a marker that no real time
// can equal, so a test can tell whether the store kept them or wrote its own.
ContactRecord contact(std::string id, std::string name, std::string email) {
  ContactRecord c;
  c.id = std::move(id);
  c.name = std::move(name);
  c.email = std::move(email);
  c.created_at = "ignored";
  c.updated_at = "ignored";
  return c;
}

// The fields are filled by position: id, key, value, then the two time stamps. All are given as
// text, so swapping two of them here would still compile.
ConfigRecord setting(std::string id, std::string key, std::string value) {
  return ConfigRecord{std::move(id), std::move(key), std::move(value), "ignored", "ignored"};
}

TEST_F(ContactsConfig, ContactWithoutOptionalsReadsBackWithEmptyTextsAndNoAgent) {
  ASSERT_TRUE(db().save_contact(contact("c1", "Anna", "anna@example.com")));
  auto list = db().get_contacts();
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 1u);
  const auto& c = list->front();
  // An unset phone or note is saved as an empty text and does not come back as nullopt; compare
  // NullColumnsReadAbsent, where the columns were never written.
  EXPECT_EQ(c.phone, std::optional<std::string>(""));
  EXPECT_EQ(c.notes, std::optional<std::string>(""));
  EXPECT_EQ(c.default_agent_id, std::nullopt);
  // The store's own time stamps, not the record's.
  EXPECT_NE(c.created_at, "ignored");
  // 19 is the length of a stamp such as "2000-01-01 00:00:00": 10 for the date, 1 for the space, 8
  // for the time.
  EXPECT_EQ(c.updated_at.size(), 19u) << c.updated_at;
  EXPECT_EQ(column("SELECT default_agent_id FROM contacts"), std::vector<std::string>{""});
}

TEST_F(ContactsConfig, ContactWithAllFieldsReadsBackEqual) {
  auto c = contact("c1", "Zażółć", "z@example.com");
  c.phone = "+48 123";
  c.notes = "line\nnext";
  c.default_agent_id = "agent-1";
  ASSERT_TRUE(db().save_contact(c));
  auto list = db().get_contacts();
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 1u);
  auto got = list->front();
  // The store sets the stamps itself, so they are put back to contact()'s marker; the comparison
  // of whole records then covers every other field.
  got.created_at = got.updated_at = "ignored";
  EXPECT_EQ(got, c);
}

TEST_F(ContactsConfig, NullColumnsReadAbsent) {
  // The insert names three columns only, which leaves the others NULL. save_contact does not
  // produce such a row for phone and notes, since it stores empty texts there.
  ASSERT_TRUE(exec_sql(db(), "INSERT INTO contacts (id, name, email) VALUES ('old', 'Old', 'old@example.com')"));
  auto list = db().get_contacts();
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ(list->front().phone, std::nullopt);
  EXPECT_EQ(list->front().notes, std::nullopt);
  EXPECT_EQ(list->front().default_agent_id, std::nullopt);
}

TEST_F(ContactsConfig, SavingAnExistingAddressUnderANewIdReplacesTheContact) {
  ASSERT_TRUE(db().save_contact(contact("c1", "Anna", "anna@example.com")));
  ASSERT_TRUE(db().save_contact(contact("c2", "Beata", "beata@example.com")));
  // Stamps count whole seconds, so a replacement made within the same second could carry the same
  // created_at as the row it replaced. An old fixed date makes the difference certain.
  ASSERT_TRUE(exec_sql(db(), "UPDATE contacts SET created_at = '2000-01-01 00:00:00'"));
  // The id is new but the address is c1's, so c1 has to go: two contacts remain, not three.
  auto replacement = contact("c3", "Anna Nowa", "anna@example.com");
  replacement.phone = "555";
  ASSERT_TRUE(db().save_contact(replacement));

  auto list = db().get_contacts();
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 2u);
  // The listing goes by name, so "Anna Nowa" comes before "Beata" although it was saved last.
  EXPECT_EQ(list->at(0).id, "c3");
  EXPECT_EQ(list->at(0).name, "Anna Nowa");
  EXPECT_EQ(list->at(0).phone, std::optional<std::string>("555"));
  // A replaced row is a new row: its created_at is the time of the save.
  EXPECT_NE(list->at(0).created_at, "2000-01-01 00:00:00");
  EXPECT_EQ(list->at(1).id, "c2");
  EXPECT_EQ(list->at(1).created_at, "2000-01-01 00:00:00");
}

TEST_F(ContactsConfig, SavingTheSameIdAgainReplacesItsValues) {
  ASSERT_TRUE(db().save_contact(contact("c1", "Anna", "anna@example.com")));
  ASSERT_TRUE(db().save_contact(contact("c1", "Anna", "anna.nowa@example.com")));
  // The single row also shows that the second save added nothing beside the first.
  EXPECT_EQ(column("SELECT email FROM contacts"), std::vector<std::string>{"anna.nowa@example.com"});
}

TEST_F(ContactsConfig, ContactsComeByNameInByteOrder) {
  // The names are saved out of order, and each address is built from the id, so no contact
  // replaces another by address.
  for (auto [id, name] : {std::pair{"1", "beata"}, {"2", "Anna"}, {"3", "anna"}, {"4", "Ósemka"}, {"5", "Zofia"}})
    ASSERT_TRUE(db().save_contact(contact(id, name, std::string(id) + "@example.com")));
  auto list = db().get_contacts();
  ASSERT_TRUE(list) << list.error();
  std::vector<std::string> names;
  for (const auto& c : *list) names.push_back(c.name);
  // Order follows the first differing byte: 'A' is 0x41, 'Z' 0x5A, 'a' 0x61, 'b' 0x62, and "Ó"
  // starts with 0xC3 in UTF-8. A case-blind or Polish collation would give another order.
  EXPECT_EQ(names, (std::vector<std::string>{"Anna", "Zofia", "anna", "beata", "Ósemka"}));
}

TEST_F(ContactsConfig, DeleteContact) {
  ASSERT_TRUE(db().save_contact(contact("c1", "Anna", "anna@example.com")));
  ASSERT_TRUE(db().save_contact(contact("c2", "Beata", "beata@example.com")));
  ASSERT_TRUE(db().delete_contact("c1"));
  // Deleting a contact that is already gone, or was never there, succeeds and changes nothing.
  ASSERT_TRUE(db().delete_contact("c1"));
  ASSERT_TRUE(db().delete_contact("no-such-id"));
  EXPECT_EQ(column("SELECT id FROM contacts"), std::vector<std::string>{"c2"});
}

TEST_F(ContactsConfig, UnreadableContactRowFailsTheWholeListing) {
  ASSERT_TRUE(db().save_contact(contact("c1", "Anna", "anna@example.com")));
  // SQLite keeps a blob as a blob even in a text column, so phone cannot be read as text. Anna's
  // row is readable and sorts first, yet no partial list is returned.
  ASSERT_TRUE(exec_sql(db(), "INSERT INTO contacts (id, name, email, phone) VALUES ('c2', 'Beata', 'b@x', x'00')"));
  auto list = db().get_contacts();
  ASSERT_FALSE(list);
  // The index counts from 0: id, name, email, phone.
  EXPECT_EQ(list.error(), "Błąd parsowania kontaktu: Invalid column type at index 3, name: phone");
}

TEST_F(ContactsConfig, ContactSaveErrorText) {
  // RAISE(ABORT) makes the insert fail with the trigger's own text, which must follow the fixed
  // prefix of save_contact unchanged.
  ASSERT_TRUE(exec_sql(db(), "CREATE TRIGGER refuse BEFORE INSERT ON contacts BEGIN SELECT RAISE(ABORT, 'nie'); END"));
  auto r = db().save_contact(contact("c1", "Anna", "anna@example.com"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Błąd zapisywania kontaktu: nie");
}

TEST_F(ContactsConfig, SettingIsFoundByKeyAndReplacedByKey) {
  ASSERT_TRUE(db().save_config(setting("id-1", "ai_models_config", "{\"a\":1}")));
  ASSERT_TRUE(db().save_config(setting("id-2", "email_signature", "Pozdrawiam")));
  ASSERT_TRUE(db().save_config(setting("id-3", "ai_models_config", "{\"a\":2}")));

  auto one = db().get_config("ai_models_config");
  ASSERT_TRUE(one) << one.error();
  // Two layers are checked: the outer result says whether the query worked, the inner optional
  // whether the key exists.
  ASSERT_TRUE(one->has_value());
  // The replacing record brings its own id, so the id stored for a key changes with such a save.
  EXPECT_EQ((*one)->id, "id-3");
  EXPECT_EQ((*one)->value, "{\"a\":2}");

  auto all = db().get_all_configs();
  ASSERT_TRUE(all) << all.error();
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ(all->at(0).key, "ai_models_config");
  EXPECT_EQ(all->at(1).key, "email_signature");
}

TEST_F(ContactsConfig, SettingValueIsKeptAsGiven) {
  // Blanks at both ends, JSON, a line break, a control byte and non-ASCII letters: trimming,
  // reformatting or re-encoding the value would show.
  const std::string value = "  {\"nested\": [1, 2]}\n\x01 zażółć ";
  ASSERT_TRUE(db().save_config(setting("id", "k", value)));
  auto one = db().get_config("k");
  ASSERT_TRUE(one && one->has_value());
  EXPECT_EQ((*one)->value, value);
}

TEST_F(ContactsConfig, MissingSettingIsAbsentNotAnError) {
  auto one = db().get_config("openai_api_key");
  ASSERT_TRUE(one) << one.error();
  EXPECT_FALSE(one->has_value());
  // A key is never looked up by id.
  ASSERT_TRUE(db().save_config(setting("openai_api_key", "other", "v")));
  // The text asked for is now the id of a stored setting whose key is "other", so a lookup that
  // also tried ids would find it.
  one = db().get_config("openai_api_key");
  ASSERT_TRUE(one) << one.error();
  EXPECT_FALSE(one->has_value());
}

TEST_F(ContactsConfig, SettingsComeByKeyAscending) {
  for (auto key : {"sync_state:b", "Zeta", "ai_models_config", "sync_state:a"})
    ASSERT_TRUE(db().save_config(setting(std::string("id-") + key, key, "v")));
  auto all = db().get_all_configs();
  ASSERT_TRUE(all) << all.error();
  std::vector<std::string> keys;
  for (const auto& c : *all) keys.push_back(c.key);
  // Bytes decide here too: "Zeta" comes first because 'Z' (0x5A) is below 'a' (0x61).
  EXPECT_EQ(keys, (std::vector<std::string>{"Zeta", "ai_models_config", "sync_state:a", "sync_state:b"}));
}

TEST_F(ContactsConfig, DeleteSettingByKey) {
  ASSERT_TRUE(db().save_config(setting("id-1", "a", "1")));
  ASSERT_TRUE(db().save_config(setting("id-2", "b", "2")));
  ASSERT_TRUE(db().delete_config("id-2"));  // an id is not a key: nothing goes
  ASSERT_TRUE(db().delete_config("a"));
  ASSERT_TRUE(db().delete_config("a"));
  EXPECT_EQ(column("SELECT key FROM config"), std::vector<std::string>{"b"});
}

TEST_F(ContactsConfig, SettingErrorTexts) {
  ASSERT_TRUE(db().save_config(setting("id-1", "a", "1")));
  // The blob makes value unreadable, at index 2 after id and key. The single lookup and the
  // listing meet the same fault but report it under different prefixes.
  ASSERT_TRUE(exec_sql(db(), "UPDATE config SET value = x'01'"));
  auto one = db().get_config("a");
  ASSERT_FALSE(one);
  EXPECT_EQ(one.error(), "Błąd wykonania zapytania konfiguracji: Invalid column type at index 2, name: value");
  auto all = db().get_all_configs();
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error(), "Błąd parsowania konfiguracji: Invalid column type at index 2, name: value");

  // SQLite fires a delete trigger once per row deleted, so this one refuses only because "a" is
  // still stored; deleting an absent key would not reach it.
  ASSERT_TRUE(exec_sql(db(), "CREATE TRIGGER refuse BEFORE DELETE ON config BEGIN SELECT RAISE(ABORT, 'nie'); END"));
  auto del = db().delete_config("a");
  ASSERT_FALSE(del);
  EXPECT_EQ(del.error(), "Błąd usuwania konfiguracji: nie");
}

}  // namespace
}  // namespace velmora
