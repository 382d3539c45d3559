#pragma once
// The suites file (~/.velmont-suites.json or the configured `suitesPath`):
// every suite in one document, listed, created, changed, removed and marked
// as base here. Names are trimmed and unique; at most one suite is base
// after any change made here.
//
// Every operation re-reads the whole file and every change rewrites it
// whole (after a ".bak" copy). Nothing here locks: two changes at once lose
// one of them, so the shell runs every change under one lock.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "json/read.hpp"
#include "model/capability.hpp"
#include "model/suite.hpp"

namespace velmont_core::suite_store {

namespace fs = std::filesystem;

struct SuiteFile {
    // Not examined; written back as read. A new file gets 1.
    uint32_t version = 1;
    std::vector<SuiteDefinition> suites;
};

struct SuiteCreateInput {
    std::string name;
    std::optional<std::string> description;
    std::vector<SuiteCapabilityRef> capabilities;
    std::optional<AgentSpec> agent;
};

// A field of a change that can also be cleared: a missing key keeps the
// value, null clears it, a value sets it.
template <class T>
struct Clearable {
    bool present = false;
    std::optional<T> value;
};

// Every field optional: missing (or, where not Clearable, null) keeps.
struct SuiteUpdateInput {
    std::optional<std::string> name;
    Clearable<std::string> description;
    std::optional<std::vector<SuiteCapabilityRef>> capabilities;
    std::optional<bool> is_base;
    Clearable<AgentSpec> agent;
};

class SuiteStore {
public:
    // The callers pass Settings::resolved_suites_path().
    explicit SuiteStore(fs::path file) : file_(std::move(file)) {}
    const fs::path& path() const { return file_; }

    // A missing file reads as version 1 without suites (and is not
    // created); other read failures are Io; a document that does not read
    // is SuiteStoreParse with the reader's message.
    CoreResult<SuiteFile> read_file() const;
    // Pretty, without a final line feed, through the atomic writer, after
    // a ".bak" copy of a non-empty file.
    CoreResult<void> write_file(const SuiteFile& file) const;

    CoreResult<std::vector<SuiteDefinition>> list() const;
    // The first suite with exactly this id.
    CoreResult<std::optional<SuiteDefinition>> get(std::string_view id) const;
    // The first suite marked as base.
    CoreResult<std::optional<SuiteDefinition>> base() const;

    // Fails, in this order: an empty trimmed name (SuiteNameConflict with
    // "(empty name)"), an invalid agent block, the read, a name in use.
    CoreResult<SuiteDefinition> create(const SuiteCreateInput& input) const;
    // Fails, in this order: an invalid agent block, the read, a name that
    // another suite has, an unknown id, an empty trimmed name. A base mark
    // set here is taken from every other suite.
    CoreResult<SuiteDefinition> update(std::string_view id, const SuiteUpdateInput& patch) const;
    // SuiteNotFound when no suite has the id. Bindings are not touched.
    CoreResult<void> remove(std::string_view id) const;
    // The suite with the id becomes the only base suite; none clears the
    // mark. Always writes (a missing file is then created).
    CoreResult<void> set_base(std::optional<std::string_view> id) const;

    // Gives each entry without a source the source of the one library item
    // with its id (the built-in items not counted); several or none leave it
    // unknown. In memory only. True when an entry got a source.
    static bool backfill_sources(SuiteDefinition& suite, const std::vector<CapabilityItem>& items);

private:
    fs::path file_;
};

}  // namespace velmont_core::suite_store

namespace velmont_core {
using suite_store::SuiteStore;
}  // namespace velmont_core

namespace velmont_core::json {

template <>
struct Codec<suite_store::SuiteFile> {
    static Status read(const Value& v, suite_store::SuiteFile& out, const Ctx& ctx);
    static Value write(const suite_store::SuiteFile& x);
};

template <>
struct Codec<suite_store::SuiteCreateInput> {
    static Status read(const Value& v, suite_store::SuiteCreateInput& out, const Ctx& ctx);
};

template <class T>
struct Codec<suite_store::Clearable<T>> {
    static Status read(const Value& v, suite_store::Clearable<T>& out, const Ctx& ctx) {
        out.present = true;
        return read_value(v, out.value, ctx);
    }
};

template <>
struct Codec<suite_store::SuiteUpdateInput> {
    static Status read(const Value& v, suite_store::SuiteUpdateInput& out, const Ctx& ctx);
};

}  // namespace velmont_core::json
