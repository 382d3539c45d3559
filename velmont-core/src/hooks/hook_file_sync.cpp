#include "hooks/hook_file_sync.hpp"

#include <algorithm>
#include <cerrno>
#include <set>

#include "base/file_io.hpp"
#include "base/paths.hpp"
#include "hooks/emptied_hook_files.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"

namespace velmont_core::hook_file_sync {

namespace {

const char* const not_fully_managed = "Hook config file is not fully managed; refusing to overwrite";

HookSyncError broken(const Layout& layout, const fs::path& path) {
    return HookSyncError{path, "hook_target_broken_json", std::string(layout.broken_message)};
}

bool targets_tool(const HookManifest& manifest, ToolId tool) {
    auto targets = manifest.effective_targets();
    return std::find(targets.begin(), targets.end(), tool) != targets.end();
}

// Whether the file holds a member the program does not write.
bool holds_members_of_its_own(const Layout& layout, const json::Value& root) {
    const json::Value frame = layout.empty_file();
    for (const auto& member : root.as_object())
        if (!frame.find(member.key)) return true;
    return false;
}

bool same_kind(const json::Value& a, const json::Value& b) { return a.type() == b.type(); }

// Whether the entry is the hook's own in this layout.
bool hook_entry(const Layout& layout, const json::Value& entry, std::string_view hook_id) {
    return is_entry_of(entry, hook_id) && (!layout.entry_shape || layout.entry_shape(entry));
}

// A file with the hook's entries taken out.
struct TakenOut {
    // The file without them, what of them is the user's staying in their
    // places, and the other members the program writes set as in a file
    // without hooks; the other members stay as they are.
    json::Value file;
    // What of them is as the program wrote it, in the layout's "hooks" form.
    json::Value written;
    // An entry of the hook holds nothing as the program wrote it.
    bool edited_away = false;
    // What the user is told of what of theirs came out of them.
    Notes kept;
};

TakenOut take_out(const Layout& layout, const json::Value& root, std::string_view hook_id, const fs::path& path) {
    json::Value frame = layout.empty_file();
    TakenOut out{root, *frame.find("hooks"), false, {}};
    // The entries of one list that are not the hook's, and the parts of the
    // hook's that are not the program's.
    auto take = [&](const json::Array& list, std::string_view event, json::Array& written) {
        json::Array left;
        for (const auto& entry : list) {
            if (!hook_entry(layout, entry, hook_id)) {
                left.push_back(entry);
                continue;
            }
            hook_sync::SplitEntry split = hook_sync::split_entry(entry);
            if (split.program) written.push_back(std::move(*split.program));
            else out.edited_away = true;
            if (split.user) {
                out.kept.push_back(hook_sync::kept_note(*split.user, event, path));
                left.push_back(std::move(*split.user));
            }
        }
        return left;
    };
    if (json::Value* hooks = out.file.find("hooks"); hooks && same_kind(*hooks, out.written)) {
        if (hooks->is_array()) {
            *hooks = json::Value(take(hooks->as_array(), "", out.written.as_array()));
        } else {
            json::Value kept = json::Value::object();
            for (const auto& member : hooks->as_object()) {
                if (!member.value.is_array()) {
                    kept.push(member.key, member.value);
                    continue;
                }
                json::Array written;
                json::Array left = take(member.value.as_array(), member.key, written);
                if (!written.empty()) out.written.set(member.key, json::Value(std::move(written)));
                // An event that held only the hook goes with it.
                if (!left.empty() || member.value.as_array().empty())
                    kept.push(member.key, json::Value(std::move(left)));
            }
            *hooks = std::move(kept);
        }
    }
    for (auto& member : frame.as_object())
        if (member.key != "hooks") out.file.set(member.key, std::move(member.value));
    return out;
}

// Whether a file holds entries: the hook's, or the user's.
bool holds_entries(const json::Value& root) {
    const json::Value* hooks = root.find("hooks");
    if (!hooks) return false;
    return hooks->is_array() ? !hooks->as_array().empty() : hooks->is_object() && !hooks->as_object().empty();
}

// The file with the hook's entries put in; an event the file lacks is added.
void put_in(json::Value& file, const json::Value& hooks) {
    json::Value* into = file.find("hooks");
    if (!into || !same_kind(*into, hooks))
        into = &file.set("hooks", hooks.is_array() ? json::Value::array() : json::Value::object());
    if (hooks.is_array()) {
        for (const auto& entry : hooks.as_array()) into->push_back(entry);
        return;
    }
    for (const auto& event : hooks.as_object()) {
        json::Value* list = into->find(event.key);
        if (!list || !list->is_array()) list = &into->set(event.key, json::Value::array());
        for (const auto& entry : event.value.as_array()) list->push_back(entry);
    }
}

// The events come out sorted, as in every file the program writes; the
// order of the file's own members and of what is in each entry stays.
json::Value laid_out(json::Value doc) {
    json::Value* hooks = doc.find("hooks");
    if (!hooks || !hooks->is_object()) return doc;
    json::Object& events = hooks->as_object();
    std::stable_sort(events.begin(), events.end(),
                     [](const json::Member& a, const json::Member& b) { return a.key < b.key; });
    return doc;
}

// A failure of the note of emptied files: what became of the hook file
// `path`, and why.
HookSyncError record_err(const fs::path& path, std::string_view became, const CoreError& error) {
    HookSyncError e = io_err(emptied_hook_files::record_path(), error);
    e.message = paths::display(path) + " " + std::string(became) + ": " + e.message;
    return e;
}

// The hook's file as the note of emptied files names it.
emptied_hook_files::HookFile noted_as(const Layout& layout, const fs::path& path, std::string_view hook_id,
                                      const fs::path& written_at) {
    return emptied_hook_files::hook_file(layout.tool, hook_id, path, written_at);
}

// Puts the hook into its file; a note that the program had emptied the
// file goes, as the file holds the hook again.
std::optional<HookSyncError> fill(const emptied_hook_files::HookFile& at, json::Value doc, bool& wrote) {
    auto w = hook_sync::write_hook_document(at.path, laid_out(std::move(doc)), hook_sync::KeyOrder::AsGiven);
    if (!w) return io_err(at.path, w.error());
    wrote = *w == file_io::WriteOutcome::Written;
    if (auto forgot = emptied_hook_files::forget(at); !forgot)
        return record_err(at.path, "holds its hook again, but the note that it was emptied stays", forgot.error());
    return std::nullopt;
}

// A file whose hooks are empty is the user's unless the program noted
// emptying it: the refusal says so, or why the note cannot tell, and what
// lets the program write it (a hook entry added by hand would be the
// user's, and refused all the same).
std::string not_emptied_here(const fs::path& path, const ManagedHookFileState& state) {
    std::string where = paths::display(path);
    if (state.linked) where += " (a link to " + paths::display(state.written_at) + ")";
    const std::string why = state.unvouched.empty()
                                ? "was not emptied by Velmont Deck"
                                : "whether Velmont Deck emptied it cannot be told (" + state.unvouched + ")";
    return "Hook file " + where + " has empty hooks and " + why + ", so it is left as yours; delete the " +
           (state.linked ? "link " : "file ") + paths::display(path) + " to let Velmont Deck write it";
}

// Takes the hook out of a file that holds it: deletes the file
// ("removed"), or, kept as a link or holding anything of the user's,
// empties it of the hook ("wrote"), noting first the bytes it leaves there.
// A file that fails to delete because it is already gone is not a failure.
std::expected<HookSyncOutcome, HookSyncError> retire(const Layout& layout, const fs::path& path,
                                                     std::string_view hook_id, const ManagedHookFileState& state,
                                                     Notes& notes) {
    const json::Value root = state.file ? *state.file : layout.empty_file();
    TakenOut taken = take_out(layout, root, hook_id, path);
    if (state.linked || holds_members_of_its_own(layout, root) || holds_entries(taken.file)) {
        // The file holds the hook now, so the writer cannot find it already
        // holding the emptied document and leave other bytes than these.
        json::Value doc = laid_out(std::move(taken.file));
        auto text = hook_sync::hook_document_text(doc, hook_sync::KeyOrder::AsGiven);
        if (!text) return std::unexpected(io_err(path, text.error()));
        const emptied_hook_files::HookFile at = noted_as(layout, path, hook_id, state.written_at);
        if (auto noted = emptied_hook_files::note_emptied(at, *text); !noted)
            return std::unexpected(record_err(path, "is left as it is", noted.error()));
        auto w = hook_sync::write_hook_document(path, doc, hook_sync::KeyOrder::AsGiven);
        if (!w) return std::unexpected(io_err(path, w.error()));
        if (auto noted = emptied_hook_files::note_written(at, *text); !noted)
            return std::unexpected(
                record_err(path, "is emptied, but the note cannot follow it when it moves", noted.error()));
        notes.insert(notes.end(), taken.kept.begin(), taken.kept.end());
        return HookSyncOutcome::Wrote;
    }
    std::error_code ec;
    if (!fs::remove(path, ec) && ec) return std::unexpected(io_err(path, CoreError::io(ec)));
    return HookSyncOutcome::Removed;
}

// The hook's events (as the layout names them) in the file the sync would
// write: a managed file naming others, such as names the tool no longer
// reads, is stale.
std::vector<std::string> desired_events(const Layout& layout, const CapabilityItem& item, const HookManifest& manifest,
                                        const std::string& source_hash) {
    Notes ignored;
    auto doc = document(layout, item.source_path, manifest, source_hash, ignored);
    if (!doc) return {};
    return judge(layout, *doc, manifest.id).events;
}

}  // namespace

bool is_entry_of(const json::Value& entry, std::string_view hook_id) {
    if (!entry.is_object()) return false;
    const json::Value* m = entry.find("_velmontDeck");
    if (!m || !m->is_object()) return false;
    const json::Value* id = m->find("hookId");
    return id && id->is_string() && id->as_string() == hook_id;
}

ManagedHookFileState judge(const Layout& layout, const json::Value& root, std::string_view hook_id) {
    const json::Value* hooks = root.find("hooks");
    const json::Value frame = layout.empty_file();
    if (!hooks || !same_kind(*hooks, *frame.find("hooks"))) return {FileStateKind::Invalid};
    ManagedHookFileState state{FileStateKind::Managed};
    bool others = false;
    auto look = [&](const json::Array& list) {
        bool held = false;
        for (const auto& entry : list) {
            if (!hook_entry(layout, entry, hook_id)) {
                others = true;
                continue;
            }
            state.entries.push_back(entry);
            held = true;
        }
        return held;
    };
    if (hooks->is_array()) {
        look(hooks->as_array());
    } else {
        json::Value sorted = *hooks;
        json::sort_keys(sorted);
        for (const auto& member : sorted.as_object()) {
            if (!member.value.is_array()) return {FileStateKind::Foreign};
            if (look(member.value.as_array())) state.events.push_back(member.key);
        }
    }
    // Nothing of the hook's beside what is another's: the user's file.
    if (state.entries.empty() && others) return {FileStateKind::Foreign};
    return state;
}

ManagedHookFileState read_state(const Layout& layout, const fs::path& path, std::string_view hook_id) {
    hook_sync::HookFileAt at = hook_sync::hook_file_at(path, not_fully_managed);
    ManagedHookFileState state;
    state.linked = at.linked;
    switch (at.kind) {
        case hook_sync::HookFileAt::Kind::Refused:
            state.kind = FileStateKind::NotRegularFile;
            state.refusal = std::move(at.refusal);
            return state;
        case hook_sync::HookFileAt::Kind::Missing:
            // Nothing there shows the link to be the program's.
            if (at.linked) {
                state.kind = FileStateKind::NotRegularFile;
                state.refusal =
                    paths::display(path) + " is a link to " + paths::display(at.file) + ", where no file is";
            }
            return state;
        case hook_sync::HookFileAt::Kind::File: break;
    }
    state.kind = FileStateKind::Invalid;
    state.written_at = at.file;
    auto text = file_io::read_text(at.file);
    if (!text) return state;
    auto root = json::parse(*text);
    if (!root || !root->is_object()) return state;
    // A file that holds none of the hook's entries holds no hook to lose,
    // yet only the one the program emptied, as it left it, is the
    // program's to fill again.
    std::string unvouched;
    if (take_out(layout, *root, hook_id, path).file == *root) {
        auto vouched = emptied_hook_files::vouching(noted_as(layout, path, hook_id, at.file), *text);
        if (vouched.emptied) {
            state.kind = FileStateKind::Missing;
            state.file = std::move(*root);
            return state;
        }
        unvouched = std::move(vouched.doubt);
    }
    state = judge(layout, *root, hook_id);
    state.linked = at.linked;
    state.written_at = at.file;
    state.unvouched = std::move(unvouched);
    if (state.kind == FileStateKind::Managed) state.file = std::move(*root);
    return state;
}

std::optional<HookSyncError> refuse_unmanaged_target(const Layout& layout, const fs::path& path,
                                                     const ManagedHookFileState& state) {
    if (state.kind == FileStateKind::Missing || state.holds_hook()) return std::nullopt;
    if (state.kind == FileStateKind::Invalid) return broken(layout, path);
    // Managed without the hook's entries: its hooks are empty.
    if (state.kind == FileStateKind::Managed)
        return HookSyncError{path, "conflict_real_file_at_target", not_emptied_here(path, state)};
    return HookSyncError{path, "conflict_real_file_at_target",
                         state.kind == FileStateKind::NotRegularFile ? state.refusal : not_fully_managed};
}

WriterResult remove_managed_file(const Layout& layout, const fs::path& path, std::string_view hook_id) {
    ManagedHookFileState state = read_state(layout, path, hook_id);
    if (state.kind == FileStateKind::Invalid) return std::unexpected(broken(layout, path));
    if (!state.holds_hook()) return hook_sync::WriterOk{};
    Notes notes;
    auto retired = retire(layout, path, hook_id, state, notes);
    if (!retired) return std::unexpected(retired.error());
    return hook_sync::WriterOk{*retired, std::move(notes), {}};
}

HookSyncError io_err(const fs::path& path, const CoreError& error) {
    bool denied = error.os_error() == EACCES || error.os_error() == EPERM;
    return HookSyncError{path, denied ? "permission_denied" : "io_error", error.message()};
}

std::optional<json::Value> document(const Layout& layout, const fs::path& hook_folder, const HookManifest& manifest,
                                    const std::string& source_hash, Notes& notes, const json::Value* base,
                                    const fs::path& path) {
    json::Value hooks = layout.hooks(hook_folder, manifest, source_hash, notes);
    if (hooks.is_array() ? hooks.as_array().empty() : hooks.as_object().empty()) return std::nullopt;
    if (!base) {
        json::Value file = layout.empty_file();
        file.set("hooks", std::move(hooks));
        return file;
    }
    TakenOut taken = take_out(layout, *base, manifest.id, path);
    bool frame_as_written = true;
    const json::Value frame = layout.empty_file();
    for (const auto& member : frame.as_object()) {
        const json::Value* there = base->find(member.key);
        if (member.key != "hooks" && !(there && *there == member.value)) frame_as_written = false;
    }
    // What the user put into the hook's entries stays there while nothing of
    // the program's changes.
    if (!taken.edited_away && frame_as_written && taken.written == hooks) return *base;
    put_in(taken.file, hooks);
    notes.insert(notes.end(), taken.kept.begin(), taken.kept.end());
    return std::move(taken.file);
}

fs::path hook_file(const fs::path& hooks_dir, const HookManifest& manifest) {
    // Manifest ids are kebab-case, so the name never leaves the folder.
    return hooks_dir / (manifest.id + ".json");
}

bool active(const Layout& layout, const ResolvedAdapter& adapter) {
    return adapter.tool == layout.tool && adapter.hooks_dir && adapter.hooks_enabled;
}

WriterResult sync_all(const Layout& layout, const ResolvedAdapter& adapter, const std::vector<DesiredPair>& pairs) {
    if (!active(layout, adapter)) return hook_sync::WriterOk{};
    const fs::path& dir = *adapter.hooks_dir;
    Notes notes;
    bool wrote = false, removed = false;
    std::set<std::string, std::less<>> desired_ids;

    std::vector<HookSyncError> errors;
    auto retire_managed = [&](const fs::path& path, std::string_view id, const ManagedHookFileState& state) {
        auto retired = retire(layout, path, id, state, notes);
        if (!retired) errors.push_back(std::move(retired.error()));
        else (*retired == HookSyncOutcome::Wrote ? wrote : removed) = true;
    };

    for (const auto& [item, manifest] : pairs) {
        desired_ids.insert(manifest.id);
        fs::path path = hook_file(dir, manifest);
        ManagedHookFileState state = read_state(layout, path, manifest.id);
        if (auto refused = refuse_unmanaged_target(layout, path, state)) {
            errors.push_back(std::move(*refused));
            continue;
        }
        auto doc = document(layout, item.source_path, manifest, hook_sync::hook_source_hash(item, manifest), notes,
                            state.file ? &*state.file : nullptr, path);
        if (doc) {
            bool written = false;
            if (auto failed = fill(noted_as(layout, path, manifest.id, state.written_at), std::move(*doc), written))
                errors.push_back(std::move(*failed));
            wrote = wrote || written;
            continue;
        }
        // Every event of the hook is one the tool lacks: its earlier file goes.
        ManagedHookFileState again = read_state(layout, path, manifest.id);
        if (again.kind == FileStateKind::Invalid) errors.push_back(broken(layout, path));
        else if (again.holds_hook()) retire_managed(path, manifest.id, again);
    }

    std::error_code ec;
    if (fs::is_directory(dir, ec)) {
        for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
            const fs::path& path = it->path();
            if (path.extension() != ".json") continue;
            std::string stem = path.stem().string();
            if (!json::is_valid_utf8(stem)) stem.clear();
            if (desired_ids.contains(stem)) continue;
            ManagedHookFileState state = read_state(layout, path, stem);
            if (state.holds_hook()) retire_managed(path, stem, state);
        }
        if (ec) errors.push_back(io_err(dir, CoreError::io(ec)));
    }

    HookSyncOutcome outcome = wrote ? HookSyncOutcome::Wrote : removed ? HookSyncOutcome::Removed : HookSyncOutcome::NoOp;
    return hook_sync::WriterOk{outcome, std::move(notes), std::move(errors)};
}

WriterResult sync_single(const Layout& layout, const ResolvedAdapter& adapter, const CapabilityItem& item,
                         const HookManifest& manifest, bool enabled) {
    if (!active(layout, adapter)) return hook_sync::WriterOk{};
    fs::path path = hook_file(*adapter.hooks_dir, manifest);
    if (!enabled) return remove_managed_file(layout, path, manifest.id);
    ManagedHookFileState state = read_state(layout, path, manifest.id);
    if (auto refused = refuse_unmanaged_target(layout, path, state)) return std::unexpected(*refused);
    Notes notes;
    auto doc = document(layout, item.source_path, manifest, hook_sync::hook_source_hash(item, manifest), notes,
                        state.file ? &*state.file : nullptr, path);
    if (!doc) {
        auto removed = remove_managed_file(layout, path, manifest.id);
        if (removed) removed->notes = std::move(notes);
        return removed;
    }
    bool written = false;
    if (auto failed = fill(noted_as(layout, path, manifest.id, state.written_at), std::move(*doc), written))
        return std::unexpected(*failed);
    return hook_sync::WriterOk{written ? HookSyncOutcome::Wrote : HookSyncOutcome::NoOp, std::move(notes), {}};
}

std::vector<ToolCapabilityState> inspect(const Layout& layout, const std::vector<CapabilityItem>& items,
                                         const hook_sync::ManifestMap& manifests, const ResolvedAdapter& adapter) {
    std::vector<ToolCapabilityState> out;
    if (!active(layout, adapter)) return out;
    for (const auto& item : items) {
        if (item.kind != CapabilityKind::Hook) continue;
        auto found = manifests.find(item.id);
        if (found == manifests.end() || !targets_tool(found->second, layout.tool)) continue;
        const HookManifest& manifest = found->second;
        fs::path path = hook_file(*adapter.hooks_dir, manifest);
        ManagedHookFileState state = read_state(layout, path, manifest.id);

        LinkState link = LinkState::Disabled;
        switch (state.kind) {
            case FileStateKind::Missing: break;
            case FileStateKind::Invalid: link = LinkState::Broken; break;
            case FileStateKind::NotRegularFile:
            case FileStateKind::Foreign: link = LinkState::ForeignFile; break;
            case FileStateKind::Managed: {
                const std::string current = hook_sync::hook_source_hash(item, manifest);
                for (const auto& entry : state.entries) {
                    const json::Value* hash = entry.find("_velmontDeck")->find("sourceHash");
                    bool text = hash && hash->is_string();
                    if (!text && layout.inspect_skips_untyped_hash) continue;
                    if (text) link = hash->as_string() == current ? LinkState::Enabled : LinkState::Stale;
                    break;
                }
                if (link == LinkState::Enabled && state.events != desired_events(layout, item, manifest, current))
                    link = LinkState::Stale;
                break;
            }
        }
        out.push_back(ToolCapabilityState{layout.tool, item.id, path, link, path});
    }
    return out;
}

}  // namespace velmont_core::hook_file_sync
