#pragma once
// The one error type of the core. Its display texts reach the user unchanged,
// and the shell derives the command error code from the variant.

#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

#include "json/error.hpp"

namespace velmont_core::error {

class CoreError {
public:
    // Fixed order: the shell maps each variant to its code by this order.
    enum class Kind {
        PathNotFound,
        NotADirectory,
        SettingsParse,
        SuiteStoreParse,
        StateParse,
        SuiteBindingsParse,
        SuiteNotFound,
        SuiteNameConflict,
        InvalidAgent,
        InvalidSkillRef,
        UnknownProvider,
        SkillCliMissing,
        SkillSearch,
        UsageStoreFailed,
        SessionSourceUnavailable,
        Io,
        Json,
        Sqlite,
        ManagedRecordUnreadable,
    };

    static CoreError path_not_found(const std::filesystem::path& p);
    static CoreError not_a_directory(const std::filesystem::path& p);
    static CoreError settings_parse(std::string reader_message) { return {Kind::SettingsParse, std::move(reader_message)}; }
    static CoreError suite_store_parse(std::string reader_message) { return {Kind::SuiteStoreParse, std::move(reader_message)}; }
    static CoreError state_parse(std::string reader_message) { return {Kind::StateParse, std::move(reader_message)}; }
    // The suite bindings file; it shares the other state files' code.
    static CoreError suite_bindings_parse(std::string reader_message) {
        return {Kind::SuiteBindingsParse, std::move(reader_message)};
    }
    static CoreError suite_not_found(std::string id) { return {Kind::SuiteNotFound, std::move(id)}; }
    static CoreError suite_name_conflict(std::string name) { return {Kind::SuiteNameConflict, std::move(name)}; }
    static CoreError invalid_agent(std::string reason) { return {Kind::InvalidAgent, std::move(reason)}; }
    static CoreError invalid_skill_ref(std::string text) { return {Kind::InvalidSkillRef, std::move(text)}; }
    static CoreError unknown_provider(std::string id) { return {Kind::UnknownProvider, std::move(id)}; }
    static CoreError skill_cli_missing() { return {Kind::SkillCliMissing, {}}; }
    static CoreError skill_search(std::string text) { return {Kind::SkillSearch, std::move(text)}; }
    static CoreError usage_store_failed(std::string text) { return {Kind::UsageStoreFailed, std::move(text)}; }
    static CoreError session_source_unavailable(std::string text) { return {Kind::SessionSourceUnavailable, std::move(text)}; }
    // An operating-system error: its description and " (os error N)".
    static CoreError io(std::error_code ec);
    static CoreError io_errno(int err) { return io(std::error_code(err, std::generic_category())); }
    // An I/O failure that has no system error number, shown as given.
    static CoreError io_message(std::string text) { return {Kind::Io, std::move(text)}; }
    static CoreError json(const json::Error& e) { return {Kind::Json, e.text()}; }
    static CoreError sqlite(std::string text) { return {Kind::Sqlite, std::move(text)}; }
    // A projection folder's record of its managed copies, and why it cannot be read.
    static CoreError managed_record_unreadable(const std::filesystem::path& file, const std::string& why);

    Kind kind() const { return kind_; }
    // The carried value: a path or text, or the wrapped error's text.
    const std::string& value() const { return value_; }
    // The system error number of an Io error made from one, else 0.
    int os_error() const { return os_error_; }

    std::string message() const;

private:
    CoreError(Kind k, std::string v, int os = 0) : kind_(k), value_(std::move(v)), os_error_(os) {}

    Kind kind_;
    std::string value_;
    int os_error_ = 0;
};

}  // namespace velmont_core::error

namespace velmont_core {
using error::CoreError;
template <class T>
using CoreResult = std::expected<T, CoreError>;
}  // namespace velmont_core
