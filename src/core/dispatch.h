#pragma once
// The command interface: the page invokes a command by name with one JSON object of camelCase
// arguments and gets exactly one reply, a JSON result text or an error text. The table of commands
// is commands/table.h.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/app.h"
#include "common/result.h"
#include "records/records.h"

namespace velmora::commands {

// The reply channel of one invocation: the JSON text of the result, or the error text.
using Reply = std::function<void(Result<std::string>)>;

// Reads the arguments of one invocation by key; each fault is the rejection text naming key and command.
class Args {
 public:
  Args(std::string_view command, const nlohmann::json& object);

  Result<std::string> text(std::string_view key) const;
  // The text in place, for a large argument read once: valid while the arguments are.
  Result<std::string_view> text_view(std::string_view key) const;
  Result<std::optional<std::string>> optional_text(std::string_view key) const;
  Result<std::uint32_t> u32(std::string_view key) const;
  Result<std::uint16_t> u16(std::string_view key) const;
  Result<bool> boolean(std::string_view key) const;
  template <class R>
  Result<R> record(std::string_view key) const {
    const nlohmann::json* v = find(key);
    if (!v) return fail(missing(key));
    auto r = read_record<R>(*v);
    if (!r) return fail(invalid(key, r.error()));
    return r;
  }
  // The raw value of a key (nullptr when absent), for commands whose argument has its own reader.
  const nlohmann::json* find(std::string_view key) const;
  std::string missing(std::string_view key) const;
  std::string invalid(std::string_view key, std::string_view reason) const;
  std::string_view command() const { return command_; }

 private:
  std::string command_;
  const nlohmann::json& object_;
};

enum class Runs { kMain, kTask };

// A command body: reads its arguments, does its work, and gives the JSON text of its result.
using Body = std::function<Result<std::string>(App&, const Args&)>;

struct Command {
  std::string_view name;
  Runs runs;
  Body body;
};

// Hands one invocation to the command of `table` with that exact name. Returns false, after replying
// "Command {} not found", when there is none. Commands bound to the window's thread run before this
// returns; every other one runs on the application's task pool, which takes the arguments over. `table`
// must outlive the invocation.
bool dispatch(App& app, std::span<const Command> table, std::string_view name, nlohmann::json args, Reply reply);

// The command of `table` with that exact name, or nullptr.
const Command* find_command(std::span<const Command> table, std::string_view name);

// Reads one argument into `var`, or returns the argument's rejection from the enclosing body.
#define VELMORA_ARG(var, expr)                  \
  auto var##_r = (expr);                        \
  if (!var##_r) return fail(var##_r.error());   \
  auto var = std::move(*var##_r)

// JSON texts of results.
inline std::string json_null() { return "null"; }
std::string json_string(std::string_view text);
template <class R>
std::string json_of(const R& value) {
  return to_json_text(value);
}
// JSON text of an operation's result: null for none.
inline Result<std::string> reply_json(Result<void> r) {
  if (!r) return fail(r.error());
  return json_null();
}
template <class T>
Result<std::string> reply_json(Result<T> r) {
  if (!r) return fail(r.error());
  return json_of(*r);
}

}  // namespace velmora::commands
