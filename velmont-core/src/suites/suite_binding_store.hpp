#pragma once
// Which suite each tool was given, with the items the user keeps enabled
// there besides it: ~/.velmont-deck/suite-bindings.json, at most one binding
// per tool. The store never compares a binding with the suites file.
//
// Every operation re-reads the whole file and every change rewrites it
// whole. Nothing here locks; the shell changes bindings only under the
// projection lock.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "json/read.hpp"
#include "model/suite.hpp"

namespace velmont_core::suite_binding_store {

namespace fs = std::filesystem;

struct BindingFile {
    // Not examined; written back as read. A new file gets 1.
    uint32_t version = 1;
    std::vector<SuiteBinding> bindings;
};

// ~/.velmont-deck/suite-bindings.json; not configurable.
fs::path default_path();

class SuiteBindingStore {
public:
    SuiteBindingStore() : file_(default_path()) {}
    const fs::path& path() const { return file_; }

    // A missing file reads as version 1 without bindings; other read
    // failures are Io; a document that does not read (a tool id of none of
    // the nine tools included) is SuiteBindingsParse.
    static CoreResult<BindingFile> read_file(const fs::path& path);
    // Pretty, without a final line feed, as a private state file; no
    // ".bak" copy.
    static CoreResult<void> write_file(const fs::path& path, const BindingFile& file);

    CoreResult<std::vector<SuiteBinding>> read() const;
    CoreResult<std::optional<SuiteBinding>> get(ToolId tool) const;
    // Replaces the tool's binding by a new one at the end of the list.
    CoreResult<void> record(ToolId tool, std::string suite_id, std::vector<std::string> manual_item_ids) const;
    // Removes every binding of the suite; writes also when none was there.
    CoreResult<void> drop_suite(std::string_view suite_id) const;

private:
    fs::path file_;
};

}  // namespace velmont_core::suite_binding_store

namespace velmont_core {
using suite_binding_store::SuiteBindingStore;
}  // namespace velmont_core

namespace velmont_core::json {
template <>
struct Codec<suite_binding_store::BindingFile> {
    static Status read(const Value& v, suite_binding_store::BindingFile& out, const Ctx& ctx);
    static Value write(const suite_binding_store::BindingFile& x);
};
}  // namespace velmont_core::json
