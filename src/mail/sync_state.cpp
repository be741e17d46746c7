/*
 * Keeps a folder's synchronisation state as JSON in a settings row and tells when its last full
 * scan is too old. Saving writes the state under the key built from address and mailbox id;
 * loading finds the row by that key and parses it. The parser drives StateReader, which checks
 * each known field as it arrives and stops at the first fault. Meanwhile CountingIterator records
 * how far the text was read, from which the line and column of a fault are worked out.
 */
#include "mail/sync_state.h"

#include <array>
#include <iterator>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <fmt/core.h>

#include "common/json_reason.h"
#include "mail/mail_texts.h"

namespace velmora {

void write_json(std::string& out, const MailboxSyncState& s) {
  JsonObject(out)
      .number("uidvalidity", s.uidvalidity)
      .number("uidnext", s.uidnext)
      .number("highest_uid", s.highest_uid)
      .text("last_full_scan_at", s.last_full_scan_at)
      .text("last_sync_at", s.last_sync_at);
}

void write_json(std::string& out, const SyncResult& r) {
  JsonObject(out)
      .number("total_server", r.total_server)
      .number("total_local", r.total_local)
      .number("added", r.added)
      .number("deleted", r.deleted)
      .number("updated", r.updated)
      .value("errors", [&](std::string& o) { write_json(o, r.errors); });
}

namespace {

// An input iterator that tells how far the JSON reader has read, so that faults can name their place.
struct CountingIterator {
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;
  const char* p;
  // The parser works on copies of the iterator, so the count lives outside them and has to outlive
  // the parse.
  std::size_t* consumed;
  const char* begin;
  // Counts on reading, not on advancing: the value is the index of the last character read plus
  // one, and reading the same character twice does not change it.
  reference operator*() const {
    *consumed = static_cast<std::size_t>(p - begin) + 1;
    return *p;
  }
  CountingIterator& operator++() {
    ++p;
    return *this;
  }
  CountingIterator operator++(int) {
    auto old = *this;
    ++p;
    return old;
  }
  bool operator==(const CountingIterator& o) const { return p == o.p; }
  bool operator!=(const CountingIterator& o) const { return p != o.p; }
};

// The order matters: typed() takes indexes 0 to 2 as numbers, 3 as last_full_scan_at and 4 as
// last_sync_at. The names have to match those write_json puts out.
constexpr std::array<std::string_view, 5> kFields = {"uidvalidity", "uidnext", "highest_uid", "last_full_scan_at",
                                                     "last_sync_at"};

// Reads the top-level object field by field; nested values of unknown keys are passed over.
class StateReader : public nlohmann::json_sax<nlohmann::json> {
 public:
  MailboxSyncState state;
  std::string error;

  bool null() override { return value(nullptr); }
  bool boolean(bool v) override { return value(v); }
  bool number_integer(number_integer_t v) override { return value(v); }
  bool number_unsigned(number_unsigned_t v) override { return value(v); }
  bool number_float(number_float_t v, const string_t&) override { return value(v); }
  bool string(string_t& v) override { return value(v); }
  // JSON text yields no binary values, but the SAX interface requires the method.
  bool binary(binary_t&) override { return value("binary"); }
  bool start_object(std::size_t) override {
    if (depth_ == 0) {
      ++depth_;
      return true;
    }
    // A container as the value of a known field ends the parse with a type fault. Under an unknown
    // key it is entered, and the greater depth keeps its contents from being taken for fields.
    if (!container_value(nlohmann::json::object())) return false;
    ++depth_;
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    if (depth_ == 0) return fault(invalid_type(nlohmann::json::array(), "struct MailboxSyncState"));
    if (!container_value(nlohmann::json::array())) return false;
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool key(string_t& k) override {
    // Keys of nested objects are ignored, even when they bear the name of a field.
    if (depth_ != 1) return true;
    field_ = -1;
    for (std::size_t i = 0; i < kFields.size(); ++i)
      if (k == kFields[i]) field_ = static_cast<int>(i);
    // A known field may come once, even if its first value was null; unknown keys may repeat.
    if (field_ >= 0 && !seen_.insert(field_).second) return fault(fmt::format("duplicate field `{}`", k));
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    std::string what = ex.what();
    // Keep the reader's own words, without its exception prefix and position.
    if (auto colon = what.find(": "); colon != std::string::npos) what = what.substr(colon + 2);
    error = what;
    return false;
  }

 private:
  bool fault(std::string text) {
    error = std::move(text);
    return false;
  }
  bool container_value(const nlohmann::json& v) {
    if (depth_ == 1 && field_ >= 0) return typed(v);
    return true;
  }
  // Takes the scalars: one at the top level is a fault, one under an unknown key or deeper down is
  // passed over.
  bool value(const nlohmann::json& v) {
    if (depth_ == 0) return fault(invalid_type(v, "struct MailboxSyncState"));
    if (depth_ == 1 && field_ >= 0) return typed(v);
    return true;
  }
  bool typed(const nlohmann::json& v) {
    const int f = field_;
    field_ = -1;
    // Null counts as a missing field and leaves the optional empty.
    if (v.is_null()) return true;
    if (f <= 2) {
      std::optional<std::uint32_t>& slot = f == 0 ? state.uidvalidity : f == 1 ? state.uidnext : state.highest_uid;
      // 4294967295 is still taken. 4294967296 and -1 are integers out of range and give an invalid
      // value, while 1.5 or a string gives an invalid type.
      if (v.is_number_unsigned() && v.get<std::uint64_t>() <= 0xFFFFFFFFull) {
        slot = static_cast<std::uint32_t>(v.get<std::uint64_t>());
        return true;
      }
      if (v.is_number_integer()) return fault(invalid_value(v, "u32"));
      return fault(invalid_type(v, "u32"));
    }
    // The text is not checked as a time here; should_force_full_scan deals with one it cannot
    // parse.
    if (!v.is_string()) return fault(invalid_type(v, "a string"));
    (f == 3 ? state.last_full_scan_at : state.last_sync_at) = v.get<std::string>();
    return true;
  }

  // 0 before the top-level object, 1 among its fields, more inside nested values.
  int depth_ = 0;
  // Index in kFields of the key whose value comes next, or -1 when that value is to be passed
  // over.
  int field_ = -1;
  std::set<int> seen_;
};

std::string position(std::string_view text, std::size_t consumed) {
  std::size_t line = 1, column = 0;
  for (std::size_t i = 0; i < consumed && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  return fmt::format(" at line {} column {}", line, column);
}

}  // namespace

Result<MailboxSyncState> read_mailbox_sync_state(std::string_view text) {
  StateReader reader;
  std::size_t consumed = 0;
  CountingIterator first{text.data(), &consumed, text.data()};
  CountingIterator last{text.data() + text.size(), &consumed, text.data()};
  // The final `true` makes the parser refuse text that follows the object.
  const bool ok = nlohmann::json::sax_parse(first, last, &reader, nlohmann::json::input_format_t::json, true);
  if (!ok) {
    // Covers a parse that stopped without leaving a reason.
    if (reader.error.empty()) reader.error = "invalid JSON";
    return fail(reader.error + position(text, consumed));
  }
  return reader.state;
}

std::string sync_state_key(std::string_view account_email, std::string_view mailbox_id) {
  return fmt::format("sync_state:{}:{}", account_email, mailbox_id);
}

Result<std::optional<MailboxSyncState>> load_mailbox_sync_state(DatabaseManager& db, std::string_view account_email,
                                                                std::string_view mailbox_id) {
  auto row = db.get_config(sync_state_key(account_email, mailbox_id));
  if (!row) return fail(row.error());
  // A missing row is a normal result, unlike a failed query above or an unreadable row below,
  // which both fail the load.
  if (!*row) return std::optional<MailboxSyncState>();
  auto state = read_mailbox_sync_state((*row)->value);
  if (!state) return fail(fmt::format(mail_texts::kParseSyncState.pl, state.error()));
  return std::optional<MailboxSyncState>(std::move(*state));
}

Result<void> save_mailbox_sync_state(DatabaseManager& db, std::string_view account_email,
                                     std::string_view mailbox_id, const MailboxSyncState& state) {
  ConfigRecord row;
  // Each save makes a new id; loading goes by the key and does not need it.
  row.id = new_uuid_v4();
  row.key = sync_state_key(account_email, mailbox_id);
  write_json(row.value, state);
  return db.save_config(row);
}

bool should_force_full_scan(const MailboxSyncState& state, NanoTime now) {
  // Without a recorded full scan this test forces none; choose_scan catches a folder never
  // synchronised by its missing last_sync_at.
  if (!state.last_full_scan_at) return false;
  auto t = parse_rfc3339_time(*state.last_full_scan_at);
  if (!t) return true;
  // Exactly 86400 seconds is not yet too old, and a time later than `now` gives a negative age, so
  // neither forces a scan.
  return now - *t > std::chrono::seconds(86400);
}

// The clock's own tick depends on the platform, hence the cast to nanoseconds.
bool should_force_full_scan(const MailboxSyncState& state) {
  return should_force_full_scan(
      state, std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
}

}  // namespace velmora
