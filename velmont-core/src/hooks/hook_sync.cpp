/*
 * Merges the program's marked hook entries into the one JSON configuration file a tool shares with
 * its user, and reports for each hook whether that file holds a current entry. Both sync calls end
 * in merge, which reads the file through read_root, builds the wanted entries, takes the marked
 * ones apart with split_entry and writes only when the two sets differ. The marker carries the
 * state between runs: hookId tells whose entry it is, sourceHash whether it is current,
 * commandHash whether the command is still as written. Inspection reads the same marker and
 * changes nothing.
 */
#include "hooks/hook_sync.hpp"

#include <algorithm>
#include <map>
#include <optional>

#include "base/file_io.hpp"
#include "base/managed_copy.hpp"
#include "base/path_compare.hpp"
#include "base/paths.hpp"
#include "base/shell_quote.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"

namespace velmont_core::hook_sync {

using E = HookCanonicalEvent;

// UserPromptSubmit is the exception to the pattern: it becomes "beforeSubmitPrompt" rather than
// its own name in camel case. The last four events have no name here, and hook_entries turns that
// into a skip note.
std::optional<std::string_view> camel_case_event(HookCanonicalEvent e) {
    switch (e) {
        case E::PreToolUse: return "preToolUse";
        case E::PostToolUse: return "postToolUse";
        case E::PostToolUseFailure: return "postToolUseFailure";
        case E::UserPromptSubmit: return "beforeSubmitPrompt";
        case E::Stop: return "stop";
        case E::SessionStart: return "sessionStart";
        case E::SessionEnd: return "sessionEnd";
        case E::PreCompact: return "preCompact";
        case E::UserPromptExpansion:
        case E::PostCompact:
        case E::Notification:
        case E::PermissionRequest: return std::nullopt;
    }
    return std::nullopt;
}

namespace {

// The event's name in a shared-configuration tool; none when the tool has
// no such event. Tools without a column of their own take the canonical
// names.
std::optional<std::string_view> json_tool_event(ToolId tool, E e) {
    // Codex is handled by exclusion: an event not listed here goes out under its canonical name,
    // so an event added to the enum reaches Codex unless it is added to this list.
    if (tool == ToolId::Codex) {
        switch (e) {
            case E::PostToolUseFailure:
            case E::UserPromptExpansion:
            case E::SessionEnd:
            case E::Notification: return std::nullopt;
            default: return wire_name(e);
        }
    }
    if (tool == ToolId::Cursor) return camel_case_event(e);
    return wire_name(e);
}

// Looser than marked_with: a marker of whatever form is enough, even one without a usable hookId.
// A full sync therefore also takes out entries whose marker is damaged, while a single-hook sync
// passes over them.
bool is_managed(const json::Value& entry) { return entry.is_object() && entry.find("_velmontDeck"); }

// The marker's name for the hash of the command the program wrote.
constexpr std::string_view command_hash_key = "commandHash";

// Hashing the sorted form makes the hash independent of key order, so a user's formatter that
// reorders the members of a command does not make it look edited.
std::string hash_of(const json::Value& v) { return managed_copy::hash_bytes(json::write_sorted(v).value_or("")); }

// A group's list of commands; none for a flat entry.
const json::Value* group_commands(const json::Value& entry) {
    // A "hooks" member that is not a list does not make a group; such an entry is handled as a
    // flat one and hashed whole.
    const json::Value* commands = entry.is_object() ? entry.find("hooks") : nullptr;
    return commands && commands->is_array() ? commands : nullptr;
}

json::Value without_marker(json::Value entry) {
    entry.erase("_velmontDeck");
    return entry;
}

// A command as the user reads it: its text, or its JSON when it has none.
std::string command_text(const json::Value& command) {
    const json::Value* text = command.is_object() ? command.find("command") : nullptr;
    if (text && text->is_string()) return text->as_string();
    return json::write(command).value_or("a command");
}

// Checks each level before reading the next, since the user can edit the marker by hand.
// inspect_hooks relies on a true result to read the marker again without checks.
bool marked_with(const json::Value& entry, std::string_view hook_id) {
    if (!entry.is_object()) return false;
    const json::Value* m = entry.find("_velmontDeck");
    if (!m || !m->is_object()) return false;
    const json::Value* id = m->find("hookId");
    return id && id->is_string() && id->as_string() == hook_id;
}

// The members of a generic object in key order, a repeated key once with
// its last value.
json::Object sorted_members(const json::Value& object) {
    json::Value copy = object;
    json::sort_keys(copy);
    return std::move(copy.as_object());
}

HookSyncError refusal(const fs::path& path, std::string code, std::string message) {
    return HookSyncError{path, std::move(code), std::move(message)};
}

// Shared by the full and the single-hook merge. `only_hook_id` limits the
// entries that are taken out to those of one hook.
WriterResult merge(const ResolvedAdapter& adapter, const std::vector<DesiredPair>& pairs,
                   const std::optional<std::string>& only_hook_id) {
    // With hooks turned off this returns before the file is read, so entries written earlier stay
    // in it.
    if (!adapter.hooks_file || !adapter.hooks_enabled) return WriterOk{};
    const fs::path& path = *adapter.hooks_file;
    HookConfigState state = read_root(path);
    const bool existed = state.kind != HookConfigKind::Missing;
    switch (state.kind) {
        case HookConfigKind::NotRegularFile:
            return std::unexpected(refusal(path, "conflict_real_file_at_target", std::move(state.refusal)));
        case HookConfigKind::Invalid:
            return std::unexpected(
                refusal(path, "hook_target_broken_json", "Hook config file is not valid JSON; refusing to overwrite"));
        // A missing file starts as an empty object, so that creating and updating take the same
        // path below.
        case HookConfigKind::Missing: state.root = json::Value::object(); break;
        case HookConfigKind::Object: break;
    }
    json::Value& root = state.root;
    const json::Value* old_hooks = root.find("hooks");
    // Whatever the user keeps under "hooks" must survive, so a "hooks" that
    // cannot hold event lists leaves the file alone.
    if (old_hooks && !old_hooks->is_object())
        return std::unexpected(refusal(path, "hook_target_broken_json",
                                       "Hook config file has a \"hooks\" member that is not an object; refusing to overwrite"));

    // The wanted entries are built before the old ones are looked at, because the choice to leave
    // the file alone compares the two. Notes for skipped events are returned even when nothing is
    // written.
    Notes notes;
    std::vector<DesiredEntry> desired = build_desired(adapter.tool, pairs, notes);

    // What of the entries this merge replaces is as the program wrote it, by
    // event in file order, beside what it would write: when they are the
    // same, the user's file stays exactly as it is. What the user put into
    // such an entry stays in its place, as theirs, once the entry goes.
    std::map<std::string, json::Array, std::less<>> before, after;
    bool edited_away = false;  // an entry holds nothing as the program wrote it
    // Held apart from notes because they are true only if the file is rewritten; the no-change
    // return below drops them, the user's commands then still being where they were.
    Notes kept_notes;
    json::Value hooks = json::Value::object();
    if (old_hooks) {
        for (auto& member : sorted_members(*old_hooks)) {
            // An event that holds something other than a list is carried over as it is. It becomes
            // a refusal further down only when a wanted entry has to go into that event.
            if (!member.value.is_array()) {
                hooks.push(member.key, std::move(member.value));
                continue;
            }
            json::Array kept;
            for (auto& entry : member.value.as_array()) {
                // With a hook id, entries of other hooks count as not ours and keep their place
                // among the user's; without one, each marked entry is taken out and has to come
                // back through the wanted list.
                bool ours = only_hook_id ? marked_with(entry, *only_hook_id) : is_managed(entry);
                if (!ours) {
                    kept.push_back(std::move(entry));
                    continue;
                }
                SplitEntry split = split_entry(entry);
                if (split.program) before[member.key].push_back(std::move(*split.program));
                else edited_away = true;
                if (split.user) {
                    // The note has to be made before the next line moves the user's part away.
                    kept_notes.push_back(kept_note(*split.user, member.key, path));
                    kept.push_back(std::move(*split.user));
                }
            }
            // An event left without entries loses its key, so an empty "hooks" object below means
            // that nothing at all remains under it.
            if (!kept.empty()) hooks.push(member.key, json::Value(std::move(kept)));
        }
    }
    // Copies, since the entries themselves are moved into the file's lists later.
    for (const auto& d : desired) after[d.event].push_back(d.entry);
    // Markers and order within an event count in this comparison. A group holding the program's
    // command A and the user's B gives before = [A]; if A is still wanted, the file stays as it
    // is, with B inside the marked group. If A2 is wanted instead, B stays in place in an unmarked
    // group and A2 is appended after it. A new sourceHash alone is also a difference, so the
    // marker gets refreshed.
    if (!edited_away && before == after) return WriterOk{HookSyncOutcome::NoOp, std::move(notes), {}};
    notes.insert(notes.end(), kept_notes.begin(), kept_notes.end());
    for (auto& d : desired) {
        json::Value* list = hooks.find(d.event);
        if (!list) list = &hooks.push(d.event, json::Value::array());
        // Returning here is harmless to the file: so far only the copy in memory has changed.
        if (!list->is_array())
            return std::unexpected(refusal(path, "conflict_real_file_at_target",
                                           "Hook config event " + d.event + " does not hold a list; refusing to overwrite"));
        list->push_back(std::move(d.entry));
    }

    if (!hooks.as_object().empty()) {
        // A version the user's file already has is kept, whatever its value; the member is added
        // only where it is absent.
        if (adapter.tool == ToolId::Cursor && !root.find("version")) root.set("version", 1);
        root.set("hooks", std::move(hooks));
        if (auto w = atomic_write_json(path, root); !w) return std::unexpected(io_err(path, w.error()));
        return WriterOk{HookSyncOutcome::Wrote, std::move(notes), {}};
    }

    root.erase("hooks");
    if (!existed) return WriterOk{HookSyncOutcome::NoOp, std::move(notes), {}};
    // For these three tools a file with nothing left but "version" is deleted:
    // {"version":1,"hooks":{...}} goes with its last hook, while a file that also has a "theme"
    // member is written back without "hooks". For other tools the remainder is written back even
    // if it is an empty object.
    bool deletable_tool = adapter.tool == ToolId::Codex || adapter.tool == ToolId::Cursor ||
                          adapter.tool == ToolId::Openstandard;
    bool only_version = true;
    for (const auto& m : root.as_object())
        if (m.key != "version") only_version = false;
    // What a link leads to stays, with what is left in it, so that the
    // user's link never dangles.
    if (deletable_tool && only_version && !state.linked) {
        std::error_code ec;
        // remove returns false without an error when the file is already gone, and that counts as
        // removed; only a real error is reported.
        if (!fs::remove(path, ec) && ec) return std::unexpected(io_err(path, CoreError::io(ec)));
        return WriterOk{HookSyncOutcome::Removed, std::move(notes), {}};
    }
    if (auto w = atomic_write_json(path, root); !w) return std::unexpected(io_err(path, w.error()));
    return WriterOk{HookSyncOutcome::Wrote, std::move(notes), {}};
}

}  // namespace

// The hookId is what marked_with looks for and the sourceHash what inspect_hooks compares, so
// renaming either key would orphan entries already in users' files.
json::Value marker(std::string_view hook_id, std::string_view source_hash) {
    json::Value m = json::Value::object();
    m.push("hookId", hook_id);
    m.push("sourceHash", source_hash);
    m.push("version", 1);
    return m;
}

// Hashes the raw bytes, so even a change of white space in hook.json makes the entries written
// from it stale. An unreadable file gives an empty text instead of an error.
std::string source_hash(const fs::path& hook_folder) {
    auto bytes = file_io::read_bytes(hook_folder / "hook.json");
    if (!bytes) return "";
    return managed_copy::hash_bytes(*bytes);
}

// A built-in hook is hashed from its manifest, others from their hook.json. Writing and inspecting
// must both go through here, or entries just written would show as stale.
std::string hook_source_hash(const CapabilityItem& item, const HookManifest& manifest) {
    if (item.source_id == builtin_source_id) return manifest_hash(manifest);
    return source_hash(item.source_path);
}

// The search goes on behind the token in the command, not in the output, so a folder whose path
// itself contains the token is not expanded again. For "sh ${HOOK_DIR}/a.sh" the token is found at
// 3, "sh " and the quoted folder are appended, and the rest from 14, "/a.sh", follows.
std::string expand_hook_dir(std::string_view command, const fs::path& hook_folder) {
    static constexpr std::string_view token = "${HOOK_DIR}";
    std::string quoted = shell_quote::quote(paths::display(hook_folder));
    std::string out;
    std::size_t from = 0;
    for (std::size_t at; (at = command.find(token, from)) != std::string_view::npos; from = at + token.size()) {
        out.append(command, from, at - from);
        out += quoted;
    }
    out.append(command.substr(from));
    return out;
}

std::string skip_note(HookCanonicalEvent event, ToolId tool) {
    return std::string(wire_name(event)) + " is not supported by " + message_name(tool) + "; entry skipped.";
}

bool is_group(const json::Value& entry) { return group_commands(entry) != nullptr; }

// Puts the marker first and adds the commandHash that split_entry later checks. For a group the
// hash covers its first command only, not the matcher; for a flat entry it covers the whole entry,
// so a changed matcher there counts as an edit. The entry is expected to come without a marker, as
// both callers pass it.
json::Value marked_entry(json::Value entry, const json::Value& mark) {
    const json::Value* commands = group_commands(entry);
    json::Value named = json::Value::object(mark.as_object().size() + 1);
    // The hash is taken while the entry is whole, as commands points into it and the loop below
    // moves its members out.
    named.push(command_hash_key, hash_of(commands && !commands->as_array().empty() ? commands->as_array().front()
                                                                                   : without_marker(entry)));
    for (const auto& member : mark.as_object()) named.set(member.key, member.value);
    json::Value out = json::Value::object(entry.as_object().size() + 1);
    out.push("_velmontDeck", std::move(named));
    for (auto& member : entry.as_object()) out.push(member.key, std::move(member.value));
    return out;
}

// Divides a marked entry into what the program wrote and what the user put in. The entry must be
// an object, which the caller's marker check ensures. Both parts can be none: a group whose list
// was emptied yields neither, and merge then sees it as edited away.
SplitEntry split_entry(const json::Value& entry) {
    const json::Value* mark = entry.find("_velmontDeck");
    const json::Value* named = mark && mark->is_object() ? mark->find(command_hash_key) : nullptr;
    // A marker without a commandHash text cannot tell an edit, so a flat entry then counts as the
    // program's in full and a group's first command as the program's.
    const bool earlier = !named || !named->is_string();
    const json::Value* commands = group_commands(entry);
    if (!commands) {
        if (earlier || hash_of(without_marker(entry)) == named->as_string()) return {entry, std::nullopt};
        return {std::nullopt, without_marker(entry)};
    }
    json::Array ours, theirs;
    for (const auto& command : commands->as_array()) {
        // With a hash, position does not matter: in [B, A], where A was written by the program, A
        // is ours and B theirs. A copied A lands in ours twice, so the group differs from the
        // wanted one and is rewritten with a single A. Without a hash, [A, B] gives A to the
        // program and B to the user.
        const bool written = earlier ? ours.empty() && theirs.empty() : hash_of(command) == named->as_string();
        (written ? ours : theirs).push_back(command);
    }
    SplitEntry out;
    if (!ours.empty()) {
        out.program = entry;
        // The program's part keeps its marker and other members, so it can be compared directly
        // with a freshly built entry.
        out.program->set("hooks", json::Value(std::move(ours)));
    }
    if (!theirs.empty()) {
        // Without the marker, the next sync takes this group for the user's and leaves it alone.
        // Its matcher stays, so the commands keep running for the same tools.
        out.user = without_marker(entry);
        out.user->set("hooks", json::Value(std::move(theirs)));
    }
    return out;
}

std::string kept_note(const json::Value& users, std::string_view event, const fs::path& file) {
    const std::string in = "Velmont Deck's " + std::string(event) + " hook ";
    const json::Value* commands = group_commands(users);
    if (!commands)
        return in + "entry in " + paths::display(file) + " was edited (its command: " + command_text(users) +
               "): kept there, as an entry of your own";
    std::string named;
    for (const auto& command : commands->as_array()) named += (named.empty() ? "" : ", ") + command_text(command);
    std::string note = in + "group in " + paths::display(file) + " held " + named +
                       ", which Velmont Deck did not write: kept there, in a group of your own";
    // The matcher helps the user tell the kept group from others under the same event.
    if (const json::Value* m = users.find("matcher"); m && m->is_string())
        note += " with the matcher \"" + m->as_string() + "\"";
    return note;
}

// Writes exactly one command into the group, which is why marked_entry can take the first
// command's hash for the whole. Keys are pushed in sorted order, and a null mark gives the plain
// group.
json::Value nested_group(const std::string& command, const HookManifest& manifest, const HookEventSpec& event,
                         const json::Value* mark) {
    json::Value run = json::Value::object();
    run.push("command", command);
    if (manifest.timeout) run.push("timeout", *manifest.timeout);
    run.push("type", "command");
    json::Value group = json::Value::object();
    group.push("hooks", json::Array{std::move(run)});
    if (event.matcher) group.push("matcher", *event.matcher);
    return mark ? marked_entry(std::move(group), *mark) : group;
}

// Makes one entry for each event the tool knows and a note for each it does not: for Cursor, a
// hook on PreToolUse and Notification gives one "preToolUse" entry and one note. A null mark gives
// entries without a marker.
std::vector<DesiredEntry> hook_entries(ToolId tool, const HookManifest& manifest, const fs::path& hook_folder,
                                       const json::Value* mark, Notes& notes) {
    std::string command = expand_hook_dir(manifest.command, hook_folder);
    std::vector<DesiredEntry> out;
    for (const auto& event : manifest.events) {
        auto name = json_tool_event(tool, event.name);
        if (!name) {
            notes.push_back(skip_note(event.name, tool));
            continue;
        }
        if (tool == ToolId::Cursor) {
            // Keys pushed in sorted order: these objects are generic documents.
            json::Value entry = json::Value::object();
            entry.push("command", command);
            // Only the Cursor form carries the loop limit; nested_group does not write it.
            if (manifest.loop_limit) entry.push("loop_limit", *manifest.loop_limit);
            if (event.matcher) entry.push("matcher", *event.matcher);
            if (manifest.timeout) entry.push("timeout", *manifest.timeout);
            out.push_back(DesiredEntry{std::string(*name), mark ? marked_entry(std::move(entry), *mark) : entry});
        } else {
            out.push_back(DesiredEntry{std::string(*name), nested_group(command, manifest, event, mark)});
        }
    }
    return out;
}

// Entries come out in the order of the pairs, then of each manifest's events. Since merge compares
// lists in order, passing the same hooks in another order can cause a rewrite.
std::vector<DesiredEntry> build_desired(ToolId tool, const std::vector<DesiredPair>& pairs, Notes& notes) {
    std::vector<DesiredEntry> out;
    for (const auto& pair : pairs) {
        json::Value mark = marker(pair.manifest.id, hook_source_hash(pair.item, pair.manifest));
        auto entries = hook_entries(tool, pair.manifest, pair.item.source_path, &mark, notes);
        for (auto& e : entries) out.push_back(std::move(e));
    }
    return out;
}

HookSyncError io_err(const fs::path& path, const CoreError& error) {
    return HookSyncError{path, "internal", error.message()};
}

HookFileAt hook_file_at(const fs::path& path, std::string_view not_regular) {
    HookFileAt at;
    at.linked = path_compare::type_at(path) == fs::file_type::symlink;
    auto end = file_io::written_file(path);
    if (!end) {
        at.kind = HookFileAt::Kind::Refused;
        // A link is refused with the reason found while following it; a plain path gets the
        // caller's wording.
        at.refusal = at.linked ? end.error().message() : std::string(not_regular);
        return at;
    }
    at.file = std::move(*end);
    std::error_code ec;
    at.kind = fs::exists(fs::symlink_status(at.file, ec)) ? HookFileAt::Kind::File : HookFileAt::Kind::Missing;
    return at;
}

// Tells a missing file from one that must not be touched: only Missing and Object let merge go on.
// The linked flag is set in each outcome and later keeps merge from deleting what stands at the
// path.
HookConfigState read_root(const fs::path& path) {
    HookFileAt at = hook_file_at(path, "Hook config path is not a regular file");
    HookConfigState state{HookConfigKind::Missing, {}, at.linked, {}};
    switch (at.kind) {
        case HookFileAt::Kind::Missing: return state;
        case HookFileAt::Kind::Refused:
            state.kind = HookConfigKind::NotRegularFile;
            state.refusal = std::move(at.refusal);
            return state;
        case HookFileAt::Kind::File: break;
    }
    // Set ahead of the checks, so that each early return below reports Invalid: text that cannot
    // be read, text that does not parse, and a root that is not an object, such as a list.
    state.kind = HookConfigKind::Invalid;
    auto text = file_io::read_text(at.file);
    if (!text) return state;
    auto parsed = json::parse(*text);
    if (!parsed || !parsed->is_object()) return state;
    state.kind = HookConfigKind::Object;
    state.root = std::move(*parsed);
    return state;
}

CoreResult<std::string> hook_document_text(const json::Value& document, KeyOrder order) {
    auto text = order == KeyOrder::Sorted ? json::write_sorted(document, json::Style::Pretty)
                                          : json::write(document, json::Style::Pretty);
    if (!text) return std::unexpected(CoreError::json(text.error()));
    text->push_back('\n');
    return std::move(*text);
}

CoreResult<file_io::WriteOutcome> write_hook_document(const fs::path& path, const json::Value& document,
                                                      KeyOrder order) {
    // A file that already holds this document, however it is laid out,
    // is left alone: its bytes, mode and time stay the user's.
    if (auto current = file_io::read_text(path))
        if (auto parsed = json::parse(*current); parsed && *parsed == document) return file_io::WriteOutcome::Unchanged;
    // The text is complete before the file is touched, so a document that cannot be written as
    // JSON leaves the old file in place.
    auto text = hook_document_text(document, order);
    if (!text) return std::unexpected(text.error());
    file_io::WriteOptions opts;
    opts.direct_write_fallback = true;
    return file_io::write_atomic(path, *text, opts);
}

// An unchanged file counts as success just like a written one.
CoreResult<void> atomic_write_json(const fs::path& path, const json::Value& root) {
    auto written = write_hook_document(path, root);
    if (!written) return std::unexpected(written.error());
    return {};
}

// Without a hook id, marked entries of hooks missing from pairs are taken out, so pairs must list
// each hook that is to stay, not only the changed ones.
WriterResult sync_json_hooks(const ResolvedAdapter& adapter, const std::vector<DesiredPair>& pairs) {
    return merge(adapter, pairs, std::nullopt);
}

// A disabled hook leaves pairs empty, so merge only takes out the entries marked with this
// manifest's id.
WriterResult sync_single_json_hook(const ResolvedAdapter& adapter, const CapabilityItem& item,
                                   const HookManifest& manifest, bool enabled) {
    std::vector<DesiredPair> pairs;
    if (enabled) pairs.push_back(DesiredPair{item, manifest});
    return merge(adapter, pairs, manifest.id);
}

// Reads the file once and judges each hook item against it. Items without a manifest, or whose
// targets leave out this tool, give no state at all rather than a disabled one.
std::vector<ToolCapabilityState> inspect_hooks(const std::vector<CapabilityItem>& items, const ManifestMap& manifests,
                                               const ResolvedAdapter& adapter) {
    std::vector<ToolCapabilityState> out;
    if (!adapter.hooks_enabled || !adapter.hooks_file) return out;
    const fs::path& path = *adapter.hooks_file;
    HookConfigState state = read_root(path);
    json::Object hooks;
    if (state.kind == HookConfigKind::Object)
        if (const json::Value* h = state.root.find("hooks"); h && h->is_object()) hooks = sorted_members(*h);

    for (const auto& item : items) {
        if (item.kind != CapabilityKind::Hook) continue;
        auto found = manifests.find(item.id);
        if (found == manifests.end()) continue;
        const HookManifest& manifest = found->second;
        auto targets = manifest.effective_targets();
        if (std::find(targets.begin(), targets.end(), adapter.tool) == targets.end()) continue;

        LinkState link = LinkState::Disabled;
        switch (state.kind) {
            case HookConfigKind::Missing: break;
            case HookConfigKind::NotRegularFile: link = LinkState::ForeignFile; break;
            case HookConfigKind::Invalid: link = LinkState::Broken; break;
            case HookConfigKind::Object: {
                // The first entry marked with the hook's id, by event in key order and then by
                // place in the list, decides for the whole hook; later ones are not looked at.
                const json::Value* first = nullptr;
                for (const auto& member : hooks) {
                    if (!member.value.is_array()) continue;
                    for (const auto& entry : member.value.as_array())
                        if (marked_with(entry, manifest.id)) {
                            first = &entry;
                            break;
                        }
                    if (first) break;
                }
                if (!first) break;
                const json::Value* hash = first->find("_velmontDeck")->find("sourceHash");
                // An entry whose sourceHash is not a text leaves the hook at Disabled.
                if (!hash || !hash->is_string()) break;
                // If hook.json changes after a sync, its hash no longer equals the one in the
                // marker and the hook shows as Stale until the entry is written again. Only the
                // marker is compared, not the command beside it.
                link = hash->as_string() == hook_source_hash(item, manifest) ? LinkState::Enabled : LinkState::Stale;
                break;
            }
        }
        out.push_back(ToolCapabilityState{adapter.tool, item.id, path, link, path});
    }
    return out;
}

}  // namespace velmont_core::hook_sync
