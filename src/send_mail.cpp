/*
 * Supplies the list of send commands, which is empty.
 */
#include "send_mail.h"

#include "commands.h"

namespace velmora::commands {

std::vector<Command> send_commands() { return {}; }

}  // namespace velmora::commands
