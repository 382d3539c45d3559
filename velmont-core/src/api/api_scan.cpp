#include "api/api_scan.hpp"

#include "hooks/internal_hooks.hpp"
#include "library/hook_manifest.hpp"
#include "library/scanner.hpp"
#include "library/source_skill_lock.hpp"

namespace velmont_core::api {

ScanResult scan(const Settings& settings) {
    std::vector<SourceConfig> sources = settings.resolve_sources();
    ScanResult result = scanner::scan_all(sources);
    hook_sync::annotate_validation(result.items);
    // The tracer items follow the sorted library items and count for the
    // locked-skill report like any other item.
    internal_hooks::append_items(result.items, settings);
    result.locked_skills = source_skill_lock::mark_locked_library_skills(sources, result.items);
    // A tool that is on projects nothing while one of its paths is not
    // absolute; its notices say why.
    for (ToolId tool : all_tools) {
        const ToolSettings& t = settings.tools.get(tool);
        if (!t.enabled) continue;
        for (const settings::RelativeToolPath& relative : settings::relative_tool_paths(tool, t))
            result.errors.push_back(ScanError{relative.path, relative.message() + "; nothing is projected into " +
                                                                 std::string(display_name(tool)) + " until it is"});
    }
    return result;
}

}  // namespace velmont_core::api
