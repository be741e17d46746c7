#include "core/dispatch.h"

#include <fmt/core.h>

#include <exception>
#include <limits>
#include <memory>

#include "common/big_buffers.h"
#include "common/json_reason.h"
#include "common/log.h"

namespace velmora::commands {
namespace {

// A rejection is text the page shows. It carries outside text (a folder's or a server's name, a server's
// answer), so its control characters are escaped as a log line's are: the page never gets a NUL or a line of
// someone else's making.
Result<std::string> shown(Result<std::string> r) {
  if (!r) return fail(log::one_line(r.error()));
  return r;
}

// Runs a body and turns anything it throws into an error reply, so every invocation is answered once.
Result<std::string> run_body(const Command& cmd, App& app, const nlohmann::json& args) {
  try {
    Args reader(cmd.name, args);
    return shown(cmd.body(app, reader));
  } catch (const std::exception& e) {
    log::err("[DISPATCH] ❌ command {} failed unexpectedly: {}", cmd.name, e.what());
    return fail(log::one_line(fmt::format("Command {} failed: {}", cmd.name, e.what())));
  } catch (...) {
    log::err("[DISPATCH] ❌ command {} failed unexpectedly", cmd.name);
    return fail(fmt::format("Command {} failed", cmd.name));
  }
}

// Large texts among the arguments (a mail sent back by the page) are kept for reuse once the command
// is done with them.
void keep_large_texts(nlohmann::json& args) {
  if (!args.is_object()) return;
  for (auto& [key, value] : args.items())
    if (value.is_string() && value.get_ref<const std::string&>().capacity() >= big_buffers::kMinBytes)
      big_buffers::give_back(std::move(value.get_ref<std::string&>()));
}

const nlohmann::json& empty_object() {
  static const nlohmann::json empty = nlohmann::json::object();
  return empty;
}

}  // namespace

const Command* find_command(std::span<const Command> table, std::string_view name) {
  for (const auto& c : table)
    if (c.name == name) return &c;
  return nullptr;
}

bool dispatch(App& app, std::span<const Command> table, std::string_view name, nlohmann::json args, Reply reply) {
  const Command* cmd = find_command(table, name);
  if (!cmd) {
    reply(fail(log::one_line(fmt::format("Command {} not found", name))));
    return false;
  }
  if (cmd->runs == Runs::kMain) {
    reply(run_body(*cmd, app, args.is_object() ? args : empty_object()));
    keep_large_texts(args);
    return true;
  }
  // The task owns the arguments and the reply channel.
  auto owned = std::make_shared<nlohmann::json>(args.is_object() ? std::move(args) : nlohmann::json::object());
  app.pool().spawn([cmd, &app, owned, reply = std::move(reply)] {
    reply(run_body(*cmd, app, *owned));
    keep_large_texts(*owned);
  });
  return true;
}

// ---- argument reading ----

Args::Args(std::string_view command, const nlohmann::json& object) : command_(command), object_(object) {}

const nlohmann::json* Args::find(std::string_view key) const {
  if (!object_.is_object()) return nullptr;
  auto it = object_.find(key);
  return it == object_.end() ? nullptr : &*it;
}

std::string Args::missing(std::string_view key) const {
  return invalid(key, fmt::format("command {} missing required key {}", command_, key));
}

std::string Args::invalid(std::string_view key, std::string_view reason) const {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command_, reason);
}

Result<std::string> Args::text(std::string_view key) const {
  const nlohmann::json* v = find(key);
  if (!v) return fail(missing(key));
  if (!v->is_string()) return fail(invalid(key, invalid_type(*v, "a string")));
  return v->get<std::string>();
}

Result<std::string_view> Args::text_view(std::string_view key) const {
  const nlohmann::json* v = find(key);
  if (!v) return fail(missing(key));
  if (!v->is_string()) return fail(invalid(key, invalid_type(*v, "a string")));
  return std::string_view(v->get_ref<const std::string&>());
}

Result<std::optional<std::string>> Args::optional_text(std::string_view key) const {
  const nlohmann::json* v = find(key);
  if (!v || v->is_null()) return std::optional<std::string>();
  if (!v->is_string()) return fail(invalid(key, invalid_type(*v, "a string")));
  return std::optional<std::string>(v->get<std::string>());
}

namespace {
template <class U>
Result<U> read_unsigned(const nlohmann::json& v, std::string_view expected) {
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (n > std::numeric_limits<U>::max()) return fail(invalid_value(v, expected));
    return static_cast<U>(n);
  }
  if (v.is_number_integer()) {  // signed storage; negative, or a non-negative value built in code
    auto n = v.get<std::int64_t>();
    if (n < 0 || static_cast<std::uint64_t>(n) > std::numeric_limits<U>::max()) return fail(invalid_value(v, expected));
    return static_cast<U>(n);
  }
  return fail(invalid_type(v, expected));
}
}  // namespace

Result<std::uint32_t> Args::u32(std::string_view key) const {
  const nlohmann::json* v = find(key);
  if (!v) return fail(missing(key));
  auto r = read_unsigned<std::uint32_t>(*v, "u32");
  if (!r) return fail(invalid(key, r.error()));
  return r;
}

Result<std::uint16_t> Args::u16(std::string_view key) const {
  const nlohmann::json* v = find(key);
  if (!v) return fail(missing(key));
  auto r = read_unsigned<std::uint16_t>(*v, "u16");
  if (!r) return fail(invalid(key, r.error()));
  return r;
}

Result<bool> Args::boolean(std::string_view key) const {
  const nlohmann::json* v = find(key);
  if (!v) return fail(missing(key));
  if (!v->is_boolean()) return fail(invalid(key, invalid_type(*v, "a boolean")));
  return v->get<bool>();
}

std::string json_string(std::string_view text) {
  std::string out;
  write_json_string(out, text);
  return out;
}

}  // namespace velmora::commands
