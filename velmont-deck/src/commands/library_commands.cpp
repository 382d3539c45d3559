// The capability library's commands.

#include <vector>

#include "api/api_scan.hpp"
#include "commands/commands.hpp"
#include "settings/settings.hpp"

namespace velmont_deck::commands {

struct ScanInput {
    std::vector<velmont_core::SourceConfig> sources;
};

}  // namespace velmont_deck::commands

namespace velmont_core::json {
template <>
struct Codec<velmont_deck::commands::ScanInput> {
    static Status read(const Value& v, velmont_deck::commands::ScanInput& out, const Ctx& ctx) {
        return RecordReader(v, ctx, "struct ScanInput").required("sources", out.sources).finish();
    }
};
}  // namespace velmont_core::json

namespace velmont_deck::commands {

namespace {

// Scans the given sources in place of the stored ones, without saving
// them: the UI previews a source list before it keeps it. The ids it sends
// are not used; the scan derives them from the labels.
IpcResult<velmont_core::ScanResult> cmd_scan(const dispatch::Call&, ScanInput input) {
    auto settings = velmont_core::Settings::load();
    if (!settings) return std::unexpected(IpcError::from(settings.error()));
    settings->sources = std::move(input.sources);
    return velmont_core::api::scan(*settings);
}

}  // namespace

void register_library_commands(dispatch::CommandTable& table) { table.add("cmd_scan", cmd_scan, "input"); }

}  // namespace velmont_deck::commands
