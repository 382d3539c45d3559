// The settings commands of the shell.

#include "commands/commands.hpp"
#include "settings.hpp"

namespace velmont_deck::commands {

using velmont_core::Settings;

namespace {

// A missing file gives the defaults and writes nothing.
IpcResult<Settings> cmd_load_settings(const dispatch::Call&) {
    return from_core(Settings::load());
}

}  // namespace

void register_settings_commands(dispatch::CommandTable& table) { table.add("cmd_load_settings", cmd_load_settings); }

}  // namespace velmont_deck::commands
