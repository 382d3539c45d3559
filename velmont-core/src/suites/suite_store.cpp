/*
 * Keeps all suites in one JSON file and applies the rules for changing them. A change loads the
 * document with read_file, checks it, edits the list in memory and saves it through write_file; an
 * error on the way returns before anything is saved. Uniqueness of names and of the base mark is
 * enforced in these changes, not when the file is read. The codecs at the end map the file and the
 * two inputs from JSON, and backfill_sources works on a suite in memory without saving it.
 */
#include "suites/suite_store.hpp"

#include <algorithm>
#include <cerrno>

#include "base/file_io.hpp"
#include "base/managed_copy.hpp"
#include "base/paths.hpp"
#include "base/text_trim.hpp"
#include "base/uuid.hpp"
#include "hooks/hook_sync.hpp"
#include "json/write.hpp"
#include "suites/agent_spec.hpp"

namespace velmont_core::suite_store {

namespace {

// Stands in for the name in the conflict error, which would otherwise quote nothing.
constexpr std::string_view empty_name = "(empty name)";

CoreResult<void> check_agent(const AgentSpec& agent) {
    auto valid = agent_spec::validate(agent);
    if (!valid) return std::unexpected(CoreError::invalid_agent(std::move(valid.error())));
    return {};
}

// Names are compared exactly, so "Dev" and "dev" are different. The excepted id lets update keep a
// suite's own name; create passes an empty one because its suite is not in the list yet.
bool name_taken(const SuiteFile& file, const std::string& name, std::string_view except_id) {
    return std::any_of(file.suites.begin(), file.suites.end(),
                       [&](const SuiteDefinition& s) { return s.name == name && s.id != except_id; });
}

}  // namespace

CoreResult<SuiteFile> SuiteStore::read_file() const {
    auto text = file_io::read_text(file_);
    if (!text) {
        // Only a missing file reads as empty. Any other failure must reach the caller, or the
        // following change would save a nearly empty list over the existing suites.
        if (text.error().kind() == CoreError::Kind::Io && text.error().os_error() == ENOENT) return SuiteFile{};
        return std::unexpected(text.error());
    }
    auto file = json::from_text<SuiteFile>(*text);
    if (!file) return std::unexpected(CoreError::suite_store_parse(file.error().text()));
    return std::move(*file);
}

CoreResult<void> SuiteStore::write_file(const SuiteFile& file) const {
    // A bare file name has no parent path, so there is no folder to create.
    if (file_.has_parent_path()) {
        std::error_code ec;
        fs::create_directories(file_.parent_path(), ec);
        if (ec) return std::unexpected(CoreError::io(ec));
    }
    // The copy has to be made before the atomic write, since afterwards the file already holds the
    // new content.
    paths::back_up_dotfile(file_);
    auto text = json::write(json::to_value(file), json::Style::Pretty);
    if (!text) return std::unexpected(CoreError::json(text.error()));
    auto written = file_io::write_atomic(file_, *text);
    if (!written) return std::unexpected(written.error());
    return {};
}

CoreResult<std::vector<SuiteDefinition>> SuiteStore::list() const {
    auto file = read_file();
    if (!file) return std::unexpected(file.error());
    return std::move(file->suites);
}

CoreResult<std::optional<SuiteDefinition>> SuiteStore::get(std::string_view id) const {
    auto file = read_file();
    if (!file) return std::unexpected(file.error());
    for (SuiteDefinition& s : file->suites)
        if (s.id == id) return std::optional<SuiteDefinition>(std::move(s));
    return std::optional<SuiteDefinition>{};
}

CoreResult<std::optional<SuiteDefinition>> SuiteStore::base() const {
    auto file = read_file();
    if (!file) return std::unexpected(file.error());
    for (SuiteDefinition& s : file->suites)
        if (s.is_base) return std::optional<SuiteDefinition>(std::move(s));
    return std::optional<SuiteDefinition>{};
}

CoreResult<SuiteDefinition> SuiteStore::create(const SuiteCreateInput& input) const {
    std::string name(text_trim::trim(input.name));
    if (name.empty()) return std::unexpected(CoreError::suite_name_conflict(std::string(empty_name)));
    if (input.agent)
        if (auto valid = check_agent(*input.agent); !valid) return std::unexpected(valid.error());
    auto file = read_file();
    if (!file) return std::unexpected(file.error());
    // The trimmed name is compared, so " Dev " conflicts with a stored "Dev".
    if (name_taken(*file, name, {})) return std::unexpected(CoreError::suite_name_conflict(name));

    // One time value serves both fields, so a new suite starts with equal creation and update
    // times.
    const std::string now = managed_copy::now_iso8601();
    SuiteDefinition suite;
    suite.id = uuid::new_v4();
    suite.name = std::move(name);
    suite.description = input.description;
    suite.capabilities = input.capabilities;
    suite.agent = input.agent;
    suite.created_at = now;
    suite.updated_at = now;
    // The list gets a copy because the suite is also the return value, handed out only once the
    // write has succeeded.
    file->suites.push_back(suite);
    if (auto w = write_file(*file); !w) return std::unexpected(w.error());
    return suite;
}

CoreResult<SuiteDefinition> SuiteStore::update(std::string_view id, const SuiteUpdateInput& patch) const {
    // Clearing the agent leaves the value empty with present set, so there is nothing to validate.
    if (patch.agent.value)
        if (auto valid = check_agent(*patch.agent.value); !valid) return std::unexpected(valid.error());
    auto file = read_file();
    if (!file) return std::unexpected(file.error());
    // The name is prepared and compared here but assigned only after the suite is found. The empty
    // test waits until then too, which gives the error order promised in the header.
    std::optional<std::string> name;
    if (patch.name) {
        name = std::string(text_trim::trim(*patch.name));
        if (name_taken(*file, *name, id)) return std::unexpected(CoreError::suite_name_conflict(*name));
    }
    auto suite = std::find_if(file->suites.begin(), file->suites.end(),
                              [&](const SuiteDefinition& s) { return s.id == id; });
    if (suite == file->suites.end()) return std::unexpected(CoreError::suite_not_found(std::string(id)));

    if (name) {
        if (name->empty()) return std::unexpected(CoreError::suite_name_conflict(std::string(empty_name)));
        suite->name = std::move(*name);
    }
    // Testing present rather than the value separates clearing from keeping: a null description
    // arrives as present without a value and empties the field, while a missing key leaves present
    // false and the old text stays.
    if (patch.description.present) suite->description = patch.description.value;
    if (patch.capabilities) suite->capabilities = *patch.capabilities;
    if (patch.is_base) suite->is_base = *patch.is_base;
    if (patch.agent.present) suite->agent = patch.agent.value;
    suite->updated_at = managed_copy::now_iso8601();
    // Copied after the last edit to this suite; the loop below changes only the others.
    SuiteDefinition changed = *suite;

    // An unset or false mark leaves the other suites alone, so taking the mark from the base suite
    // leaves no base at all.
    if (patch.is_base == true)
        for (SuiteDefinition& other : file->suites)
            if (&other != &*suite) other.is_base = false;
    if (auto w = write_file(*file); !w) return std::unexpected(w.error());
    return changed;
}

CoreResult<void> SuiteStore::remove(std::string_view id) const {
    auto file = read_file();
    if (!file) return std::unexpected(file.error());
    // Nothing is written when no suite was erased.
    if (std::erase_if(file->suites, [&](const SuiteDefinition& s) { return s.id == id; }) == 0)
        return std::unexpected(CoreError::suite_not_found(std::string(id)));
    return write_file(*file);
}

CoreResult<void> SuiteStore::set_base(std::optional<std::string_view> id) const {
    auto file = read_file();
    if (!file) return std::unexpected(file.error());
    // The id is looked up before any mark changes, so an unknown id leaves the present base as it
    // is.
    if (id && std::none_of(file->suites.begin(), file->suites.end(), [&](const SuiteDefinition& s) { return s.id == *id; }))
        return std::unexpected(CoreError::suite_not_found(std::string(*id)));
    // A single pass both sets and clears. Without an id the expression is false for each suite.
    for (SuiteDefinition& s : file->suites) s.is_base = id && s.id == *id;
    return write_file(*file);
}

bool SuiteStore::backfill_sources(SuiteDefinition& suite, const std::vector<CapabilityItem>& items) {
    bool changed = false;
    for (SuiteCapabilityRef& ref : suite.capabilities) {
        if (ref.source) continue;
        const CapabilityItem* only = nullptr;
        std::size_t candidates = 0;
        for (const CapabilityItem& item : items) {
            // Built-in items are passed over before counting, so one that shares the id neither
            // supplies a source nor makes a single real match ambiguous.
            if (item.source_id == hook_sync::builtin_source_id || item.id != ref.cap) continue;
            only = &item;
            // A second match already settles that the source is ambiguous. With two items of the
            // same id the count ends at 2 and the entry stays without a source.
            if (++candidates > 1) break;
        }
        if (candidates == 1) {
            ref.source = only->source;
            changed = true;
        }
    }
    return changed;
}

}  // namespace velmont_core::suite_store

namespace velmont_core::json {

Status Codec<suite_store::SuiteFile>::read(const Value& v, suite_store::SuiteFile& out, const Ctx& ctx) {
    return RecordReader(v, ctx, "struct SuiteFile")
        .defaulted("version", out.version)
        .defaulted("suites", out.suites)
        .finish();
}

Value Codec<suite_store::SuiteFile>::write(const suite_store::SuiteFile& x) {
    Value o = Value::object();
    o.push("version", to_value(x.version));
    o.push("suites", to_value(x.suites));
    return o;
}

// Only the name must be given; an input with nothing else creates a suite without capabilities or
// agent.
Status Codec<suite_store::SuiteCreateInput>::read(const Value& v, suite_store::SuiteCreateInput& out, const Ctx& ctx) {
    return RecordReader(v, ctx, "struct SuiteCreateInput")
        .required("name", out.name)
        .optional("description", out.description)
        .defaulted("capabilities", out.capabilities)
        .optional("agent", out.agent)
        .finish();
}

// The two Clearable fields use defaulted so that a null reaches their codec, which sets present.
// Through optional, null and a missing key would look the same and a field could not be cleared.
Status Codec<suite_store::SuiteUpdateInput>::read(const Value& v, suite_store::SuiteUpdateInput& out, const Ctx& ctx) {
    return RecordReader(v, ctx, "struct SuiteUpdateInput")
        .optional("name", out.name)
        .defaulted("description", out.description)
        .optional("capabilities", out.capabilities)
        .optional("isBase", out.is_base)
        .defaulted("agent", out.agent)
        .finish();
}

}  // namespace velmont_core::json
