#include "projection/planner.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "base/file_io.hpp"
#include "base/managed_copy.hpp"
#include "base/parallel_for.hpp"
#include "base/path_compare.hpp"
#include "base/paths.hpp"
#include "json/write.hpp"
#include "projection/codex_agent.hpp"
#include "projection/quiet_copies.hpp"
#include "projection/rule_sync.hpp"

namespace velmont_core::planner {

namespace {

using path_compare::link_text;
using path_compare::same_path;
using path_compare::type_at;

ToolCapabilityState with(ToolCapabilityState&& s, LinkState state, std::optional<fs::path> current = std::nullopt) {
    s.state = state;
    s.current_link_target = std::move(current);
    return std::move(s);
}

bool is_writing(OperationKind k) {
    return k == OperationKind::CreateLink || k == OperationKind::ReplaceLink || k == OperationKind::CreateManagedCopy ||
           k == OperationKind::ReplaceManagedCopy;
}

// The record's entry for the target, of any source.
const managed_copy::ManagedEntry* recorded_at(const managed_copy::ManagedRecord& record, const fs::path& root,
                                              const fs::path& target) {
    if (record.entries.empty()) return nullptr;
    auto it = record.entries.find(managed_copy::entry_key(root, target));
    return it == record.entries.end() ? nullptr : &it->second;
}

// The record's entry for the target when it is one of the item's source.
const managed_copy::ManagedEntry* recorded_for(const managed_copy::ManagedRecord& record, const fs::path& root,
                                               const fs::path& target, const CapabilityItem& item) {
    const managed_copy::ManagedEntry* entry = recorded_at(record, root, target);
    return entry && same_path(entry->source_path, item.source_path) ? entry : nullptr;
}

// The name a Codex agent gets when its front matter names none.
std::string agent_fallback_name(const CapabilityItem& item) {
    fs::path stem = item.relative_path.stem();
    if (stem.empty()) return item.name;
    return json::lossy_utf8(stem.string());
}

// The item's source leads to its target (the user keeps the item where the
// tool reads it and links it into the library): the tool reads the
// library's own item there, which is on. A target that only holds the item,
// or lies in it, stands in the way. Either way nothing is planned there.
ToolCapabilityState source_at_target(ToolCapabilityState s, link_way::Meeting met) {
    const bool is = met.kind == link_way::Meeting::Kind::Is;
    // The same place, as the tool names it.
    if (is) met.place = s.target_path;
    s.source_at_target = std::move(met);
    if (!is) return with(std::move(s), LinkState::ForeignFile);
    std::optional<fs::path> text = link_text(s.target_path);
    return with(std::move(s), LinkState::Enabled, std::move(text));
}

}  // namespace

std::string source_at_target_reason(const fs::path& source, const link_way::Meeting& met, const fs::path& target,
                                    ToolId tool, bool link) {
    const std::string where = paths::tildify(target) + ", the place where " + std::string(display_name(tool)) + "'s " +
                              (link ? "link" : "copy") + " goes; nothing is written there";
    const std::string leads = paths::tildify(source) + " leads to ";
    switch (met.kind) {
        case link_way::Meeting::Kind::Is: break;
        case link_way::Meeting::Kind::Inside: return leads + paths::tildify(met.place) + ", inside " + where;
        case link_way::Meeting::Kind::Holds: return leads + paths::tildify(met.place) + ", which holds " + where;
    }
    return leads + where;
}

LinkOwners::LinkOwners(std::vector<fs::path> roots) : roots_(std::move(roots)) {}

LinkOwners LinkOwners::of(const Settings& settings) {
    std::vector<fs::path> roots;
    auto add = [&](const fs::path& p) {
        roots.push_back(p.lexically_normal());
        std::error_code ec;
        fs::path resolved = fs::weakly_canonical(p, ec);
        if (!ec && !path_compare::same_path(resolved, roots.back())) roots.push_back(std::move(resolved));
    };
    for (const SourceConfig& source : settings.resolve_sources()) add(source.path);
    add(paths::state_dir());
    return LinkOwners(std::move(roots));
}

bool LinkOwners::leads_inside(const fs::path& link, const fs::path& text) const {
    const fs::path where = (text.is_absolute() ? text : link.parent_path() / text).lexically_normal();
    for (const fs::path& root : roots_)
        if (path_compare::is_at_or_under(root, where)) return true;
    return false;
}

std::optional<ToolCapabilityState> Inspector::foreign(ToolCapabilityState s, fs::path text) const {
    if (!owners_.leads_inside(s.target_path, text)) return with(std::move(s), LinkState::ForeignFile);
    return with(std::move(s), LinkState::ForeignLink, std::move(text));
}

// Keyed by the text as given: every item of a kind comes with the same root
// text, and a second spelling of a root only costs a second read. A record
// that cannot be read claims nothing: what stands in its folder is looked at
// as the user's (plans and applies there are refused on their own).
const managed_copy::ManagedRecord& Inspector::record(const fs::path& root) {
    static const managed_copy::ManagedRecord none;
    const std::string& key = root.native();
    auto it = records_.find(key);
    if (it == records_.end()) it = records_.emplace(key, managed_copy::read_record(root)).first;
    return it->second ? **it->second : none;
}

Inspector::Resolved Inspector::resolve(const fs::path& p) {
    auto look = [&] {
        struct stat st {};
        if (::stat(p.c_str(), &st) != 0) return Resolved{};
        return Resolved{true, S_ISDIR(st.st_mode), static_cast<uint32_t>(st.st_mode & 0777), file_look::of(st)};
    };
    // A relative text depends on where it is read from; only absolute
    // ones name the same place every time.
    const std::string& key = p.native();
    if (key.empty() || key.front() != '/') return look();
    auto it = resolved_.find(key);
    if (it == resolved_.end()) it = resolved_.emplace(key, look()).first;
    return it->second;
}

bool Inspector::link_resolves(const fs::path& link, const fs::path& text) {
    // An absolute text leads where the link leads; a relative one is read
    // from the link's own folder.
    if (!text.native().empty() && text.native().front() == '/') return resolve(text).exists;
    struct stat st {};
    return ::stat(link.c_str(), &st) == 0;
}

const std::optional<std::string>& Inspector::source_hash(const fs::path& source, bool folder) {
    const std::string& key = source.native();
    auto it = source_hashes_.find(key);
    if (it == source_hashes_.end()) it = source_hashes_.emplace(key, managed_copy::content_hash(source, folder)).first;
    return it->second;
}

const Inspector::SourceFiles& Inspector::source_files(const fs::path& source, managed_copy::KnownFiles known,
                                                      bool marked) {
    const std::string& key = source.native();
    auto it = source_files_.find(key);
    if (it != source_files_.end()) return it->second;
    SourceFiles look;
    // Links inside a skill folder are copied only when they stay inside it.
    look.files = managed_copy::files_a_copy_writes(source, source, {}, known, marked ? &look.marks : nullptr);
    return source_files_.emplace(key, std::move(look)).first->second;
}

const std::shared_ptr<const managed_copy::ManagedRecord>* Inspector::record_read(const fs::path& root) const {
    auto it = records_.find(root.native());
    return it != records_.end() && it->second ? &*it->second : nullptr;
}

bool Inspector::folder_missing(const fs::path& target) {
    const std::string_view text = target.native();
    const std::size_t slash = text.rfind('/');
    // Only an absolute folder names the same place every time.
    if (slash == std::string_view::npos || slash == 0 || text.front() != '/') return false;
    std::string folder(text.substr(0, slash));
    auto it = folders_missing_.find(folder);
    if (it == folders_missing_.end()) {
        struct stat st {};
        const bool missing = ::lstat(folder.c_str(), &st) != 0 && errno == ENOENT;
        it = folders_missing_.emplace(std::move(folder), missing).first;
    }
    return it->second;
}

const Inspector::Instructions& Inspector::instructions(const fs::path& file) {
    const std::string& key = file.native();
    auto it = instructions_.find(key);
    if (it != instructions_.end()) return it->second;
    Instructions view;
    if (auto text = file_io::read_text(file)) {
        rule_sync::BlockRead block = rule_sync::read_block(*text);
        view.malformed = block.kind == rule_sync::BlockRead::Kind::Malformed;
        view.has_block = block.kind == rule_sync::BlockRead::Kind::Found;
        if (view.has_block)
            for (rule_sync::ListedRule& rule : rule_sync::listed_rules(block.inner))
                view.listed[std::move(rule.relative)].push_back(std::move(rule.source));
    }
    return instructions_.emplace(key, std::move(view)).first->second;
}

std::optional<ToolCapabilityState> Inspector::inspect(const CapabilityItem& item, const ResolvedAdapter& adapter) {
    if (item.kind == CapabilityKind::Hook) return std::nullopt;
    auto mode = ResolvedAdapter::projection_mode_for(adapter.tool, item.kind);
    if (!mode) return std::nullopt;

    ToolCapabilityState s;
    s.tool = adapter.tool;
    s.item_id = item.id;

    if (*mode == ProjectionMode::InstructionBlock) {
        if (!adapter.instructions) return std::nullopt;
        s.target_path = *adapter.instructions;
        const Instructions& view = instructions(*adapter.instructions);
        if (view.malformed) return with(std::move(s), LinkState::Broken);
        if (view.has_block) {
            // Listed under its heading with its own source.
            auto listed = view.listed.find(rule_sync::heading_text(item.relative_path));
            if (listed != view.listed.end())
                for (const std::string& source : listed->second)
                    if (rule_sync::names_source(source, item.source_path))
                        return with(std::move(s), LinkState::Enabled, *adapter.instructions);
        }
        return with(std::move(s), LinkState::Disabled);
    }
    if (*mode != ProjectionMode::Link && *mode != ProjectionMode::ManagedCopy && *mode != ProjectionMode::CodexAgentToml)
        return std::nullopt;

    auto target = adapter.target_path_for(item);
    if (!target) return std::nullopt;
    s.target_path = std::move(*target);
    // Before anything that stands there is judged: what stands there may be
    // the library's own item.
    if (auto met = ways_.meets(item.source_path, s.target_path)) return source_at_target(std::move(s), std::move(*met));
    if (*mode == ProjectionMode::Link) return inspect_link(item, std::move(s));
    const fs::path* root = adapter.folder_for(item.kind);
    if (!root) return std::nullopt;
    if (*mode == ProjectionMode::ManagedCopy) return inspect_copy(item, *root, std::move(s));
    return inspect_toml(item, *root, std::move(s));
}

std::optional<ToolCapabilityState> Inspector::inspect_link(const CapabilityItem& item, ToolCapabilityState s) {
    if (folder_missing(s.target_path)) return with(std::move(s), LinkState::Disabled);
    path_compare::LinkLook look = path_compare::look_for_link(s.target_path);
    if (look.kind == path_compare::LinkLook::Kind::Missing) return with(std::move(s), LinkState::Disabled);
    if (look.kind == path_compare::LinkLook::Kind::NotLink) return with(std::move(s), LinkState::ForeignFile);
    if (!look.text) return with(std::move(s), LinkState::Broken);
    fs::path& text = *look.text;
    // A dangling link is a broken projection only when it leads into a
    // source; anywhere else (a drive not mounted) it is the user's.
    if (!link_resolves(s.target_path, text)) {
        if (!owners_.leads_inside(s.target_path, text)) return with(std::move(s), LinkState::ForeignFile);
        return with(std::move(s), LinkState::Broken, std::move(text));
    }
    if (same_path(text, item.source_path)) return with(std::move(s), LinkState::Enabled, std::move(text));
    return foreign(std::move(s), std::move(text));
}

std::optional<ToolCapabilityState> Inspector::inspect_copy_link(const CapabilityItem& item, ToolCapabilityState s) {
    auto text = link_text(s.target_path);
    if (!text) return with(std::move(s), LinkState::ForeignLink);
    if (same_path(*text, item.source_path)) return with(std::move(s), LinkState::Stale, std::move(*text));
    return foreign(std::move(s), std::move(*text));
}

// Nothing at a copy target is off, unless its entry is still pending: a
// write that may not have finished (a kill mid-apply) is stale, refreshed
// when wanted and its entry dropped when not. A finished copy the user
// deleted stays deleted.
namespace {
std::optional<ToolCapabilityState> missing_copy(ToolCapabilityState s, const managed_copy::ManagedEntry* entry) {
    if (entry && entry->pending_hash) {
        fs::path here = s.target_path;
        return with(std::move(s), LinkState::Stale, std::move(here));
    }
    return with(std::move(s), LinkState::Disabled);
}
}  // namespace

std::optional<ToolCapabilityState> Inspector::inspect_copy(const CapabilityItem& item, const fs::path& root,
                                                           ToolCapabilityState s) {
    fs::file_type type = folder_missing(s.target_path) ? fs::file_type::not_found : type_at(s.target_path);
    if (type == fs::file_type::symlink) return inspect_copy_link(item, std::move(s));
    const managed_copy::ManagedEntry* entry = recorded_for(record(root), root, s.target_path, item);
    if (type == fs::file_type::not_found) return missing_copy(std::move(s), entry);
    fs::path here = s.target_path;
    // A copy has the shape of its source: folder for folder, file for file.
    const Resolved source = resolve(item.source_path);
    const bool folder = type == fs::file_type::directory;
    if (folder != (source.exists && source.folder)) return with(std::move(s), LinkState::ForeignFile);
    if (!entry) return with(std::move(s), LinkState::ForeignFile);
    if (!entry->pending_hash && (entry->files || entry->file))
        return judge_copy(*entry, root, item.source_path, source, std::move(s));
    auto target_hash = managed_copy::content_hash(s.target_path, folder);
    const auto& from_source = source_hash(item.source_path, folder);
    if (entry->pending_hash) {
        if (!managed_copy::claims(*entry, s.target_path, type, target_hash, from_source))
            return with(std::move(s), LinkState::ForeignFile);
        return with(std::move(s), from_source ? LinkState::Stale : LinkState::Broken, std::move(here));
    }
    if (!target_hash || !from_source) return with(std::move(s), LinkState::Broken, std::move(here));
    if (*target_hash == *from_source && *from_source == entry->source_hash)
        return with(std::move(s), LinkState::Enabled, std::move(here));
    return with(std::move(s), LinkState::Stale, std::move(here));
}

// A copy recorded file by file is in step when a copy of the source now
// would write what was written, file for file and mode for mode, and the
// copy still holds each file as written (what the user added beside them
// is theirs, and no reason to refresh).
std::optional<ToolCapabilityState> Inspector::judge_copy(const managed_copy::ManagedEntry& entry,
                                                         const fs::path& root, const fs::path& source_path,
                                                         const Resolved& source, ToolCapabilityState s) {
    fs::path here = s.target_path;
    // A refresh writes every file anew: a copy of the source that differs
    // in any of them, one added or gone, or a mode, is out of date.
    // What the copy read of the source is known while the source's files
    // look as they did then.
    bool same_source = false;
    // Whether a file found as recorded had to be read to tell.
    bool read = false;
    const int64_t at = entry.looked_at.value_or(0);
    // A folder copy found in step before is known so while nothing reached
    // what was looked at then.
    const auto* record = entry.files && watching_ ? record_read(root) : nullptr;
    if (record && quiet_copies::still_in_step(here, *record, source_path, source.look))
        return with(std::move(s), LinkState::Enabled, std::move(here));
    const SourceFiles* walked = nullptr;
    if (entry.files) {
        walked = &source_files(source_path, {&*entry.files, at}, record != nullptr);
        const auto& now = walked->files;
        if (!now) {
            if (record) quiet_copies::forget(here);
            return with(std::move(s), LinkState::Broken, std::move(here));
        }
        same_source = managed_copy::writes_as_recorded(*now, *entry.files);
        if (same_source)
            read = !std::equal(now->begin(), now->end(), entry.files->begin(), [&](const auto& a, const auto& b) {
                return a.first.ends_with('/') || (b.second.from == a.second.from && file_look::settled(*a.second.from, at));
            });
    } else {
        const managed_copy::WrittenFile& was = *entry.file;
        const bool known = was.from && entry.looked_at && *was.from == source.look &&
                           file_look::settled(source.look, *entry.looked_at);
        const auto& now = known ? std::optional(was.sha256) : source_hash(source_path, false);
        if (!now) return with(std::move(s), LinkState::Broken, std::move(here));
        // A converted copy's source holds other bytes than the copy.
        read = !known && !entry.copy_hash;
        same_source = managed_copy::writes_as_recorded(
            managed_copy::WrittenFile{*now, source.mode & ~static_cast<uint32_t>(file_io::process_umask()),
                                      std::nullopt, std::nullopt},
            was);
    }
    bool copy_read = false;
    quiet_folders::Marks copy_marks;
    const bool in_step =
        same_source && managed_copy::keeps_what_was_written(entry, here, &copy_read, record ? &copy_marks : nullptr);
    // Looks that no longer vouch for what is as recorded are taken again
    // by the next round that tends the record, not read round after round.
    if (in_step && (read || copy_read)) managed_copy::settle_looks_later(root, here);
    if (record && in_step) {
        quiet_copies::found_in_step(here, *record, source_path, walked->marks, std::move(copy_marks));
    } else if (record) {
        quiet_copies::forget(here);
    }
    if (in_step) return with(std::move(s), LinkState::Enabled, std::move(here));
    return with(std::move(s), LinkState::Stale, std::move(here));
}

std::optional<ToolCapabilityState> Inspector::inspect_toml(const CapabilityItem& item, const fs::path& root,
                                                           ToolCapabilityState s) {
    fs::file_type type = type_at(s.target_path);
    if (type == fs::file_type::directory) return with(std::move(s), LinkState::ForeignFile);
    if (type == fs::file_type::symlink) return inspect_copy_link(item, std::move(s));
    const managed_copy::ManagedEntry* entry = recorded_for(record(root), root, s.target_path, item);
    if (type == fs::file_type::not_found) return missing_copy(std::move(s), entry);
    fs::path here = s.target_path;
    if (!entry) return with(std::move(s), LinkState::ForeignFile);
    auto source = file_io::read_text(item.source_path);
    auto target = file_io::read_bytes(s.target_path);
    std::optional<std::string> converted;
    if (source) converted = codex_agent::to_toml(*source, agent_fallback_name(item));
    if (entry->pending_hash) {
        auto hash = [](const auto& bytes) {
            return bytes ? std::optional(managed_copy::hash_bytes(*bytes)) : std::nullopt;
        };
        if (!managed_copy::claims(*entry, s.target_path, type, hash(target), hash(converted)))
            return with(std::move(s), LinkState::ForeignFile);
        return with(std::move(s), source ? LinkState::Stale : LinkState::Broken, std::move(here));
    }
    if (!source || !target) return with(std::move(s), LinkState::Broken, std::move(here));
    // Judged by converting again, not by the recorded hash.
    if (*target == *converted) return with(std::move(s), LinkState::Enabled, std::move(here));
    return with(std::move(s), LinkState::Stale, std::move(here));
}

std::optional<ToolCapabilityState> inspect_item(const CapabilityItem& item, const ResolvedAdapter& adapter,
                                                const LinkOwners& owners) {
    return Inspector(owners).inspect(item, adapter);
}

std::vector<ToolCapabilityState> inspect_tool(const std::vector<CapabilityItem>& items, const ResolvedAdapter& adapter,
                                              const LinkOwners& owners) {
    Inspector inspector(owners);
    std::vector<ToolCapabilityState> out;
    for (const CapabilityItem& item : items)
        if (auto s = inspector.inspect(item, adapter)) out.push_back(std::move(*s));
    return out;
}

namespace {

bool planned_mode(std::optional<ProjectionMode> mode) {
    return mode == ProjectionMode::Link || mode == ProjectionMode::ManagedCopy || mode == ProjectionMode::CodexAgentToml;
}

bool copy_mode(std::optional<ProjectionMode> mode) {
    return mode == ProjectionMode::ManagedCopy || mode == ProjectionMode::CodexAgentToml;
}

// Whether each root a tool copies into has a record that reads, asked once
// per root: a tool has at most a few.
class RootRecords {
public:
    const CoreError* problem(const fs::path& root) {
        for (const auto& [seen, problem] : roots_)
            if (seen == root.native()) return problem ? &*problem : nullptr;
        auto read = managed_copy::read_record(root);
        roots_.emplace_back(root.native(), read ? std::nullopt : std::optional(std::move(read.error())));
        return roots_.back().second ? &*roots_.back().second : nullptr;
    }

private:
    std::vector<std::pair<std::string, std::optional<CoreError>>> roots_;
};

// The state of every item the plan acts on by files, looked at side by
// side: a target costs a few system calls, and the items do not depend on
// one another. Each run of items has an inspector of its own; the reads
// they share are cached underneath.
std::vector<std::optional<ToolCapabilityState>> inspect_targets(const std::vector<CapabilityItem>& items,
                                                                const ResolvedAdapter& adapter,
                                                                const LinkOwners& owners) {
    // About as many items as a thread is worth starting for.
    constexpr std::size_t items_per_run = 32;
    std::vector<std::optional<ToolCapabilityState>> states(items.size());
    const auto folders = std::make_shared<link_way::Folders>();
    parallel::for_each_run(items.size(), items_per_run, [&](std::size_t begin, std::size_t end) {
        Inspector inspector(owners, folders);
        for (std::size_t i = begin; i < end; ++i)
            if (planned_mode(ResolvedAdapter::projection_mode_for(adapter.tool, items[i].kind)))
                states[i] = inspector.inspect(items[i], adapter);
    });
    return states;
}

}  // namespace

std::optional<UnreadableRecord> unreadable_record(const std::vector<CapabilityItem>& items,
                                                  const ResolvedAdapter& adapter) {
    RootRecords records;
    for (const CapabilityItem& item : items) {
        if (!copy_mode(ResolvedAdapter::projection_mode_for(adapter.tool, item.kind))) continue;
        if (const fs::path* root = adapter.folder_for(item.kind))
            if (const CoreError* problem = records.problem(*root))
                return UnreadableRecord{managed_copy::record_path(*root), *problem};
    }
    return std::nullopt;
}

std::vector<PlannedOperation> build_plan(const std::vector<CapabilityItem>& items, const ResolvedAdapter& adapter,
                                         const DesiredMap& desired, bool force, const LinkOwners& owners) {
    using K = OperationKind;
    std::vector<std::optional<ToolCapabilityState>> states = inspect_targets(items, adapter, owners);
    std::vector<PlannedOperation> ops;
    ops.reserve(items.size());
    std::vector<TargetHold> held;
    for (std::size_t i = 0; i < items.size(); ++i) {
        const CapabilityItem& item = items[i];
        auto mode = ResolvedAdapter::projection_mode_for(adapter.tool, item.kind);
        auto& state = states[i];
        if (!state) continue;
        const fs::path* root = adapter.folder_for(item.kind);
        if (!root) continue;
        auto wanted = desired.find(item.id);
        bool want = wanted != desired.end() && wanted->second;
        // The usual case once a tool is in step: projected and still
        // wanted, so nothing is planned and the target is only held.
        if (state->state == LinkState::Enabled && want) {
            held.push_back(TargetHold{std::move(state->target_path), item.id});
            continue;
        }

        const bool link = mode == ProjectionMode::Link;
        const K create = link ? K::CreateLink : K::CreateManagedCopy;
        const K remove = link ? K::RemoveLink : K::RemoveManagedCopy;
        const K replace = link ? K::ReplaceLink : K::ReplaceManagedCopy;

        PlannedOperation op;
        op.tool = adapter.tool;
        op.item_id = item.id;
        op.target_root = *root;
        op.target_path = std::move(state->target_path);
        if (mode == ProjectionMode::CodexAgentToml) op.content_transform = ContentTransform::CodexAgentToml;
        auto emit = [&](K kind, std::string reason, bool with_source, bool forced = false) {
            op.kind = kind;
            op.reason = std::move(reason);
            if (with_source) op.source_path = item.source_path;
            op.force = forced;
            // At most one operation per item: the item's op is given away.
            ops.push_back(std::move(op));
        };
        if (state->source_at_target) {
            // Switching off what the tool reads there, or on what stands in
            // its way, would write or remove the library's own files.
            if (state->state == LinkState::Enabled || want)
                emit(K::SkipConflict,
                     source_at_target_reason(item.source_path, *state->source_at_target, op.target_path, adapter.tool,
                                             link),
                     false);
            continue;
        }

        switch (state->state) {
            case LinkState::Enabled: emit(remove, "Disable", false); break;
            case LinkState::Disabled:
                if (want) emit(create, "Enable", true);
                break;
            case LinkState::Broken:
                if (want) emit(replace, "Repair broken projection", true);
                else emit(remove, "Remove broken projection", false);
                break;
            case LinkState::Stale:
                if (want) emit(K::ReplaceManagedCopy, "Refresh stale copy from source", true);
                else emit(K::RemoveManagedCopy, "Remove stale copy", false);
                break;
            case LinkState::ForeignFile:
                if (!want) break;
                if (force) emit(replace, "Take over target, replacing a real file", true, true);
                else emit(K::SkipConflict, "A real file blocks projection", false);
                break;
            case LinkState::ForeignLink:
                if (want) emit(replace, "Take over projection owned by another source", true);
                else emit(K::SkipConflict, "Projection owned by another source; not removing", false);
                break;
        }
    }
    resolve_target_collisions(ops, held);
    return ops;
}

void resolve_target_collisions(std::vector<PlannedOperation>& operations, const std::vector<TargetHold>& held) {
    // Writers sorted by target (then by place in the plan) and holds sorted
    // by target (then by item id): equal targets stand together in runs,
    // found without building a key for every operation.
    std::vector<std::size_t> writers;
    bool all_normal = true;
    for (std::size_t i = 0; i < operations.size(); ++i) {
        if (!is_writing(operations[i].kind)) continue;
        writers.push_back(i);
        all_normal = all_normal && path_compare::is_normal(operations[i].target_path);
    }
    // Holds alone take nothing from anyone: a round in step plans no writer.
    if (writers.empty()) return;
    std::vector<const TargetHold*> holds;
    for (const TargetHold& h : held) {
        holds.push_back(&h);
        all_normal = all_normal && path_compare::is_normal(h.target_path);
    }
    // Targets as the planner builds them are in normal form, and then
    // their texts compare as their components do, only faster.
    auto compare = [all_normal](const fs::path& a, const fs::path& b) {
        return all_normal ? a.native().compare(b.native()) : path_compare::compare(a, b);
    };
    std::sort(writers.begin(), writers.end(), [&](std::size_t a, std::size_t b) {
        int c = compare(operations[a].target_path, operations[b].target_path);
        return c < 0 || (c == 0 && a < b);
    });
    std::sort(holds.begin(), holds.end(), [&](const TargetHold* a, const TargetHold* b) {
        int c = compare(a->target_path, b->target_path);
        return c < 0 || (c == 0 && a->item_id < b->item_id);
    });

    for (std::size_t lo = 0; lo < writers.size();) {
        const fs::path& target = operations[writers[lo]].target_path;
        std::size_t hi = lo + 1;
        while (hi < writers.size() && compare(operations[writers[hi]].target_path, target) == 0) ++hi;
        auto holder = std::lower_bound(holds.begin(), holds.end(), target, [&](const TargetHold* h, const fs::path& t) {
            return compare(h->target_path, t) < 0;
        });
        std::optional<std::size_t> keep;
        std::string winner;
        if (holder != holds.end() && compare((*holder)->target_path, target) == 0) {
            winner = (*holder)->item_id;
        } else if (hi - lo >= 2) {
            // The first of the smallest item id, in plan order.
            keep = writers[lo];
            for (std::size_t k = lo + 1; k < hi; ++k)
                if (operations[writers[k]].item_id < operations[*keep].item_id) keep = writers[k];
            winner = operations[*keep].item_id;
        } else {
            lo = hi;
            continue;
        }
        for (std::size_t k = lo; k < hi; ++k) {
            std::size_t i = writers[k];
            if (keep && i == *keep) continue;
            PlannedOperation& op = operations[i];
            op.kind = OperationKind::SkipConflict;
            op.source_path.reset();
            op.reason = "Target path already taken by '" + winner + "'";
        }
        lo = hi;
    }
}

}  // namespace velmont_core::planner
