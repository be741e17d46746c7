/*
 * Joins the command lists of the areas into one table and looks names up in it. The first call
 * that needs the table builds it; running a command and testing for a name then use that same
 * table, so both see the same entries.
 */
#include "commands/table.h"

#include <iterator>

namespace velmora::commands {

const std::vector<Command>& command_table() {
  // A static local is initialised once even when several threads arrive together, and later calls
  // return the same vector.
  static const std::vector<Command> table = [] {
    std::vector<Command> all;
    // An area left out here still compiles, but its commands cannot be found.
    for (auto group : {store_commands, user_commands, file_commands, util_commands, thread_commands,
                       classify_commands, sync_commands, mail_body_commands, folder_commands, send_commands,
                       action_commands, assistant_commands}) {
      auto part = group();
      all.insert(all.end(), std::make_move_iterator(part.begin()), std::make_move_iterator(part.end()));
    }
    return all;
  }();
  return table;
}

Command connection_test_command(std::string_view name, ConnectionTest test) {
  return {name, Runs::kTask, [test](App&, const Args& a) -> Result<std::string> {
            VELMORA_ARG(email, a.text("email"));
            VELMORA_ARG(password, a.text("password"));
            VELMORA_ARG(server, a.text("server"));
            VELMORA_ARG(port, a.u16("port"));
            VELMORA_ARG(ssl, a.boolean("ssl"));
            auto text = test(email, password, server, port, ssl);
            if (!text) return fail(text.error());
            return json_string(*text);
          }};
}

bool dispatch(App& app, std::string_view name, nlohmann::json args, Reply reply) {
  // The extra table argument selects another overload, so this does not call itself.
  return dispatch(app, command_table(), name, std::move(args), std::move(reply));
}

bool has_command(std::string_view name) { return find_command(command_table(), name) != nullptr; }

}  // namespace velmora::commands
