#pragma once
// The command interface: the page invokes a command by name with one JSON object of camelCase
// arguments and gets exactly one reply, a JSON result text or an error text.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/app.h"
#include "common/result.h"
#include "database/records.h"

namespace velmora::commands {

// The reply channel of one invocation: the JSON text of the result, or the error text.
using Reply = std::function<void(Result<std::string>)>;

// Hands one invocation to its command. Returns false, after replying "Command {} not found", when
// no command has that exact name. Commands bound to the window's thread run before this returns;
// every other one runs on the application's task pool.
bool dispatch(App& app, std::string_view name, const nlohmann::json& args, Reply reply);

// True when `name` is a command of the table.
bool has_command(std::string_view name);

// Reads the arguments of one invocation by key; each fault is the rejection text naming key and command.
class Args {
 public:
  Args(std::string_view command, const nlohmann::json& object);

  Result<std::string> text(std::string_view key) const;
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

// The command groups; each topic file contributes its commands to the table.
std::vector<Command> store_commands();    // agents, prompts, contacts, settings, mails, accounts, mailboxes
std::vector<Command> user_commands();     // current user and user databases
std::vector<Command> mail_commands();     // saving a mail with its attachments
std::vector<Command> file_commands();     // attachments, stored files, local files
std::vector<Command> util_commands();     // the small commands bound to the window's thread
std::vector<Command> thread_commands();   // the thread view of one stored mail
std::vector<Command> classify_commands();  // rule and AI classification of stored mail
std::vector<Command> sync_commands();     // the mail list fetch and the two-way synchronisation
std::vector<Command> folder_commands();   // folder discovery, the mailbox list, name refresh, IMAP test
std::vector<Command> mail_body_commands();  // a stored mail completed with its body from the server
std::vector<Command> send_commands();     // sending mail, the SMTP test, drafts on the server
std::vector<Command> action_commands();   // flags, deletion, moves and the restore of one mail on its server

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

}  // namespace velmora::commands
