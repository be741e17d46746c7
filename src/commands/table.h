#pragma once
// The command table: every command the page can invoke, by area. Each area's file lists its commands
// (name, thread, the call into the code that does the work); dispatch() finds them here.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/app.h"
#include "core/dispatch.h"

namespace velmora::commands {

// The areas, one file each in this folder.
std::vector<Command> store_commands();     // store.cpp: agents, prompts, contacts, settings, accounts, mailboxes, mails
std::vector<Command> user_commands();      // users.cpp: current user and user databases
std::vector<Command> file_commands();      // files.cpp: attachments, stored files, local files
std::vector<Command> util_commands();      // util.cpp: the small commands bound to the window's thread
std::vector<Command> thread_commands();    // thread.cpp: the thread view of one stored mail
std::vector<Command> classify_commands();  // classify.cpp: rule and AI classification of stored mail
std::vector<Command> sync_commands();      // sync.cpp: the mail list fetch and the two-way synchronisation
std::vector<Command> folder_commands();    // folders.cpp: folder discovery, the mailbox list, name refresh, IMAP test
std::vector<Command> mail_body_commands(); // body.cpp: a stored mail completed with its body from the server
std::vector<Command> send_commands();      // send.cpp: sending mail, the SMTP test, drafts on the server
std::vector<Command> action_commands();    // actions.cpp: flags, deletion, moves and the restore of one mail
std::vector<Command> assistant_commands(); // assistant.cpp: the assistant turn, conversations, the OpenAI key

// The IMAP and SMTP settings tests: the same five arguments, the summary text of a good login.
using ConnectionTest = Result<std::string> (*)(const std::string& email, const std::string& password,
                                               const std::string& server, std::uint16_t port, bool ssl);
Command connection_test_command(std::string_view name, ConnectionTest test);

// Every command of every area; built once.
const std::vector<Command>& command_table();

// dispatch() over the command table.
bool dispatch(App& app, std::string_view name, nlohmann::json args, Reply reply);

// True when `name` is a command of the table.
bool has_command(std::string_view name);

}  // namespace velmora::commands
