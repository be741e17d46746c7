// Accounts and mailboxes: stored forms and defaults, tolerant flags, saving in place versus replacing
// the holder of the same address (atomically, with its mailboxes), ordering, cascades and error texts.
#include <gtest/gtest.h>

#include "database/database.h"
#include "database/support/temp_store.h"

namespace velmora {
namespace {

using testing::exec_sql;
using testing::query_column;
using testing::TempStore;

// Builds a complete record with all optional fields set, so a test changes only what it is about.
// The "ignored" timestamps are markers: if one is read back, the caller's value was stored instead
// of the database's own.
AccountRecord account(std::string id, std::string email) {
  AccountRecord a;
  a.id = std::move(id);
  a.email = std::move(email);
  a.password = "sekret";
  a.auth_method = "password";
  a.server = "imap.example.com";
  a.port = 993;
  a.ssl = true;
  a.smtp_server = "smtp.example.com";
  a.smtp_port = 587;
  a.smtp_ssl = true;
  a.enabled = true;
  a.created_at = "ignored";
  a.updated_at = "ignored";
  return a;
}

// The id is the account id and the type joined by a dash, such as "account-1-inbox", which the
// deletion tests rely on. The type also serves as the name.
MailboxRecord mailbox(const std::string& account_id, const std::string& type) {
  return MailboxRecord{account_id + "-" + type, type, type, account_id, true, "ignored", "ignored"};
}

// Deliberately not in alphabetical order, so a sorted listing cannot be mistaken for the order of
// insertion.
const std::vector<std::string> kTypes = {"inbox", "sent", "drafts", "trash", "archive", "spam"};

// Each test gets its own store, because the fixture is built anew for every test. A store that
// fails to open ends the test in SetUp(), before the body can use it.
class AccountsMailboxes : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(store.ok()) << store.open_error(); }
  DatabaseManager& db() { return store.db(); }
  // A failed query is reported and yields an empty list, so the caller's comparison fails as well
  // instead of reading a result that is not there.
  std::vector<std::string> column(const std::string& sql) {
    auto r = query_column(db(), sql);
    EXPECT_TRUE(r) << r.error();
    return r ? *r : std::vector<std::string>{};
  }
  // Returns a value, so the ASSERT macros, which need a void function, cannot be used here. When
  // the listing fails or does not hold exactly one account, the failure is recorded and an empty
  // record lets the caller go on.
  AccountRecord only_account() {
    auto list = db().get_accounts();
    EXPECT_TRUE(list) << list.error();
    if (!list || list->size() != 1) {
      ADD_FAILURE() << "expected one account";
      return {};
    }
    return list->front();
  }
  void add_standard_mailboxes(const std::string& account_id) {
    // A failed save leaves only this helper and the calling test continues, so later mailbox
    // counts may fail too.
    for (const auto& t : kTypes) ASSERT_TRUE(db().save_mailbox(mailbox(account_id, t)));
  }
  TempStore store;
};

TEST_F(AccountsMailboxes, AccountReadsBackAsSaved) {
  auto a = account("account-1", "jan@example.com");
  a.ssl = false;
  a.enabled = false;
  a.smtp_ssl = false;
  ASSERT_TRUE(db().save_account(a));
  auto got = only_account();
  EXPECT_NE(got.created_at, "ignored");
  EXPECT_NE(got.updated_at, "ignored");
  // With the two generated timestamps levelled, one comparison covers all the remaining fields,
  // including the three flags turned off above.
  got.created_at = got.updated_at = "ignored";
  EXPECT_EQ(got, a);
}

// The defaults are filled in on saving: a missing method becomes "password", a missing SMTP server
// an empty string and a missing SMTP port 465. They read back as set values, not as absent ones.
TEST_F(AccountsMailboxes, AbsentOptionalsAreStoredWithTheirDefaults) {
  auto a = account("account-1", "jan@example.com");
  a.auth_method.reset();
  a.smtp_server.reset();
  a.smtp_port.reset();
  ASSERT_TRUE(db().save_account(a));
  auto got = only_account();
  EXPECT_EQ(got.auth_method, std::optional<std::string>("password"));
  EXPECT_EQ(got.smtp_server, std::optional<std::string>(""));
  EXPECT_EQ(got.smtp_port, std::optional<std::int32_t>(465));
}

TEST_F(AccountsMailboxes, NullColumnsAndOldFlagTextsRead) {
  // Raw SQL is needed to get NULL into these columns, since save_account() would write defaults.
  // Reading does not add them: NULL stays absent. Flag texts are read regardless of case and outer
  // spaces, so ' TRUE ' is true, and 'yes' counts as true as well.
  ASSERT_TRUE(exec_sql(db(),
                       "INSERT INTO accounts (id, email, password, auth_method, server, port, ssl, smtp_server, "
                       "smtp_port, smtp_ssl, enabled) VALUES "
                       "('old', 'old@example.com', 'pw', NULL, 'imap', 143, 'false', NULL, NULL, ' TRUE ', 'yes')"));
  auto got = only_account();
  EXPECT_EQ(got.auth_method, std::nullopt);
  EXPECT_EQ(got.smtp_server, std::nullopt);
  EXPECT_EQ(got.smtp_port, std::nullopt);
  EXPECT_FALSE(got.ssl);
  EXPECT_TRUE(got.smtp_ssl);
  EXPECT_TRUE(got.enabled);
  // A non-text method reads as none instead of failing the listing.
  ASSERT_TRUE(exec_sql(db(), "UPDATE accounts SET auth_method = x'07', ssl = 'true', enabled = 'false', smtp_ssl = 0"));
  got = only_account();
  EXPECT_EQ(got.auth_method, std::nullopt);
  EXPECT_TRUE(got.ssl);
  EXPECT_FALSE(got.enabled);
  EXPECT_FALSE(got.smtp_ssl);
}

// One way to spoil a stored account. The name becomes part of the test's name, so it may hold only
// letters, digits and underscores. The update must end before any WHERE, because the test appends
// its own.
struct BadRow {
  const char* name;
  const char* update;
  const char* expected;
};

class AccountBadRows : public AccountsMailboxes, public ::testing::WithParamInterface<BadRow> {};

TEST_P(AccountBadRows, FailTheWholeListing) {
  ASSERT_TRUE(db().save_account(account("a1", "a@example.com")));
  ASSERT_TRUE(db().save_account(account("a2", "b@example.com")));
  // Only the second account is damaged. The first is still readable, yet the listing must return
  // an error and not a shortened list.
  ASSERT_TRUE(exec_sql(db(), std::string(GetParam().update) + " WHERE id = 'a2'"));
  auto list = db().get_accounts();
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error(), GetParam().expected);
}

// The index in each text counts result columns from zero, so port is 5 and smtp_port is 8. Both
// ports must fit a signed 32-bit integer: 3000000000 is above 2147483647, and -2147483649 is one
// below the minimum.
INSTANTIATE_TEST_SUITE_P(
    Table, AccountBadRows,
    ::testing::Values(
        BadRow{"port_text", "UPDATE accounts SET port = 'abc'",
               "Błąd parsowania konta: Invalid column type at index 5, name: port"},
        BadRow{"port_real", "UPDATE accounts SET port = 1.5",
               "Błąd parsowania konta: Invalid column type at index 5, name: port"},
        BadRow{"port_too_big", "UPDATE accounts SET port = 3000000000",
               "Błąd parsowania konta: Integer 3000000000 out of range at index 5"},
        BadRow{"smtp_port_text", "UPDATE accounts SET smtp_port = 'x'",
               "Błąd parsowania konta: Invalid column type at index 8, name: smtp_port"},
        BadRow{"smtp_port_too_small", "UPDATE accounts SET smtp_port = -2147483649",
               "Błąd parsowania konta: Integer -2147483649 out of range at index 8"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AccountsMailboxes, SavingAgainUnderTheSameIdKeepsMailboxesAndCreatedAt) {
  ASSERT_TRUE(db().save_account(account("account-1", "jan@example.com")));
  add_standard_mailboxes("account-1");
  // Moving both stamps far into the past makes a kept value differ from a fresh one without
  // waiting for the clock.
  ASSERT_TRUE(exec_sql(db(), "UPDATE accounts SET created_at = '2000-01-01 00:00:00', updated_at = '2000-01-01 00:00:00'"));
  auto changed = account("account-1", "jan@example.com");
  changed.server = "imap2.example.com";
  changed.password = "nowe";
  ASSERT_TRUE(db().save_account(changed));

  auto got = only_account();
  EXPECT_EQ(got.server, "imap2.example.com");
  EXPECT_EQ(got.password, "nowe");
  EXPECT_EQ(got.created_at, "2000-01-01 00:00:00");
  EXPECT_NE(got.updated_at, "2000-01-01 00:00:00");
  auto boxes = db().get_mailboxes_for_account("account-1");
  ASSERT_TRUE(boxes) << boxes.error();
  // Six mailboxes remain only if the account row was updated in place. Deleting and inserting it
  // again would have removed them through the cascade.
  EXPECT_EQ(boxes->size(), 6u);
}

TEST_F(AccountsMailboxes, SameIdMayChangeItsAddress) {
  ASSERT_TRUE(db().save_account(account("account-1", "jan@example.com")));
  add_standard_mailboxes("account-1");
  // The id decides which row is meant, so a new address under a known id is a change to that
  // account and its mailboxes stay.
  ASSERT_TRUE(db().save_account(account("account-1", "jan.nowy@example.com")));
  EXPECT_EQ(only_account().email, "jan.nowy@example.com");
  EXPECT_EQ(column("SELECT COUNT(*) FROM mailboxes"), std::vector<std::string>{"6"});
}

TEST_F(AccountsMailboxes, NewIdWithAnotherAccountsAddressReplacesItWithItsMailboxes) {
  ASSERT_TRUE(db().save_account(account("account-1", "jan@example.com")));
  ASSERT_TRUE(db().save_account(account("account-2", "ewa@example.com")));
  add_standard_mailboxes("account-1");
  add_standard_mailboxes("account-2");
  // The id is new but the address belongs to account-1, so that account gives way together with
  // its six mailboxes. They are not passed on to account-3.
  ASSERT_TRUE(db().save_account(account("account-3", "jan@example.com")));

  auto list = db().get_accounts();
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ(list->at(0).id, "account-2");  // ewa@ sorts before jan@
  EXPECT_EQ(list->at(1).id, "account-3");
  // Asking for the mailboxes of an account that no longer exists succeeds with an empty list.
  auto old_boxes = db().get_mailboxes_for_account("account-1");
  ASSERT_TRUE(old_boxes) << old_boxes.error();
  EXPECT_TRUE(old_boxes->empty());
  auto other = db().get_mailboxes_for_account("account-2");
  ASSERT_TRUE(other) << other.error();
  EXPECT_EQ(other->size(), 6u);
}

// Removing the old holder and inserting the new one have to share one transaction. Otherwise the
// failed insert would leave the address with no account and its six mailboxes gone.
TEST_F(AccountsMailboxes, FailedAccountSaveIsUndoneWhole) {
  ASSERT_TRUE(db().save_account(account("account-1", "jan@example.com")));
  add_standard_mailboxes("account-1");
  // The replacement's insert fails after the old holder of the address was deleted.
  ASSERT_TRUE(exec_sql(db(),
                       "CREATE TRIGGER refuse BEFORE INSERT ON accounts WHEN NEW.id = 'bad' "
                       "BEGIN SELECT RAISE(ABORT, 'odmowa'); END"));
  auto r = db().save_account(account("bad", "jan@example.com"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Błąd zapisywania konta: odmowa");
  EXPECT_EQ(only_account().id, "account-1");
  // The mailboxes vanished only through the cascade, so their return shows that the rollback
  // covers rows the save did not delete directly.
  EXPECT_EQ(column("SELECT COUNT(*) FROM mailboxes WHERE account_id = 'account-1'"), std::vector<std::string>{"6"});
  // The connection is usable afterwards: no transaction was left open.
  EXPECT_TRUE(db().save_account(account("account-2", "ewa@example.com")));
}

TEST_F(AccountsMailboxes, AccountsComeByEmailInByteOrder) {
  // Upper-case letters come before lower-case ones in byte order: A is 65, O is 79, a is 97 and z
  // is 122. "Ola@x" therefore precedes "adam@x", which an order that ignores case would reverse.
  for (auto [id, email] : {std::pair{"1", "zofia@x"}, {"2", "Adam@x"}, {"3", "adam@x"}, {"4", "Ola@x"}})
    ASSERT_TRUE(db().save_account(account(id, email)));
  auto list = db().get_accounts();
  ASSERT_TRUE(list) << list.error();
  std::vector<std::string> emails;
  for (const auto& a : *list) emails.push_back(a.email);
  EXPECT_EQ(emails, (std::vector<std::string>{"Adam@x", "Ola@x", "adam@x", "zofia@x"}));
}

TEST_F(AccountsMailboxes, DeletingAnAccountRemovesItsMailboxes) {
  ASSERT_TRUE(db().save_account(account("account-1", "jan@example.com")));
  ASSERT_TRUE(db().save_account(account("account-2", "ewa@example.com")));
  add_standard_mailboxes("account-1");
  add_standard_mailboxes("account-2");
  ASSERT_TRUE(db().delete_account("account-1"));
  // Deleting an id that is already gone, or never existed, matches no row and still counts as
  // success.
  ASSERT_TRUE(db().delete_account("account-1"));
  ASSERT_TRUE(db().delete_account("no-such"));
  auto boxes = db().get_mailboxes_for_account("account-1");
  ASSERT_TRUE(boxes) << boxes.error();
  EXPECT_TRUE(boxes->empty());
  auto all = db().get_mailboxes();
  ASSERT_TRUE(all) << all.error();
  EXPECT_EQ(all->size(), 6u);
}

TEST_F(AccountsMailboxes, StandardMailboxesComeInTypeOrder) {
  ASSERT_TRUE(db().save_account(account("account-1", "jan@example.com")));
  add_standard_mailboxes("account-1");
  auto expected = std::vector<std::string>{"archive", "drafts", "inbox", "sent", "spam", "trash"};
  // The full listing and the one for a single account are separate calls, so each is checked for
  // the same order.
  for (bool for_account : {false, true}) {
    auto list = for_account ? db().get_mailboxes_for_account("account-1") : db().get_mailboxes();
    ASSERT_TRUE(list) << list.error();
    std::vector<std::string> types;
    for (const auto& m : *list) types.push_back(m.mailbox_type);
    EXPECT_EQ(types, expected);
  }
}

TEST_F(AccountsMailboxes, MailboxReadsBackAndIsReplacedById) {
  ASSERT_TRUE(db().save_account(account("account-1", "jan@example.com")));
  auto m = mailbox("account-1", "inbox");
  m.enabled = false;
  // The helper gives name and type the same text. A different name here would expose the two being
  // swapped on the way in or out.
  m.name = "Skrzynka odbiorcza";
  ASSERT_TRUE(db().save_mailbox(m));
  ASSERT_TRUE(exec_sql(db(), "UPDATE mailboxes SET created_at = '2000-01-01 00:00:00'"));
  auto list = db().get_mailboxes();
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 1u);
  auto got = list->front();
  got.created_at = got.updated_at = "ignored";
  EXPECT_EQ(got, m);

  m.enabled = true;
  ASSERT_TRUE(db().save_mailbox(m));
  list = db().get_mailboxes();
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_TRUE(list->front().enabled);
  // This differs from accounts, where saving under a known id keeps created_at.
  EXPECT_NE(list->front().created_at, "2000-01-01 00:00:00");  // a replaced row is new
}

TEST_F(AccountsMailboxes, MailboxFlagFromAnOlderVersion) {
  ASSERT_TRUE(db().save_account(account("account-1", "jan@example.com")));
  ASSERT_TRUE(db().save_mailbox(mailbox("account-1", "inbox")));
  // The flag is stored as text here, and it must be read by its meaning: taking any non-empty text
  // as true would enable the mailbox.
  ASSERT_TRUE(exec_sql(db(), "UPDATE mailboxes SET enabled = 'false'"));
  auto list = db().get_mailboxes();
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_FALSE(list->front().enabled);
}

TEST_F(AccountsMailboxes, MailboxOfAnUnknownAccountIsRefused) {
  auto r = db().save_mailbox(mailbox("nobody", "inbox"));
  ASSERT_FALSE(r);
  // SQLite leaves foreign key checks off by default, so this error also shows that the connection
  // has turned them on. The cascades tested above depend on the same setting.
  EXPECT_EQ(r.error(), "Błąd zapisywania skrzynki: FOREIGN KEY constraint failed");
  EXPECT_EQ(column("SELECT COUNT(*) FROM mailboxes"), std::vector<std::string>{"0"});
}

TEST_F(AccountsMailboxes, DeleteMailbox) {
  ASSERT_TRUE(db().save_account(account("account-1", "jan@example.com")));
  add_standard_mailboxes("account-1");
  ASSERT_TRUE(db().delete_mailbox("account-1-inbox"));
  // Repeating the deletion succeeds and removes nothing more, hence five of the six mailboxes are
  // left.
  ASSERT_TRUE(db().delete_mailbox("account-1-inbox"));
  EXPECT_EQ(column("SELECT COUNT(*) FROM mailboxes"), std::vector<std::string>{"5"});
  EXPECT_EQ(column("SELECT COUNT(*) FROM accounts"), std::vector<std::string>{"1"});
}

TEST_F(AccountsMailboxes, MailboxListingErrorTexts) {
  ASSERT_TRUE(db().save_account(account("account-1", "jan@example.com")));
  ASSERT_TRUE(db().save_mailbox(mailbox("account-1", "inbox")));
  // A blob in the name column is an error for the whole listing, unlike a blob in an account's
  // auth_method, which reads as absent.
  ASSERT_TRUE(exec_sql(db(), "UPDATE mailboxes SET name = x'00'"));
  auto all = db().get_mailboxes();
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error(), "Błąd parsowania skrzynki: Invalid column type at index 1, name: name");
  auto some = db().get_mailboxes_for_account("account-1");
  ASSERT_FALSE(some);
  EXPECT_EQ(some.error(), "Błąd parsowania skrzynki: Invalid column type at index 1, name: name");
}

TEST_F(AccountsMailboxes, DeleteErrorTexts) {
  ASSERT_TRUE(exec_sql(db(),
                       "CREATE TRIGGER r1 BEFORE DELETE ON accounts BEGIN SELECT RAISE(ABORT, 'nie'); END;"
                       "CREATE TRIGGER r2 BEFORE DELETE ON mailboxes BEGIN SELECT RAISE(ABORT, 'nie'); END;"));
  // The triggers are already in place, but both saves pass because neither has an earlier row to
  // remove.
  ASSERT_TRUE(db().save_account(account("account-1", "jan@example.com")));
  ASSERT_TRUE(db().save_mailbox(mailbox("account-1", "inbox")));
  auto a = db().delete_account("account-1");
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error(), "Błąd usuwania konta: nie");
  // The refused account deletion has left the mailbox in place. That matters, because a row
  // trigger fires only when the DELETE finds a row, and without one this call would succeed.
  auto m = db().delete_mailbox("account-1-inbox");
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error(), "Błąd usuwania skrzynki: nie");
}

}  // namespace
}  // namespace velmora
