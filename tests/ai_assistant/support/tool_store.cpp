/*
 * Keeps one store open for the whole test, and the helpers borrow connections from it. SetUp
 * creates the folder and leaves the opening to reopen, which tests can call again to have the same
 * files opened anew. Mails go in through save or raw SQL, call runs a tool on them, and cell and
 * result_ids read back the outcome.
 */
#include "ai_assistant/support/tool_store.h"

#include <stdlib.h>

#include <sqlite3.h>

#include "database/kept_connections.h"
#include "database/sql.h"

namespace velmora::ai_assistant::tooltest {

void ToolStore::SetUp() {
  char tmpl[] = "/tmp/velmora-tools-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  root_ = tmpl;
  reopen();
}

void ToolStore::reopen() {
  // Comes first so that the store has let go of its connection when the idle ones are closed. On
  // the first call from SetUp it does nothing.
  db_.reset();
  // A kept connection would be handed out again without the opening's schema pass.
  kept_connections::close_idle(root_ / "config" / "velmora_tools-user.db");
  AppHandle app;
  app.config_dir_override = root_ / "config";
  app.download_dir_override = root_ / "downloads";
  auto db = DatabaseManager::open(app, std::string("tools-user"));
  ASSERT_TRUE(db) << db.error();
  db_.emplace(std::move(*db));
}

void ToolStore::TearDown() {
  // The store closes before its files are removed.
  db_.reset();
  std::error_code ec;
  std::filesystem::remove_all(root_, ec);
}

void ToolStore::save(const MailSpec& spec) {
  MailRecord m;
  m.id = spec.id;
  m.subject = spec.subject;
  m.from_email = spec.from;
  m.to_email = spec.to;
  m.date = spec.date;
  // Derived from the id, so a mail "m1" holds "content of m1" and can be recognised in a result.
  m.content = "content of " + spec.id;
  m.preview = spec.preview;
  m.unread = spec.unread;
  m.mailbox_type = spec.mailbox;
  m.account_email = "me@x.pl";
  m.ai_sensitive = spec.sensitive;
  auto r = db_->save_mail(m);
  ASSERT_TRUE(r) << r.error();
}

void ToolStore::exec(const std::string& text) {
  auto conn = db_->get_connection();
  char* err = nullptr;
  const int rc = sqlite3_exec(conn.get(), text.c_str(), nullptr, nullptr, &err);
  EXPECT_EQ(rc, SQLITE_OK) << text << ": " << (err ? err : "");
  sqlite3_free(err);
}

std::optional<std::string> ToolStore::cell(const std::string& text) {
  auto conn = db_->get_connection();
  auto stmt = sql::Stmt::prepare(conn.get(), text);
  EXPECT_TRUE(stmt) << text;
  if (!stmt) return std::nullopt;
  auto row = stmt->step();
  if (!row || !*row || stmt->column_type(0) == SQLITE_NULL) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(sqlite3_column_text(stmt->get(), 0)));
}

FunctionCallResult ToolStore::call(std::string_view name, nlohmann::json arguments) {
  auto conn = db_->get_connection();
  FunctionCallHandler handler(conn.get());
  return handler.execute(name, std::move(arguments));
}

std::vector<std::string> ToolStore::result_ids(const FunctionCallResult& r) {
  std::vector<std::string> ids;
  EXPECT_TRUE(r.success) << r.function_name << ": " << r.error.value_or("");
  // The marker keeps a failed call from passing for an empty list in a comparison.
  if (!r.success || !r.result.is_array()) return {"<not a list>"};
  // An entry without an id keeps its place under a marker, so the count and order still show.
  for (const auto& e : r.result) ids.push_back(e.value("id", "<no id>"));
  return ids;
}

}  // namespace velmora::ai_assistant::tooltest
