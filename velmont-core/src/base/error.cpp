/*
 * Makes errors from paths and system error codes, and words them for the user. The factories store
 * a kind with a bare value, and the sentence around it is added only when message() is called, so
 * value() never carries the fixed wording.
 */
#include "base/error.hpp"

#include <cstring>

#include "json/write.hpp"

namespace velmont_core::error {

CoreError CoreError::path_not_found(const std::filesystem::path& p) {
    // A path need not be valid UTF-8, so the stored value is for display; do not open the file by
    // it.
    return {Kind::PathNotFound, json::lossy_utf8(p.string())};
}

CoreError CoreError::not_a_directory(const std::filesystem::path& p) {
    return {Kind::NotADirectory, json::lossy_utf8(p.string())};
}

CoreError CoreError::managed_record_unreadable(const std::filesystem::path& file, const std::string& why) {
    return {Kind::ManagedRecordUnreadable, json::lossy_utf8(file.string()) + ": " + why};
}

CoreError CoreError::io(std::error_code ec) {
    int code = ec.value();
    std::string text;
    // Numbers of these two categories can be looked up as errno values: ENOENT gives "No such file
    // or directory (os error 2)". Another category has its own numbering, for which strerror_r
    // would give an unrelated text.
    if (ec.category() == std::generic_category() || ec.category() == std::system_category()) {
        char buf[256];
        // GNU strerror_r returns the text, which may not be in `buf`.
        const char* s = strerror_r(code, buf, sizeof buf);
        text = std::string(s) + " (os error " + std::to_string(code) + ")";
    } else {
        text = ec.message();
    }
    return {Kind::Io, std::move(text), code};
}

std::string CoreError::message() const {
    // There is no default case, so a compiler that checks switches over enums can point out a kind
    // added without a text.
    switch (kind_) {
        case Kind::PathNotFound: return "path not found: " + value_;
        case Kind::NotADirectory: return "path is not a directory: " + value_;
        case Kind::SettingsParse: return "failed to parse settings: " + value_;
        case Kind::SuiteStoreParse: return "failed to parse suite store: " + value_;
        case Kind::StateParse: return "failed to parse workspace state: " + value_;
        case Kind::SuiteBindingsParse: return "failed to parse suite bindings: " + value_;
        case Kind::SuiteNotFound: return "suite not found: " + value_;
        case Kind::SuiteNameConflict: return "a suite named \"" + value_ + "\" already exists";
        case Kind::InvalidAgent: return "invalid agent block: " + value_;
        case Kind::InvalidSkillRef: return "invalid skill reference: " + value_;
        case Kind::UnknownProvider: return "unknown skill source provider: " + value_;
        case Kind::SkillCliMissing:
            return "npx (Node.js) was not found on PATH. Install Node 20+ and make sure it loads in your shell startup "
                   "file (e.g. nvm/Homebrew in ~/.zshrc), then retry. Config \u2192 quillery \u2192 Check CLI verifies "
                   "this.";
        case Kind::SkillSearch: return "quillery search failed: " + value_;
        case Kind::UsageStoreFailed: return "usage store failed: " + value_;
        case Kind::SessionSourceUnavailable: return "session source unavailable: " + value_;
        // The value already joins the file and the reason as "file: why", so nothing follows it
        // here.
        case Kind::ManagedRecordUnreadable: return "cannot read the managed-copy record " + value_;
        // These three carry a complete text of their own and get no prefix.
        case Kind::Io:
        case Kind::Json:
        case Kind::Sqlite: return value_;
    }
    // Reached only if the kind matches no case above.
    return value_;
}

}  // namespace velmont_core::error
