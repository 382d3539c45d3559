/*
 * Builds the full command table by handing one empty table to each subsystem's registration
 * function in turn. The order of the calls does not affect lookup, but a name added twice aborts
 * the program while the table is built.
 */
#include "commands/commands.hpp"

namespace velmont_deck::commands {

dispatch::CommandTable all() {
    dispatch::CommandTable table;
    register_settings_commands(table);
    register_shell_commands(table);
    register_open_commands(table);
    register_hook_commands(table);
    register_projection_commands(table);
    register_library_commands(table);
    register_source_commands(table);
    register_workspace_commands(table);
    register_watcher_commands(table);
    register_suite_commands(table);
    register_session_commands(table);
    register_usage_commands(table);
    register_cli_tool_commands(table);
    register_skill_commands(table);
    register_install_commands(table);
    register_usage_tracing_commands(table);
    return table;
}

}  // namespace velmont_deck::commands
