#pragma once
// The command table. Each subsystem's command file
// (commands/<subsystem>_commands.cpp) defines one registration function that
// adds its handlers; all() calls each of them. A command whose file has not
// been added is simply unknown.

#include "commands/dispatch.hpp"

namespace velmont_deck::commands {

void register_settings_commands(dispatch::CommandTable& table);
void register_shell_commands(dispatch::CommandTable& table);
void register_open_commands(dispatch::CommandTable& table);
void register_hook_commands(dispatch::CommandTable& table);
void register_projection_commands(dispatch::CommandTable& table);
void register_library_commands(dispatch::CommandTable& table);
void register_source_commands(dispatch::CommandTable& table);
void register_workspace_commands(dispatch::CommandTable& table);
void register_watcher_commands(dispatch::CommandTable& table);
void register_suite_commands(dispatch::CommandTable& table);
void register_session_commands(dispatch::CommandTable& table);
void register_usage_commands(dispatch::CommandTable& table);
void register_cli_tool_commands(dispatch::CommandTable& table);
void register_skill_commands(dispatch::CommandTable& table);
void register_install_commands(dispatch::CommandTable& table);
void register_usage_tracing_commands(dispatch::CommandTable& table);

// Every command the shell answers.
dispatch::CommandTable all();

}  // namespace velmont_deck::commands
