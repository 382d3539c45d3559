// The command-line tools catalog as the UI lists it, and the probe of one
// tool. The catalog is built anew for every call: the built-in one merged
// with the user's file named by `cliToolsPath`.

#include <string>
#include <vector>

#include "commands/commands.hpp"
#include "settings/settings.hpp"
#include "skills/cli_tools.hpp"

namespace velmont_deck::commands {

namespace core = velmont_core;
namespace cli_tools = velmont_core::cli_tools;

struct CheckToolInput {
    std::string id;
};

}  // namespace velmont_deck::commands

namespace velmont_core::json {
template <>
struct Codec<velmont_deck::commands::CheckToolInput> {
    static Status read(const Value& v, velmont_deck::commands::CheckToolInput& out, const Ctx& ctx) {
        return RecordReader(v, ctx, "struct CheckToolInput").required("id", out.id).finish();
    }
};
}  // namespace velmont_core::json

namespace velmont_deck::commands {

namespace {

// A user file that cannot be read (other than missing) or parsed fails the
// call: nothing is listed or probed until it is mended.
IpcResult<std::vector<cli_tools::CliTool>> merged_cli_tools() {
    auto catalog = from_core(cli_tools::bundled_catalog());
    if (!catalog) return catalog;
    auto settings = core::Settings::load();
    if (!settings) return std::unexpected(IpcError::from(settings.error()));
    auto user_path = settings->resolved_cli_tools_path();
    if (!user_path) return catalog;
    auto user = cli_tools::read_catalog_file(*user_path);
    if (!user) {
        if (user.error().kind() == core::CoreError::Kind::Io)
            return std::unexpected(IpcError("cli_tools_read_failed", user.error().message()));
        return std::unexpected(IpcError::from(user.error()));
    }
    if (!*user) return catalog;
    return cli_tools::merge_catalogs(std::move(*catalog), **user);
}

IpcResult<std::vector<cli_tools::CliTool>> cmd_list_tool_catalog(const dispatch::Call&) { return merged_cli_tools(); }

IpcResult<cli_tools::CliToolStatus> cmd_check_tool(const dispatch::Call&, CheckToolInput input) {
    auto catalog = merged_cli_tools();
    if (!catalog) return std::unexpected(catalog.error());
    const cli_tools::CliTool* tool = cli_tools::find(*catalog, input.id);
    if (!tool) return std::unexpected(IpcError("unknown_tool", "Unknown CLI tool id"));
    return cli_tools::check_tool(*tool);
}

}  // namespace

void register_cli_tool_commands(dispatch::CommandTable& table) {
    table.add("cmd_list_tool_catalog", cmd_list_tool_catalog);
    table.add_blocking("cmd_check_tool", cmd_check_tool, "input");
}

}  // namespace velmont_deck::commands
