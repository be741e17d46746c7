// The contact tools: the search text taken from `query` or `email`, limits, LIKE semantics, order, the
// row mapping with its absent fields, the exact lookup by address, and failures.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "ai_assistant/support/tool_store.h"
#include "ai_assistant/tools/contact_tools.h"

namespace velmora::ai_assistant {
namespace {

using nlohmann::json;
using Ids = std::vector<std::string>;

class Contacts : public tooltest::ToolStore {
 protected:
  // Stores one contact. The values go into the SQL text unescaped, so they must not contain a
  // single quote. A null phone or notes pointer is stored as NULL, while "" is stored as empty
  // text.
  void contact(const std::string& id, const std::string& name, const std::string& email, const char* phone = nullptr,
               const char* notes = nullptr) {
    exec(fmt::format("INSERT INTO contacts (id, name, email, phone, notes) VALUES ('{}', '{}', '{}', {}, {})", id, name,
                     email, phone ? fmt::format("'{}'", phone) : "NULL", notes ? fmt::format("'{}'", notes) : "NULL"));
  }
  Ids found(json args) { return result_ids(call("search_contacts", std::move(args))); }
};

// The address is used only when the query is blank or not a string. Trimming covers tabs, line
// ends and the no-break space, as the second case shows.
TEST_F(Contacts, SearchTextComesFromQueryElseEmail) {
  contact("ann", "Ann Smith", "ann@x.pl");
  contact("bob", "Bob", "bob@y.pl");
  struct Case {
    json args;
    Ids ids;
  };
  const Case cases[] = {
      {{{"query", "  Ann \t"}}, {"ann"}},                        // trimmed
      {{{"query", " "}, {"email", "\u00a0bob@y.pl\n"}}, {"bob"}},  // blank query gives way to the address
      {{{"query", 5}, {"email", "bob"}}, {"bob"}},
      {{{"query", "ann"}, {"email", "bob"}}, {"ann"}},             // the query wins
      {{{"query", "Ann Smith"}}, {"ann"}},                         // inner blanks stay
      {{{"query", "nobody"}}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(found(c.args), c.ids) << c.args.dump();
}

TEST_F(Contacts, LimitDefaultsToTenAndStopsAtFifty) {
  // One transaction around the sixty inserts saves a commit for each of them.
  exec("BEGIN");
  for (int i = 0; i < 60; ++i) contact(fmt::format("c{:02}", i), fmt::format("Name {:02}", i), fmt::format("c{}@x.pl", i));
  exec("COMMIT");
  struct Case {
    json limit;
    std::size_t count;
  };
  // Whole numbers from 0 up are taken and cut to 50, even 1099511627776, which does not fit 32
  // bits. Negative numbers, fractions, strings, booleans and null give the default of 10.
  const Case cases[] = {{0, 0},      {3, 3},        {500, 50},   {1099511627776ull, 50}, {-5, 10},
                        {2.5, 10},   {"5", 10},     {true, 10},  {nullptr, 10},          {50, 50}};
  for (const auto& c : cases)
    EXPECT_EQ(found({{"query", "name"}, {"limit", c.limit}}).size(), c.count) << c.limit.dump();
  EXPECT_EQ(found({{"query", "name"}}).size(), 10u);
}

TEST_F(Contacts, LikeSemanticsAndOrderByName) {
  contact("1", "zoe", "z@x.pl");
  // The percent sign in these notes is there for the "%" query: searched literally, it would find
  // this contact alone.
  contact("2", "Adam", "adam@x.pl", "+48 600", "met at 50% sale");
  contact("3", "Ćma", "cma@x.pl");
  contact("4", "bea", "b_a@x.pl", "", "");
  struct Case {
    const char* query;
    Ids ids;
  };
  // Wildcards in the query keep their LIKE meaning, so "%" finds all four contacts and "o_" finds
  // zoe through "oe".
  const Case cases[] = {
      {"%", {"2", "4", "1", "3"}},  // binary order: capitals first, then lower case, then the rest
      {"ADAM", {"2"}},              // ASCII letters in either case
      {"ćma", {}},                  // other letters only in their own case
      {"Ćma", {"3"}},
      {"b_a", {"4"}},               // "_" matches any one character, here "bea" and "b_a"
      {"o_", {"1"}},
      {"600", {"2"}},               // phone
      {"sale", {"2"}},              // notes alone
  };
  for (const auto& c : cases) EXPECT_EQ(found({{"query", c.query}}), c.ids) << c.query;
}

TEST_F(Contacts, ContactObjectsWithAbsentFieldsAsNull) {
  // The phone is stored as empty text, not NULL, and still has to come back as null.
  contact("c1", "Ann", "ann@x.pl", "", "notes");
  exec("UPDATE contacts SET default_agent_id = 'agent-1' WHERE id = 'c1'");
  auto r = call("search_contacts", {{"query", "ann"}});
  ASSERT_TRUE(r.success) << r.error.value_or("");
  EXPECT_EQ(r.function_name, "search_contacts");
  // The whole text is compared, so an absent field must be present as null and not left out.
  EXPECT_EQ(r.result.dump(),
            R"([{"default_agent_id":"agent-1","email":"ann@x.pl","id":"c1","name":"Ann","notes":"notes","phone":null}])");
}

TEST_F(Contacts, LookupByAddressIsExact) {
  contact("c1", "Ann", "Ann@X.pl", "1");
  auto conn = db_->get_connection();
  struct Case {
    const char* email;
    bool found;
  };
  // Unlike the search, the lookup neither trims nor ignores case: a trailing blank or a small "a"
  // finds nothing. That is a successful answer without a contact, not an error.
  const Case cases[] = {{"Ann@X.pl", true}, {"ann@x.pl", false}, {"Ann@X.pl ", false}, {" ", false}};
  for (const auto& c : cases) {
    auto r = tools::get_contact_by_email(conn.get(), c.email);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->has_value(), c.found) << c.email;
    if (*r) {
      // Only the exact address gets here. The two empty values at the end are the fields that were
      // never stored.
      EXPECT_EQ(**r, (tools::ContactInfo{"c1", "Ann", "Ann@X.pl", std::string("1"), std::nullopt, std::nullopt}));
    }
  }
  auto empty = tools::get_contact_by_email(conn.get(), "");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().display(), "VALIDATION_ERROR: email cannot be empty");
  // The tool itself refuses an empty text when it is called directly, without the dispatcher's
  // choice between query and email.
  auto empty_query = tools::search_contacts(conn.get(), "", std::nullopt);
  ASSERT_FALSE(empty_query);
  EXPECT_EQ(empty_query.error().display(), "VALIDATION_ERROR: search query cannot be empty");
}

TEST_F(Contacts, EngineFailuresAndWrongStoredKinds) {
  contact("c1", "Ann", "ann@x.pl");
  // X'35' is a blob holding the character 5. Its kind decides, so reading it as text fails instead
  // of giving "5".
  exec("UPDATE contacts SET phone = X'35' WHERE id = 'c1'");
  auto r = call("search_contacts", {{"query", "ann"}});
  EXPECT_FALSE(r.success);
  EXPECT_TRUE(r.result.is_null());
  // Columns count from zero, so index 3 is the phone after id, name and email. One bad row fails
  // the whole search.
  EXPECT_EQ(r.error, "DATABASE_ERROR: Invalid column type at index 3, name: phone");
  // The table is dropped last, since the case above needs a stored contact.
  exec("DROP TABLE contacts");
  r = call("search_contacts", {{"query", "ann"}});
  EXPECT_EQ(r.error, "DATABASE_ERROR: no such table: contacts");
  auto conn = db_->get_connection();
  auto lookup = tools::get_contact_by_email(conn.get(), "ann@x.pl");
  // An engine failure must come back as an error and not pass for an address that was not found.
  ASSERT_FALSE(lookup);
  EXPECT_EQ(lookup.error().code, "DATABASE_ERROR");
}

}  // namespace
}  // namespace velmora::ai_assistant
