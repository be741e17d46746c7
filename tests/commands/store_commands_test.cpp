// The storage commands over a real user database.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>

#include <fmt/format.h>
#include <sqlite3.h>

#include "support/command_fixture.h"
#include "support/records_json.h"
#include "database/database.h"
#include "database/mail_time.h"

namespace velmora::testing {
namespace {

using nlohmann::json;

class StoreCommands : public CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    ok("set_current_user_id", {{"userId", "store-user"}});
  }

  // The rows of a mailbox's list read in parts of `size`, each part continuing after the sort key of
  // the last row of the one before; `between(n)` runs after the n-th part.
  json read_in_parts(const json& list, std::uint32_t size, const std::function<void(int)>& between = {}) {
    json parts = json::array();
    json after = nullptr;
    for (int n = 1;; ++n) {
      json args = list;
      args["limit"] = size;
      if (!after.is_null()) args["afterSortKey"] = after;
      auto part = ok("get_mails_from_db", args);
      for (const auto& m : part) parts.push_back(m);
      if (part.size() < size) return parts;
      after = part.back()["sort_key"];
      if (between) between(n);
    }
  }
};

TEST_F(StoreCommands, AgentsPromptsContactsSettingsRoundTrip) {
  ok("save_agent_to_db", {{"agent", agent_json("ag1", "Writer")}});
  ok("save_agent_prompt_to_db", {{"prompt", prompt_json("p2", "ag1", 2)}});
  ok("save_agent_prompt_to_db", {{"prompt", prompt_json("p1", "ag1", 1)}});
  auto prompts = ok("get_agent_prompts_from_db", {{"agentId", "ag1"}});
  ASSERT_EQ(prompts.size(), 2u);
  EXPECT_EQ(prompts[0]["id"], "p1");
  // A prompt of an agent that does not exist is refused by the store.
  EXPECT_FALSE(err("save_agent_prompt_to_db", {{"prompt", prompt_json("p3", "nobody", 0)}}).empty());

  ok("save_contact_to_db", {{"contact", contact_json("c1", "Ann", "ann@example.com")}});
  EXPECT_EQ(ok("get_contacts_from_db")[0]["email"], "ann@example.com");

  EXPECT_EQ(ok("get_config_from_db", {{"key", "openai_api_key"}}), nullptr);
  ok("save_config_to_db", {{"config", config_json("cfg1", "email_signature", "-- \nAnn")}});
  EXPECT_EQ(ok("get_config_from_db", {{"key", "email_signature"}})["value"], "-- \nAnn");
  ok("delete_config_from_db", {{"key", "email_signature"}});
  EXPECT_EQ(ok("get_all_configs_from_db"), json::array());

  ok("delete_agent_from_db", {{"agentId", "ag1"}});
  EXPECT_EQ(ok("get_agents_from_db"), json::array());
  EXPECT_EQ(ok("get_agent_prompts_from_db", {{"agentId", "ag1"}}), json::array());
  ok("delete_agent_from_db", {{"agentId", "ag1"}});  // absent: still fine
}

TEST_F(StoreCommands, ClearDatabaseReportsEveryTableAndKeepsStoredFiles) {
  ok("save_agent_to_db", {{"agent", agent_json("ag1", "Writer")}});
  ok("save_mail_to_db", {{"mail", mail_json("m1", "Hello", "")}}).is_null();
  auto report = ok("clear_database");
  EXPECT_EQ(report,
            "Baza danych wyczyszczona:\n✅ mails\n✅ contacts\n✅ agents\n✅ agent_prompts\n✅ config\n"
            "✅ mailboxes\n✅ accounts");
  EXPECT_EQ(ok("get_agents_from_db"), json::array());
  EXPECT_EQ(ok("get_all_mails_from_db"), json::array());
}

TEST_F(StoreCommands, MailListsShowStoredHeadersAndRebuildThePreview) {
  // Stored headers were decoded when their message was read: a subject that still reads as an encoded
  // word is what its sender wrote, and is not decoded again.
  ok("save_mail_to_db", {{"mail", mail_json("m1", "=?UTF-8?B?WmHFvMOzxYLEhyBnxJnFm2zEhSBqYcW6xYQ=?=", "")}});
  auto list = ok("get_mails_from_db", {{"mailboxType", "inbox"}, {"accountEmail", "a@example.com"}, {"limit", 500}});
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["subject"], "=?UTF-8?B?WmHFvMOzxYLEhyBnxJnFm2zEhSBqYcW6xYQ=?=");
  EXPECT_EQ(list[0]["preview"], "=?UTF-8?B?WmHFvMOzxYLEhyBnxJnFm2zEhSBqYcW6xYQ=?=");
  // The context listing shows the stored preview instead of rebuilding it.
  auto context = ok("get_context_mails_for_email", {{"email", "sender@example.com"}, {"limit", 50}});
  ASSERT_EQ(context.size(), 1u);
  EXPECT_EQ(context[0]["preview"], "stored preview");
  // Nothing is written back.
  auto db = DatabaseManager::open(app_->paths, std::string("store-user"));
  ASSERT_TRUE(db);
  EXPECT_EQ((*db->get_mail_by_id("m1"))->subject, "=?UTF-8?B?WmHFvMOzxYLEhyBnxJnFm2zEhSBqYcW6xYQ=?=");
}

TEST_F(StoreCommands, MailFlagsAndDeletion) {
  ok("save_mail_to_db", {{"mail", mail_json("m1", "Quarterly raport", "")}});
  ok("mark_mail_as_read_in_db", {{"mailId", "m1"}});
  ok("set_mail_ai_sensitive_in_db", {{"mailId", "m1"}, {"aiSensitive", true}});
  auto all = ok("get_all_mails_from_db");
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0]["unread"], false);
  EXPECT_EQ(all[0]["ai_sensitive"], true);
  EXPECT_EQ(ok("search_mails_in_db", {{"query", "raport"}, {"limit", 10}}).size(), 1u);
  ok("delete_mail_from_db", {{"mailId", "m1"}});
  EXPECT_EQ(ok("search_mails_in_db", {{"query", "raport"}, {"limit", 10}}), json::array());
  ok("mark_mail_as_unread_in_db", {{"mailId", "m1"}});  // absent: succeeds
  EXPECT_EQ(ok("get_mails_from_db", {{"mailboxType", "inbox"}, {"accountEmail", "a@example.com"}, {"limit", 0}}),
            json::array());
}

TEST_F(StoreCommands, EveryMailWithoutContentKeepsTheRestAndTheOrder) {
  ok("save_mail_to_db", {{"mail", mail_json("m1", "First", "Content-Type: text/plain\r\n\r\nbody one")}});
  auto read = mail_json("m2", "Zgłoszenie", "Content-Type: text/plain\r\n\r\nbody two");
  read["unread"] = false;
  ok("save_mail_to_db", {{"mail", read}});
  ok("set_mail_ai_sensitive_in_db", {{"mailId", "m2"}, {"aiSensitive", true}});

  auto whole = ok("get_all_mails_from_db");
  auto also_whole = ok("get_all_mails_from_db", {{"includeContent", true}});
  auto defaulted = ok("get_all_mails_from_db", {{"includeContent", nullptr}});
  auto bare = ok("get_all_mails_from_db", {{"includeContent", false}});
  ASSERT_EQ(whole.size(), 2u);
  EXPECT_EQ(whole[0]["content"], "Content-Type: text/plain\r\n\r\nbody one");
  EXPECT_EQ(also_whole, whole);
  EXPECT_EQ(defaulted, whole);
  ASSERT_EQ(bare.size(), 2u);
  for (std::size_t i = 0; i < bare.size(); ++i) {
    EXPECT_EQ(bare[i]["content"], "") << i;
    auto expected = whole[i];
    expected["content"] = "";
    EXPECT_EQ(bare[i], expected) << i;  // same order, same header fields, same flags
  }
  EXPECT_EQ(bare[1]["subject"], "Zgłoszenie");
  EXPECT_EQ(bare[1]["ai_sensitive"], true);
  // Nothing was cut from the store.
  EXPECT_EQ(ok("get_mail_by_id_from_db", {{"mailId", "m1"}})["content"], "Content-Type: text/plain\r\n\r\nbody one");
  EXPECT_NE(err("get_all_mails_from_db", {{"includeContent", "no"}}).find("includeContent"), std::string::npos);
}

std::vector<std::string> ids_of(const json& mails) {
  std::vector<std::string> out;
  for (const auto& m : mails) out.push_back(m["id"]);
  return out;
}

TEST_F(StoreCommands, AMailListReadInPartsIsTheWholeListInItsOrder) {
  // Dates out of order, several alike (their order is then the store's own), one that does not parse,
  // and mails of another folder and another account in between.
  const char* dates[] = {"Tue, 05 Mar 2024 14:07:00 +0000", "2024-03-05T14:07:00Z", "Mon, 04 Mar 2024 09:00:00 +0100",
                         "not a date", "Tue, 05 Mar 2024 14:07:00 +0000", "Wed, 06 Mar 2024 08:00:00 +0000"};
  for (int i = 0; i < 23; ++i) {
    auto m = mail_json("a@example.com-inbox-" + std::to_string(i), "Mail " + std::to_string(i));
    m["date"] = dates[i % 6];
    ok("save_mail_to_db", {{"mail", m}});
    ok("save_mail_to_db", {{"mail", mail_json("a@example.com-sent-" + std::to_string(i), "Sent", "body", "sent")}});
    ok("save_mail_to_db", {{"mail", mail_json("b@example.com-inbox-" + std::to_string(i), "Other", "body", "inbox", "b@example.com")}});
  }
  const json list = {{"mailboxType", "inbox"}, {"accountEmail", "a@example.com"}};
  auto args = [&](std::uint32_t limit, json after) {
    json a = list;
    a["limit"] = limit;
    if (!after.is_null()) a["afterSortKey"] = after;
    return a;
  };
  const auto whole = ok("get_mails_from_db", args(500, nullptr));
  ASSERT_EQ(whole.size(), 23u);
  // Every field of the record, then the row's place, whose order is the list's.
  auto reply = call("get_mails_from_db", args(1, nullptr));
  ASSERT_TRUE(reply) << reply.error();
  std::vector<std::string> keys;
  const auto first_row = nlohmann::ordered_json::parse(*reply).at(0);
  for (const auto& [key, value] : first_row.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "subject", "from_email", "to_email", "date", "content", "preview",
                                            "unread", "mailbox_type", "account_email", "original_mailbox",
                                            "sender_type", "ai_sensitive", "created_at", "updated_at", "sort_key"}));
  for (std::size_t i = 1; i < whole.size(); ++i)
    EXPECT_GT(whole[i - 1]["sort_key"].get<std::string>(), whole[i]["sort_key"].get<std::string>()) << i;
  EXPECT_EQ(read_in_parts(list, 4), whole);
  EXPECT_EQ(read_in_parts(list, 1), whole);
  EXPECT_EQ(ok("get_mails_from_db", args(500, whole.back()["sort_key"])), json::array());
  // An absent key, or null, is the list from its start.
  auto null_key = args(500, nullptr);
  null_key["afterSortKey"] = nullptr;
  EXPECT_EQ(ok("get_mails_from_db", null_key), whole);

  // The row of the key may be gone: the list goes on after its place.
  ok("delete_mail_from_db", {{"mailId", whole[5]["id"]}});
  auto after_gone = ok("get_mails_from_db", args(4, whole[5]["sort_key"]));
  EXPECT_EQ(after_gone, json(std::vector<json>(whole.begin() + 6, whole.begin() + 10)));

  // Keys the list never gave are refused, and a key that is not a text rejects the call.
  const std::string good = whole[3]["sort_key"];
  const std::string time = good.substr(0, good.find('\t'));
  for (const std::string& bad : {std::string(""), time, good + "0", good.substr(good.find('\t') + 1), time + "\t",
                                 time + "\tB0f", time + "\tAg", time + "\tAF", time + "\tQ" + std::string(17, '1'),
                                 time + "\t0" + std::string(16, 'f'), time + "\t0" + std::string(15, '1')})
    EXPECT_NE(err("get_mails_from_db", args(4, bad)).find("nieprawidłowy klucz miejsca na liście"), std::string::npos)
        << bad;
  EXPECT_NE(err("get_mails_from_db", args(4, 7)).find("afterSortKey"), std::string::npos);
}

// Rows that an older version stored without a sortable time, and a mail without a Date header that is
// fetched again while the list is read, each come once, in their place, in the first part and in the
// parts after it.
TEST_F(StoreCommands, RowsWithoutATimeAndAMailFetchedAgainKeepTheirPlaceWhileAListIsReadInParts) {
  // Mail n is n minutes older than mail 0.
  for (int n = 0; n < 30; ++n) {
    auto m = mail_json("a@example.com-inbox-" + std::to_string(n), "Mail " + std::to_string(n));
    m["date"] = fmt::format("Tue, 05 Mar 2024 {:02d}:{:02d}:00 +0000", 12 - (n + 59) / 60, (60 - n % 60) % 60);
    ok("save_mail_to_db", {{"mail", m}});
  }
  // Read without a Date header at 11:39:30, between mails 20 and 21.
  auto dateless = mail_json("a@example.com-inbox-dateless", "No date");
  dateless["date"] = "2024-03-05T11:39:30+00:00";
  ok("save_mail_to_db", {{"mail", dateless}});
  // Stored without a sortable time: one first stored between mails 9 and 10, one today (the newest).
  for (const char* id : {"a@example.com-inbox-old", "a@example.com-inbox-new"})
    ok("save_mail_to_db", {{"mail", mail_json(id, id)}});
  {
    auto db = DatabaseManager::open(app_->paths, std::string("store-user"));
    ASSERT_TRUE(db) << db.error();
    auto conn = db->get_connection();
    ASSERT_EQ(sqlite3_exec(conn.get(),
                           "UPDATE mails SET date_utc = NULL, created_at = '2024-03-05 11:50:30' "
                           "WHERE id = 'a@example.com-inbox-old';"
                           "UPDATE mails SET date_utc = NULL WHERE id = 'a@example.com-inbox-new'",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
  }
  std::vector<std::string> expected = {"a@example.com-inbox-new"};
  for (int n = 0; n < 30; ++n) {
    expected.push_back("a@example.com-inbox-" + std::to_string(n));
    if (n == 9) expected.push_back("a@example.com-inbox-old");
    if (n == 20) expected.push_back("a@example.com-inbox-dateless");
  }
  const json list = {{"mailboxType", "inbox"}, {"accountEmail", "a@example.com"}};
  json whole_args = list;
  whole_args["limit"] = 500;
  const auto whole = ok("get_mails_from_db", whole_args);
  EXPECT_EQ(ids_of(whole), expected);
  for (std::uint32_t size : {1u, 4u, 7u}) EXPECT_EQ(ids_of(read_in_parts(list, size)), expected) << size;

  // Fetched again (a new time of reading) once the first part is read: it stays where it was.
  auto again = dateless;
  again["date"] = receive_time_now();
  const auto parts = read_in_parts(list, 4, [&](int n) {
    if (n == 1) ok("save_mail_to_db", {{"mail", again}});
  });
  EXPECT_EQ(ids_of(parts), expected);
  const auto row_of = [](const json& mails) {
    const auto is_dateless = [](const json& m) { return m["id"] == "a@example.com-inbox-dateless"; };
    return *std::find_if(mails.begin(), mails.end(), is_dateless);
  };
  const auto now = ok("get_mails_from_db", whole_args);
  EXPECT_EQ(ids_of(now), expected);
  EXPECT_EQ(row_of(now)["date"], "2024-03-05T11:39:30+00:00");
  EXPECT_EQ(row_of(now)["sort_key"], row_of(whole)["sort_key"]);
}

// A long list read around a place, as a page that holds only the rows near its view reads it: the rows
// past an offset (counted from the top or from the end), the rows after a row and the rows before it
// are each that slice of the whole list, rows without a sortable time in their place among them, also
// when the row of the key is gone.
TEST_F(StoreCommands, AMailListIsReadAroundAPlaceInItsOrder) {
  for (int n = 0; n < 40; ++n) {
    auto m = mail_json("a@example.com-inbox-" + std::to_string(n), "Mail " + std::to_string(n));
    // Several alike (their order is then the store's own) and one that does not parse.
    m["date"] = n == 17 ? "not a date" : fmt::format("Tue, 05 Mar 2024 10:{:02d}:00 +0000", 59 - n / 2);
    ok("save_mail_to_db", {{"mail", m}});
    ok("save_mail_to_db", {{"mail", mail_json("b@example.com-inbox-" + std::to_string(n), "Other", "body", "inbox", "b@example.com")}});
  }
  {
    auto db = DatabaseManager::open(app_->paths, std::string("store-user"));
    ASSERT_TRUE(db) << db.error();
    auto conn = db->get_connection();
    ASSERT_EQ(sqlite3_exec(conn.get(), "UPDATE mails SET date_utc = NULL, created_at = '2024-03-05 10:45:30' "
                                       "WHERE id = 'a@example.com-inbox-25'",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
  }
  const json list = {{"mailboxType", "inbox"}, {"accountEmail", "a@example.com"}};
  auto read = [&](std::uint32_t limit, const char* place = nullptr, json at = nullptr, bool from_end = false) {
    json a = list;
    a["limit"] = limit;
    if (place) a[place] = at;
    if (from_end) a["fromEnd"] = true;
    return ok("get_mails_from_db", a);
  };
  const auto whole = read(500);
  ASSERT_EQ(whole.size(), 40u);
  const auto slice = [&](long from, long to) {
    from = std::clamp(from, 0L, 40L);
    to = std::clamp(to, from, 40L);
    return json(std::vector<json>(whole.begin() + from, whole.begin() + to));
  };
  for (long at : {0L, 1L, 5L, 17L, 24L, 25L, 26L, 38L, 39L})
    for (std::uint32_t limit : {1u, 3u, 10u}) {
      const std::string key = whole[at]["sort_key"];
      EXPECT_EQ(read(limit, "offset", at), slice(at, at + limit)) << at << " " << limit;
      EXPECT_EQ(read(limit, "afterSortKey", key), slice(at + 1, at + 1 + limit)) << at << " " << limit;
      EXPECT_EQ(read(limit, "beforeSortKey", key), slice(at - limit, at)) << at << " " << limit;
      EXPECT_EQ(read(limit, "offset", at, true), slice(40 - at - limit, 40 - at)) << at << " " << limit;
    }
  EXPECT_EQ(read(5, nullptr, nullptr, true), slice(35, 40));
  EXPECT_EQ(read(5, "offset", 40, true), json::array());
  EXPECT_EQ(read(10, "offset", 40), json::array());
  EXPECT_EQ(read(10, "offset", 4000000000u), json::array());
  EXPECT_EQ(read(10, "offset", 0), slice(0, 10));
  EXPECT_EQ(read(10, "offset", nullptr), slice(0, 10));
  EXPECT_EQ(read(0, "beforeSortKey", whole[5]["sort_key"]), json::array());
  // The row of the key gone: the rows on either side of its place.
  ok("delete_mail_from_db", {{"mailId", whole[20]["id"]}});
  const std::string gone = whole[20]["sort_key"];
  EXPECT_EQ(read(3, "beforeSortKey", gone), slice(17, 20));
  EXPECT_EQ(read(3, "afterSortKey", gone), slice(21, 24));
  EXPECT_EQ(read(3, "offset", 20), slice(21, 24));
  EXPECT_EQ(read(3, "offset", 19, true), slice(17, 20));

  // One place at a time; a place that is not of its kind rejects the call.
  json both = list;
  both["limit"] = 3;
  both["afterSortKey"] = whole[2]["sort_key"];
  both["beforeSortKey"] = whole[9]["sort_key"];
  EXPECT_NE(err("get_mails_from_db", both).find("exclude each other"), std::string::npos);
  both.erase("beforeSortKey");
  both["offset"] = 4;
  EXPECT_NE(err("get_mails_from_db", both).find("exclude each other"), std::string::npos);
  json bad = list;
  bad["limit"] = 3;
  bad["offset"] = -1;
  EXPECT_NE(err("get_mails_from_db", bad).find("offset"), std::string::npos);
  bad.erase("offset");
  bad["beforeSortKey"] = "2024";
  EXPECT_NE(err("get_mails_from_db", bad).find("nieprawidłowy klucz miejsca na liście"), std::string::npos);
}

// One folder's list among several folders of one type (every folder the server does not name is typed
// "inbox"): the store gives the mails the folder owns, as the counters count them, in the list's order,
// read from its top, around a place or past an offset; and counts them.
TEST_F(StoreCommands, AFolderListIsItsOwnMailsAsTheCountersCountThem) {
  ok("save_account_to_db", {{"account", account_json("acc1", "a@example.com")}});
  ok("save_mailbox_to_db", {{"mailbox", mailbox_json("acc1-inbox", "acc1", "inbox")}});
  for (const char* name : {"Work", "Work2"}) {
    auto m = mailbox_json(std::string("acc1-inbox_") + name, "acc1", "inbox");
    m["name"] = name;
    ok("save_mailbox_to_db", {{"mailbox", m}});
  }
  // Mail n is n minutes older than mail 0, every third one of Work, every fifth of Work2; a few ids of no
  // folder's scope belong to the main folder.
  std::map<std::string, std::vector<std::string>> owned;
  for (int n = 0; n < 30; ++n) {
    const std::string box = n % 3 == 0 ? "acc1-inbox_Work" : n % 5 == 0 ? "acc1-inbox_Work2" : "acc1-inbox";
    const std::string scope = box == "acc1-inbox" ? (n % 7 == 1 ? "inbox-Work-x" : "inbox") : "inbox-" + box.substr(11);
    const std::string id = "a@example.com-" + scope + "-" + std::to_string(100 + n);
    auto m = mail_json(id, "Mail " + std::to_string(n));
    m["date"] = fmt::format("Tue, 05 Mar 2024 10:{:02d}:00 +0000", 59 - n);
    ok("save_mail_to_db", {{"mail", m}});
    owned[box].push_back(id);
  }
  const auto counters = ok("get_mail_counters_from_db")["folders"];
  for (const auto& [box, ids] : owned) {
    json list = {{"mailboxType", "inbox"}, {"accountEmail", "a@example.com"}, {"mailboxId", box}};
    json a = list;
    a["limit"] = 500;
    const auto whole = ok("get_mails_from_db", a);
    EXPECT_EQ(ids_of(whole), ids) << box;
    EXPECT_EQ(ok("count_mail_list_from_db", list), ids.size()) << box;
    const auto counted = std::find_if(counters.begin(), counters.end(), [&](const json& f) { return f["mailbox_id"] == box; });
    ASSERT_NE(counted, counters.end());
    EXPECT_EQ((*counted)["total"], ids.size()) << box;
    a["limit"] = 2;
    a["offset"] = 1;
    EXPECT_EQ(ids_of(ok("get_mails_from_db", a)), std::vector<std::string>(ids.begin() + 1, ids.begin() + 3)) << box;
    a.erase("offset");
    a["beforeSortKey"] = whole[3]["sort_key"];
    EXPECT_EQ(ids_of(ok("get_mails_from_db", a)), std::vector<std::string>(ids.begin() + 1, ids.begin() + 3)) << box;
  }
  // The whole type, as before, without a folder; a folder the store does not hold, or of another type
  // or account, is refused.
  EXPECT_EQ(ok("count_mail_list_from_db", {{"mailboxType", "inbox"}, {"accountEmail", "a@example.com"}}), 30);
  for (const json& wrong : {json{{"mailboxType", "inbox"}, {"accountEmail", "a@example.com"}, {"mailboxId", "nope"}},
                            json{{"mailboxType", "sent"}, {"accountEmail", "a@example.com"}, {"mailboxId", "acc1-inbox"}},
                            json{{"mailboxType", "inbox"}, {"accountEmail", "b@example.com"}, {"mailboxId", "acc1-inbox"}}}) {
    json a = wrong;
    a["limit"] = 5;
    EXPECT_NE(err("get_mails_from_db", a).find("nie znaleziona"), std::string::npos) << wrong.dump();
    EXPECT_NE(err("count_mail_list_from_db", wrong).find("nie znaleziona"), std::string::npos) << wrong.dump();
  }
}

// The search box and the sender filter narrowed in the store: the rows whose subject, sender or preview
// as the list shows them hold the text in any case, or of that sender type, in the list's order,
// placed and counted like the whole list.
TEST_F(StoreCommands, TheSearchBoxAndTheSenderFilterNarrowAListInTheStore) {
  struct Stored {
    const char* subject;
    const char* from;
    const char* sender_type;
  };
  const Stored stored[] = {
      {"Faktura 12/2024", "boss@example.test", "human"},
      {"  spotkanie  ", "QUOKKA.Zoo@example.test", "automated"},
      {"ŻUBR w puszczy", "leśniczy@example.test", "human"},
      {"", "nobody@example.test", ""},
      {"Ein großes Angebot", "\u212Aelvin <k@example.test>", "automated"},
      {"İstanbul'da toplantı", "ali@example.test", "human"},
      {"A subject of more than fifty characters that the preview cuts short", "long@example.test", "human"},
      {"=?UTF-8?B?WmHFvMOzxYLEhw==?=", "enc@example.test", "automated"},
      {"ΟΔΟΣ", "greek@example.test", "human"},
  };
  for (std::size_t n = 0; n < std::size(stored); ++n) {
    auto m = mail_json("a@example.com-inbox-" + std::to_string(n), stored[n].subject);
    m["from_email"] = stored[n].from;
    m["sender_type"] = stored[n].sender_type;
    m["date"] = fmt::format("Tue, 05 Mar 2024 10:{:02d}:00 +0000", 59 - static_cast<int>(n));
    ok("save_mail_to_db", {{"mail", m}});
  }
  struct Case {
    const char* filter;
    const char* sender_type;
    std::vector<int> rows;
  };
  const Case cases[] = {
      {"faktura", nullptr, {0}},
      {"FAKTURA 12", nullptr, {0}},
      {"quokka", nullptr, {1}},
      {"spotkanie", nullptr, {1}},
      {"żubr", nullptr, {2}},
      {"ŻUBR", nullptr, {2}},
      {"leśn", nullptr, {2}},
      {"brak", nullptr, {3}},              // an empty subject shows as "Brak"
      {"kelvin", nullptr, {4}},            // U+212A lower-cases to "k"
      {"große", nullptr, {4}},
      {"i\u0307stanbul", nullptr, {5}},   // U+0130 lower-cases to "i" and a combining dot
      {"istanbul", nullptr, {}},
      {"cuts short", nullptr, {6}},
      {"that th...", nullptr, {6}},        // the preview's own "..."
      {"=?utf-8?b?", nullptr, {7}},        // a stored encoded word is shown, and searched, as stored
      {"οδος", nullptr, {8}},              // the final sigma
      {"οδοσ", nullptr, {}},
      {"@example.test", nullptr, {0, 1, 2, 3, 4, 5, 6, 7, 8}},
      {"@example.test", "automated", {1, 4, 7}},
      {"", "human", {0, 2, 5, 6, 8}},
      {"", "", {0, 1, 2, 3, 4, 5, 6, 7, 8}},  // no sender type: no filter, as in the page
      {"example", "nobody", {}},
  };
  const json list = {{"mailboxType", "inbox"}, {"accountEmail", "a@example.com"}};
  for (const Case& c : cases) {
    json narrowed = list;
    if (*c.filter) narrowed["filter"] = c.filter;
    if (c.sender_type) narrowed["senderType"] = c.sender_type;
    std::vector<std::string> expected;
    for (int n : c.rows) expected.push_back("a@example.com-inbox-" + std::to_string(n));
    json a = narrowed;
    a["limit"] = 500;
    const auto rows = ok("get_mails_from_db", a);
    EXPECT_EQ(ids_of(rows), expected) << c.filter << " " << (c.sender_type ? c.sender_type : "-");
    EXPECT_EQ(ok("count_mail_list_from_db", narrowed), expected.size()) << c.filter;
    if (rows.size() < 3) continue;
    // Placed in the narrowed list: past an offset, and around a row of it.
    a["limit"] = 1;
    a["offset"] = 1;
    EXPECT_EQ(ids_of(ok("get_mails_from_db", a)), std::vector<std::string>{expected[1]}) << c.filter;
    a.erase("offset");
    a["afterSortKey"] = rows[0]["sort_key"];
    EXPECT_EQ(ids_of(ok("get_mails_from_db", a)), std::vector<std::string>{expected[1]}) << c.filter;
    a.erase("afterSortKey");
    a["beforeSortKey"] = rows[2]["sort_key"];
    EXPECT_EQ(ids_of(ok("get_mails_from_db", a)), std::vector<std::string>{expected[1]}) << c.filter;
    a.erase("beforeSortKey");
    a["offset"] = 1;
    a["fromEnd"] = true;
    EXPECT_EQ(ids_of(ok("get_mails_from_db", a)), std::vector<std::string>{expected[expected.size() - 2]}) << c.filter;
  }
}

TEST_F(StoreCommands, MailCountersCountEachMailInItsFolderAndItsKind) {
  ok("save_account_to_db", {{"account", account_json("acc1", "a@example.com")}});
  for (const char* t : {"inbox", "sent"})
    ok("save_mailbox_to_db", {{"mailbox", mailbox_json(std::string("acc1-") + t, "acc1", t)}});
  // A second folder of type inbox: its mails' ids carry its name.
  auto work = mailbox_json("acc1-inbox_work", "acc1", "inbox");
  work["name"] = "Work";
  ok("save_mailbox_to_db", {{"mailbox", work}});
  auto mail = [&](const std::string& id, bool unread, const std::string& type = "inbox",
                  const std::string& account = "a@example.com") {
    auto m = mail_json(id, "s", "Content-Type: text/plain\r\n\r\nbody", type, account);
    m["unread"] = unread;
    ok("save_mail_to_db", {{"mail", m}});
  };
  mail("a@example.com-inbox-1", true);
  mail("a@example.com-inbox-2", false);
  mail("a@example.com-inbox-Work-7", true);
  mail("a@example.com-inbox-Work-x", false);  // not a UID of Work: the main folder's
  mail("a@example.com-sent-local-1", false, "sent");
  mail("b@example.com-inbox-1", true, "inbox", "b@example.com");  // no configured account

  auto counters = ok("get_mail_counters_from_db");
  auto by_id = [](json folders) {
    std::sort(folders.begin(), folders.end(), [](const json& a, const json& b) { return a["mailbox_id"] < b["mailbox_id"]; });
    return folders;
  };
  EXPECT_EQ(by_id(counters["folders"]), json::parse(R"([
    {"mailbox_id":"acc1-inbox","total":3,"unread":1},
    {"mailbox_id":"acc1-inbox_work","total":1,"unread":1},
    {"mailbox_id":"acc1-sent","total":1,"unread":0}])"));
  EXPECT_EQ(counters["kinds"], json::parse(R"([
    {"mailbox_type":"inbox","account_email":"a@example.com","total":4,"unread":2},
    {"mailbox_type":"inbox","account_email":"b@example.com","total":1,"unread":1},
    {"mailbox_type":"sent","account_email":"a@example.com","total":1,"unread":0}])"));

  // The counters follow the store's changes.
  ok("mark_mail_as_read_in_db", {{"mailId", "a@example.com-inbox-Work-7"}});
  EXPECT_EQ(by_id(ok("get_mail_counters_from_db")["folders"])[1]["unread"], 0);
}

TEST_F(StoreCommands, MailCountersOfAnEmptyStore) {
  EXPECT_EQ(ok("get_mail_counters_from_db"), json::parse(R"({"folders":[],"kinds":[]})"));
}

TEST_F(StoreCommands, AccountsAndMailboxesWithTheirCascade) {
  ok("save_account_to_db", {{"account", account_json("acc1", "a@example.com")}});
  EXPECT_FALSE(err("save_mailbox_to_db", {{"mailbox", mailbox_json("acc2-inbox", "acc2", "inbox")}}).empty());
  for (const char* t : {"inbox", "sent", "drafts", "trash", "archive", "spam"})
    ok("save_mailbox_to_db", {{"mailbox", mailbox_json(std::string("acc1-") + t, "acc1", t)}});
  auto boxes = ok("get_mailboxes_for_account_from_db", {{"accountId", "acc1"}});
  ASSERT_EQ(boxes.size(), 6u);
  EXPECT_EQ(boxes[0]["mailbox_type"], "archive");
  ok("save_mail_to_db", {{"mail", mail_json("m1", "kept", "")}});
  ok("delete_account_from_db", {{"accountId", "acc1"}});
  EXPECT_EQ(ok("get_mailboxes_from_db"), json::array());
  EXPECT_EQ(ok("get_all_mails_from_db").size(), 1u);  // mails name their account only by address
}

TEST_F(StoreCommands, TwoWritersOnOneDatabaseLoseNothing) {
  ok("get_contacts_from_db");  // the database exists before the writers race
  constexpr int kWriters = 16;
  std::atomic<int> failed{0};
  for (int i = 0; i < kWriters; ++i) {
    auto id = std::to_string(i);
    commands::dispatch(*app_, "save_contact_to_db",
                       {{"contact", contact_json("c" + id, "N" + id, id + "@example.com")}},
                       [&](Result<std::string> r) {
                         if (!r) {
                           ++failed;
                           EXPECT_NE(r.error().find("locked"), std::string::npos) << r.error();
                         }
                       });
  }
  app_->pool().wait_idle();
  EXPECT_EQ(ok("get_contacts_from_db").size(), static_cast<std::size_t>(kWriters - failed.load()));
  EXPECT_EQ(failed.load(), 0);
}

}  // namespace
}  // namespace velmora::testing
