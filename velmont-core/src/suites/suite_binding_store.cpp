/*
 * Keeps the tool-to-suite bindings in one JSON file. Lookups and changes both start from
 * read_file, and a change edits the loaded list and passes it to write_file, with nothing cached
 * between calls. Since a failed read ends the operation, a file that cannot be understood is not
 * overwritten by a change.
 */
#include "suites/suite_binding_store.hpp"

#include <cerrno>

#include "base/file_io.hpp"
#include "base/paths.hpp"
#include "json/write.hpp"

namespace velmont_core::suite_binding_store {

fs::path default_path() { return paths::state_dir() / "suite-bindings.json"; }

CoreResult<BindingFile> SuiteBindingStore::read_file(const fs::path& path) {
    auto text = file_io::read_text(path);
    if (!text) {
        // Only a file that does not exist counts as empty. Were other errors treated so, the next
        // record would replace all existing bindings with a single one.
        if (text.error().kind() == CoreError::Kind::Io && text.error().os_error() == ENOENT) return BindingFile{};
        return std::unexpected(text.error());
    }
    auto file = json::from_text<BindingFile>(*text);
    if (!file) return std::unexpected(CoreError::suite_bindings_parse(file.error().text()));
    return std::move(*file);
}

CoreResult<void> SuiteBindingStore::write_file(const fs::path& path, const BindingFile& file) {
    // The text is complete before the file is touched, so a serialization failure leaves the old
    // content in place.
    auto text = json::write(json::to_value(file), json::Style::Pretty);
    if (!text) return std::unexpected(CoreError::json(text.error()));
    auto written = file_io::write_state_file(path, *text);
    if (!written) return std::unexpected(written.error());
    return {};
}

CoreResult<std::vector<SuiteBinding>> SuiteBindingStore::read() const {
    auto file = read_file(file_);
    if (!file) return std::unexpected(file.error());
    return std::move(file->bindings);
}

CoreResult<std::optional<SuiteBinding>> SuiteBindingStore::get(ToolId tool) const {
    auto file = read_file(file_);
    if (!file) return std::unexpected(file.error());
    // The first match wins if a file holds several bindings for the tool.
    for (SuiteBinding& b : file->bindings)
        if (b.tool_id == tool) return std::optional<SuiteBinding>(std::move(b));
    return std::optional<SuiteBinding>{};
}

CoreResult<void> SuiteBindingStore::record(ToolId tool, std::string suite_id,
                                           std::vector<std::string> manual_item_ids) const {
    auto file = read_file(file_);
    if (!file) return std::unexpected(file.error());
    // Erasing comes before appending, as the new binding would match the same test. It also clears
    // duplicates of the tool that the file already had.
    std::erase_if(file->bindings, [&](const SuiteBinding& b) { return b.tool_id == tool; });
    file->bindings.push_back(SuiteBinding{tool, std::move(suite_id), std::move(manual_item_ids)});
    return write_file(file_, *file);
}

CoreResult<void> SuiteBindingStore::drop_suite(std::string_view suite_id) const {
    auto file = read_file(file_);
    if (!file) return std::unexpected(file.error());
    std::erase_if(file->bindings, [&](const SuiteBinding& b) { return b.suite_id == suite_id; });
    return write_file(file_, *file);
}

}  // namespace velmont_core::suite_binding_store

namespace velmont_core::json {

Status Codec<suite_binding_store::BindingFile>::read(const Value& v, suite_binding_store::BindingFile& out,
                                                     const Ctx& ctx) {
    // A missing key leaves the struct's own default, so an empty object reads as version 1 without
    // bindings.
    return RecordReader(v, ctx, "struct BindingFile")
        .defaulted("version", out.version)
        .defaulted("bindings", out.bindings)
        .finish();
}

// The keys must stay the same as those the reader asks for, or saved bindings would read back as
// defaults.
Value Codec<suite_binding_store::BindingFile>::write(const suite_binding_store::BindingFile& x) {
    Value o = Value::object();
    o.push("version", to_value(x.version));
    o.push("bindings", to_value(x.bindings));
    return o;
}

}  // namespace velmont_core::json
