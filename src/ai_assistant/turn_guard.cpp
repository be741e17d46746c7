#include "ai_assistant/turn_guard.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_set>

#include <fmt/core.h>
#include <openssl/evp.h>

#include "ai_assistant/tools/database_query.h"
#include "classify/classifier.h"
#include "database/mail_flags.h"
#include "database/sql.h"

namespace velmora::ai_assistant {
namespace {

using nlohmann::json;

// Reads stored mails by id as the detector reads them, with their flag: one statement for a whole result.
class MailReader {
 public:
  static Result<MailReader> prepare(sqlite3* db) {
    auto has_flag = tools::has_column(db, "mails", "ai_sensitive");
    if (!has_flag) return fail(has_flag.error().display());
    const std::string text = fmt::format(
        "SELECT id, subject, from_email, to_email, preview, content, {} FROM mails WHERE id = ?1",
        *has_flag ? tools::kMarkedSensitive : std::string_view("0"));
    auto stmt = sql::Stmt::prepare(db, text);
    if (!stmt) return fail(stmt.error());
    return MailReader(std::move(*stmt));
  }

  // The mail and its flag; none when no mail has the id. The statement is done with the row on return,
  // so the detector may mark the mail.
  Result<std::optional<std::pair<MailRecord, bool>>> read(std::string_view id) {
    sqlite3_reset(stmt_.get());
    if (auto r = stmt_.bind(1, id); !r) return fail(r.error());
    auto row = stmt_.step();
    if (!row) return fail(row.error());
    if (!*row) return std::optional<std::pair<MailRecord, bool>>();
    MailRecord m;
    std::string* fields[] = {&m.id, &m.subject, &m.from_email, &m.to_email, &m.preview, &m.content};
    for (int i = 0; i < 6; ++i) {
      // Whatever the storage class, the detector reads the text SQLite makes of it.
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_.get(), i));
      if (p) fields[i]->assign(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_.get(), i)));
    }
    const bool marked = stmt_.column_int64(6) != 0;
    sqlite3_reset(stmt_.get());
    return std::optional<std::pair<MailRecord, bool>>(std::make_pair(std::move(m), marked));
  }

 private:
  explicit MailReader(sql::Stmt stmt) : stmt_(std::move(stmt)) {}
  sql::Stmt stmt_;
};

using Digest = std::array<unsigned char, 32>;

// A SHA-256 of every field the detector reads, each with its length, so that no two different mails
// share one; none when the digest cannot be made.
std::optional<Digest> detector_input_digest(const MailRecord& mail) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return std::nullopt;
  for (const std::string* field :
       {&mail.id, &mail.subject, &mail.from_email, &mail.to_email, &mail.preview, &mail.content}) {
    const std::uint64_t size = field->size();
    if (EVP_DigestUpdate(ctx.get(), &size, sizeof size) != 1 ||
        EVP_DigestUpdate(ctx.get(), field->data(), field->size()) != 1)
      return std::nullopt;
  }
  Digest digest{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest.data(), &length) != 1 || length != digest.size()) return std::nullopt;
  return digest;
}

// The mails the detector has passed in this process, by the digest of exactly what it read. The detector
// is a pure function of those fields, so its verdict for the same text is the same: a mail shown again
// in later turns is not scanned again, and a mail whose text changed in any way is scanned afresh.
class PassedMails {
 public:
  bool contains(const Digest& d) {
    std::lock_guard lock(mutex_);
    return passed_.contains(d);
  }
  void add(const Digest& d) {
    std::lock_guard lock(mutex_);
    // Bounded: forgetting only costs a scan.
    if (passed_.size() >= kMaxRemembered) passed_.clear();
    passed_.insert(d);
  }
  void clear() {
    std::lock_guard lock(mutex_);
    passed_.clear();
  }

 private:
  static constexpr std::size_t kMaxRemembered = 20000;
  struct Hash {
    std::size_t operator()(const Digest& d) const {
      std::size_t h;
      std::memcpy(&h, d.data(), sizeof h);
      return h;
    }
  };
  std::mutex mutex_;
  std::unordered_set<Digest, Hash> passed_;
};

PassedMails& passed_mails() {
  static PassedMails passed;
  return passed;
}

std::vector<std::string> text_ids(const json& arguments) {
  std::vector<std::string> ids;
  if (!arguments.is_object()) return ids;
  auto it = arguments.find("email_ids");
  if (it == arguments.end() || !it->is_array()) return ids;
  for (const auto& e : *it)
    if (e.is_string()) ids.push_back(e.get<std::string>());
  return ids;
}

}  // namespace

std::string fence_quoted_mail(std::string_view json_text) {
  std::string out(kQuotedMailLabel);
  out += "\n```json\n";
  out += json_text;
  out += "\n```";
  return out;
}

bool keep_from_ai(sqlite3* db, const MailRecord& mail, bool marked_sensitive) {
  if (marked_sensitive) return true;
  const auto digest = detector_input_digest(mail);
  if (digest && passed_mails().contains(*digest)) return false;
  if (!is_ai_sensitive_mail(mail)) {
    if (digest) passed_mails().add(*digest);
    return false;
  }
  // Only the flag changes; a failed update still keeps the mail away.
  (void)mail_flags::set_ai_sensitive(db, mail.id, true);
  return true;
}

bool returns_mail_data(std::string_view name) {
  return name == "search_emails" || name == "get_email_thread" || name == "get_email_statistics";
}

std::optional<FunctionCallResult> TurnGuard::refuse(std::string_view name, const json& arguments) const {
  std::string result_name;
  if (name == "archive_emails") result_name = "archive_emails";
  else if (name == "mark_emails_as_read" || name == "mark_as_read") result_name = "mark_emails_as_read";
  else return std::nullopt;
  std::string unknown;
  for (const auto& id : text_ids(arguments)) {
    if (given_ids_.contains(id)) continue;
    if (!unknown.empty()) unknown += ", ";
    unknown += id;
  }
  if (unknown.empty()) return std::nullopt;  // also no list at all: the dispatcher names that fault
  return FunctionCallResult::failure(
      std::move(result_name),
      fmt::format("Refused: these email ids were not given to you in this conversation turn: {}. Find the "
                  "emails with search_emails or get_email_thread first.",
                  unknown));
}

void forget_passed_mails() { passed_mails().clear(); }

void TurnGuard::screen(FunctionCallResult& result) {
  if (!result.success) return;
  if (result.function_name != "search_emails" && result.function_name != "get_email_thread") return;
  if (!result.result.is_array()) return;
  auto reader = MailReader::prepare(db_);
  json kept = json::array();
  // Without a reader no mail can be checked, and none goes out.
  if (reader)
    for (auto& item : result.result) {
      const json* id = item.is_object() && item.contains("id") ? &item["id"] : nullptr;
      if (!id || !id->is_string()) continue;  // a mail that cannot be checked does not go out
      const std::string mail_id = id->get<std::string>();
      auto mail = reader->read(mail_id);
      if (!mail || !*mail || keep_from_ai(db_, (*mail)->first, (*mail)->second)) continue;
      given_ids_.insert(mail_id);
      kept.push_back(std::move(item));
    }
  result.result = std::move(kept);
}

}  // namespace velmora::ai_assistant
