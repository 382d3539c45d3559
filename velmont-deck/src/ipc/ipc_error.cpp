/*
 * Turns core errors into the code and message a command rejects with, and writes that pair as JSON
 * text. IpcError::from takes its code from code_of and keeps the core's message; rejection_json
 * works on the finished error, whichever way it was built.
 */
#include "ipc/ipc_error.hpp"

#include "json/write.hpp"

namespace velmont_deck::error {

using velmont_core::CoreError;
namespace json = velmont_core::json;

std::string_view code_of(CoreError::Kind kind) {
    switch (kind) {
        case CoreError::Kind::PathNotFound: return "path_not_found";
        case CoreError::Kind::NotADirectory: return "source_path_invalid";
        case CoreError::Kind::SettingsParse: return "manifest_malformed";
        case CoreError::Kind::SuiteStoreParse: return "suite_store_malformed";
        // Two kinds share this code, so a code cannot be mapped back to one kind.
        case CoreError::Kind::StateParse:
        case CoreError::Kind::SuiteBindingsParse: return "state_malformed";
        case CoreError::Kind::SuiteNotFound: return "suite_not_found";
        case CoreError::Kind::SuiteNameConflict: return "suite_name_conflict";
        case CoreError::Kind::InvalidAgent: return "invalid_agent";
        case CoreError::Kind::InvalidSkillRef: return "invalid_skill_ref";
        case CoreError::Kind::UnknownProvider: return "unknown_provider";
        case CoreError::Kind::SkillCliMissing: return "skill_cli_missing";
        case CoreError::Kind::SkillSearch: return "skill_search";
        case CoreError::Kind::UsageStoreFailed: return "usage_store";
        case CoreError::Kind::SessionSourceUnavailable: return "session_source_unavailable";
        case CoreError::Kind::ManagedRecordUnreadable: return "managed_record_unreadable";
        case CoreError::Kind::Io:
        case CoreError::Kind::Json:
        case CoreError::Kind::Sqlite: return "internal";
    }
    // Reached only by a value outside the cases above. The switch has no default label, so that a
    // compiler warning can point out a new kind that was given no code.
    return "internal";
}

IpcError IpcError::from(const CoreError& e) { return IpcError(std::string(code_of(e.kind())), e.message()); }

std::string rejection_json(const IpcError& e) {
    auto text = json::write_sorted(json::to_value(e));
    if (text) return std::move(*text);
    // The writer's own failure texts are plain ASCII, so this write succeeds.
    return json::write(json::Value(text.error().message)).value_or("null");
}

}  // namespace velmont_deck::error
