// Users: listing, switching, creating through the first account, deleting.
#include <gtest/gtest.h>

#include <fstream>

#include "support/command_fixture.h"
#include "support/records_json.h"
#include "core/current_user.h"
#include "database/database.h"

namespace velmora::testing {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

class Users : public CommandTest {
 protected:
  // Creates the file when missing; never truncates one a kept connection may have mapped.
  void touch(const std::string& name) {
    fs::create_directories(dir_);
    std::ofstream(dir_ / name, std::ios::app) << "";
  }
};

TEST_F(Users, NoUserAtAll) {
  EXPECT_EQ(ok("get_current_user_id"), nullptr);
  EXPECT_EQ(ok("get_available_users"), json::array());
}

TEST_F(Users, ListingAndAdoptionMatchOnlyDatabaseFiles) {
  touch("velmora_.db");
  touch("velmora_other.db-wal");
  touch("encryption_other.key");
  touch("velmora.db");
  EXPECT_EQ(ok("get_available_users"), json::array({""}));
  EXPECT_EQ(ok("get_current_user_id"), "");  // the empty id is adopted
}

TEST_F(Users, AdoptionTakesTheFirstNameInSortedOrder) {
  for (const char* n : {"velmora_zeta.db", "velmora_alpha.db", "velmora_mid.db"}) touch(n);
  EXPECT_EQ(ok("get_available_users"), json::array({"alpha", "mid", "zeta"}));
  EXPECT_EQ(get_user_id_from_state(*app_), "alpha");
  EXPECT_EQ(app_->current_user.get(), "alpha");
}

TEST_F(Users, SetAndClearCurrentUser) {
  ok("set_current_user_id", {{"userId", " spaced id "}});
  EXPECT_EQ(ok("get_current_user_id"), " spaced id ");  // stored unchanged
  ok("set_current_user_id", {{"userId", nullptr}});
  EXPECT_EQ(app_->current_user.get(), std::nullopt);
  ok("set_current_user_id", {{"userId", "x"}});
  ok("set_current_user_id", json::object());
  EXPECT_EQ(app_->current_user.get(), std::nullopt);
}

TEST_F(Users, FirstAccountCreatesTheUserFromItsTrimmedAddress) {
  ok("save_account_to_db", {{"account", account_json("account-1", "  jan.kowalski@example.com \t")}});
  EXPECT_EQ(app_->current_user.get(), "jan_kowalski_example_com");
  EXPECT_TRUE(fs::exists(dir_ / "velmora_jan_kowalski_example_com.db"));
  EXPECT_TRUE(fs::exists(dir_ / "encryption_jan_kowalski_example_com.key"));
  auto accounts = ok("get_accounts_from_db");
  ASSERT_EQ(accounts.size(), 1u);
  EXPECT_EQ(accounts[0]["password"], "secret-pw");  // the page's form edits whole records
}

// The page names a new account's database by asking for it: the store's own rule, letters and digits of
// any script kept, the same name the first account's save gives its user.
TEST_F(Users, TheDatabaseNameOfAnAddressIsTheStoresRule) {
  const std::pair<const char*, const char*> cases[] = {
      {"anna.kowalska@example.com", "anna_kowalska_example_com"},
      {"anna_kowalska@example.com", "anna_kowalska_example_com"},
      {"zażółć@x.pl", "zażółć_x_pl"},
      {"日本@例え.jp", "日本_例え_jp"},
      {"a-b+c@d", "a-b_c_d"},
      {" \tjan@x.pl  ", "jan_x_pl"},
      {"x😀y@z", "x_y_z"},
      {"", ""},
  };
  for (const auto& [email, id] : cases) EXPECT_EQ(ok("get_user_id_for_email", {{"email", email}}), id) << email;
  EXPECT_EQ(err("get_user_id_for_email"),
            "invalid args `email` for command `get_user_id_for_email`: command get_user_id_for_email missing "
            "required key email");
  EXPECT_EQ(ok("get_available_users"), json::array()) << "asking creates no database";

  ok("save_account_to_db", {{"account", account_json("account-1", "żaneta.nowak@example.com")}});
  EXPECT_EQ(ok("get_current_user_id"), ok("get_user_id_for_email", {{"email", "żaneta.nowak@example.com"}}));
  EXPECT_EQ(ok("get_available_users"), json::array({"żaneta_nowak_example_com"}));
}

TEST_F(Users, AccountGoesIntoAnExistingUserInsteadOfANewOne) {
  ok("set_current_user_id", {{"userId", "first"}});
  ok("save_account_to_db", {{"account", account_json("account-1", "a@example.com")}});
  ok("set_current_user_id", {{"userId", nullptr}});
  ok("save_account_to_db", {{"account", account_json("account-2", "b@example.com")}});
  EXPECT_EQ(app_->current_user.get(), "first");
  EXPECT_FALSE(fs::exists(dir_ / "velmora_b_example_com.db"));
  EXPECT_EQ(ok("get_accounts_from_db").size(), 2u);
}

// "x.y@host" and "x_y@host" give one database name: the second address may not move into the first one's
// store, whichever way the user was chosen; the first one's account and the files stay as they were.
TEST_F(Users, SecondAddressOfTheSameDatabaseNameIsRefused) {
  ok("save_account_to_db", {{"account", account_json("account-1", "x.y@example.com")}});
  ASSERT_EQ(app_->current_user.get(), "x_y_example_com");
  const std::string refused =
      "Nie można dodać konta x_y@example.com: baza danych x_y_example_com należy już do konta x.y@example.com (oba "
      "adresy dają tę samą nazwę bazy)";
  // As the page adds an account: the user named after the new address, then the save.
  ok("set_current_user_id", {{"userId", "x_y_example_com"}});
  EXPECT_EQ(err("save_account_to_db", {{"account", account_json("account-2", "x_y@example.com")}}), refused);
  // Without a user, the existing database is adopted and the same refusal comes.
  ok("set_current_user_id", {{"userId", nullptr}});
  EXPECT_EQ(err("save_account_to_db", {{"account", account_json("account-2", " x_y@example.com ")}}),
            "Nie można dodać konta x_y@example.com: baza danych x_y_example_com należy już do konta x.y@example.com "
            "(oba adresy dają tę samą nazwę bazy)");
  auto accounts = ok("get_accounts_from_db");
  ASSERT_EQ(accounts.size(), 1u);
  EXPECT_EQ(accounts[0]["email"], "x.y@example.com");
  EXPECT_EQ(ok("get_available_users"), json::array({"x_y_example_com"}));

  // The owner's own account is still edited in place.
  json edited = account_json("account-1", "x.y@example.com");
  edited["server"] = "imap.other.example";
  ok("save_account_to_db", {{"account", edited}});
  // Another address whose name is not the database's may still be kept beside the owner's, as before.
  ok("save_account_to_db", {{"account", account_json("account-4", "other@example.com")}});
  accounts = ok("get_accounts_from_db");
  ASSERT_EQ(accounts.size(), 2u);
  EXPECT_EQ(accounts[1]["server"], "imap.other.example");
}

TEST_F(Users, BlankAddressWithoutUserCreatesNothing) {
  EXPECT_EQ(err("save_account_to_db", {{"account", account_json("account-1", "   ")}}),
            "Brak user_id i pusty email konta - nie można utworzyć bazy danych");
  EXPECT_FALSE(fs::exists(dir_ / "velmora_.db"));
  EXPECT_EQ(app_->current_user.get(), std::nullopt);
}

TEST_F(Users, AccountEmailForUser) {
  // An id without a database answers null and creates nothing.
  EXPECT_EQ(ok("get_account_email_for_user", {{"userId", "ghost"}}), nullptr);
  EXPECT_FALSE(fs::exists(dir_ / "velmora_ghost.db"));

  ok("set_current_user_id", {{"userId", "u"}});
  ok("save_account_to_db", {{"account", account_json("account-b", "b@example.com")}});
  ok("save_account_to_db", {{"account", account_json("account-a", "a@example.com")}});
  ok("set_current_user_id", {{"userId", "someone-else"}});
  EXPECT_EQ(ok("get_account_email_for_user", {{"userId", "u"}}), "a@example.com");
  EXPECT_EQ(app_->current_user.get(), "someone-else");
}

TEST_F(Users, DeletingTheCurrentUserRemovesItsFilesAndClearsTheState) {
  ok("save_account_to_db", {{"account", account_json("account-1", "a@example.com")}});
  touch("velmora_a_example_com.db-wal");
  touch("velmora_a_example_com.db-shm");
  ok("delete_user_database", {{"userId", "a_example_com"}});
  for (const char* n : {"velmora_a_example_com.db", "velmora_a_example_com.db-wal", "velmora_a_example_com.db-shm",
                        "encryption_a_example_com.key"})
    EXPECT_FALSE(fs::exists(dir_ / n)) << n;
  EXPECT_EQ(app_->current_user.get(), std::nullopt);
  // An id with no files succeeds.
  ok("delete_user_database", {{"userId", "nobody"}});
}

TEST_F(Users, DeletingAnotherUserKeepsTheStateAndAdoptsWhenNoneIsSet) {
  ok("set_current_user_id", {{"userId", "one"}});
  ok("get_agents_from_db");
  ok("set_current_user_id", {{"userId", "two"}});
  ok("get_agents_from_db");
  ok("delete_user_database", {{"userId", "one"}});
  EXPECT_EQ(app_->current_user.get(), "two");

  ok("set_current_user_id", json::object());
  ok("delete_user_database", {{"userId", "nobody"}});
  EXPECT_EQ(app_->current_user.get(), "two");  // the remaining database was adopted
}

TEST_F(Users, IdsAreComparedUnsanitisedWhenClearingTheState) {
  ok("set_current_user_id", {{"userId", "a@b"}});
  ok("get_agents_from_db");
  ok("delete_user_database", {{"userId", "a.b"}});  // same files, different id
  EXPECT_FALSE(fs::exists(dir_ / "velmora_a_b.db"));
  EXPECT_EQ(app_->current_user.get(), "a@b");
}

// Switching users closes the idle connections of the one who left; each command reads the current
// user's own store.
TEST_F(Users, SwitchingUsersClosesTheLeftUsersIdleConnections) {
  ok("set_current_user_id", {{"userId", "one"}});
  ok("save_contact_to_db", {{"contact", contact_json("c1", "Jedna", "one@example.com")}});
  EXPECT_TRUE(is_database_file_open(dir_ / "velmora_one.db")) << "kept for the next command";
  ok("set_current_user_id", {{"userId", "two"}});
  EXPECT_FALSE(is_database_file_open(dir_ / "velmora_one.db"));
  EXPECT_EQ(ok("get_contacts_from_db"), json::array());
  ok("set_current_user_id", {{"userId", "one"}});
  EXPECT_EQ(ok("get_contacts_from_db").size(), 1u);
}

TEST_F(Users, DeletingADatabaseThatIsOpenIsRefused) {
  ok("set_current_user_id", {{"userId", "busy"}});
  ok("get_agents_from_db");
  auto db = DatabaseManager::open(app_->paths, std::string("busy"));
  ASSERT_TRUE(db) << db.error();
  auto text = err("delete_user_database", {{"userId", "busy"}});
  EXPECT_TRUE(text.starts_with("Błąd usuwania pliku bazy danych: ")) << text;
  EXPECT_TRUE(fs::exists(dir_ / "velmora_busy.db"));
  EXPECT_TRUE(fs::exists(dir_ / "encryption_busy.key"));
}

}  // namespace
}  // namespace velmora::testing
