#pragma once
// Hooks in the tools' own configurations: the marker that tags every entry
// the program writes, the translation of a manifest into one tool's
// entries, and the merge of those entries into the JSON file that Codex,
// Claude Code, Cursor, openstandard and Antigravity share with the user.
// The user's own entries and settings in that file always survive, and so
// does what they put into an entry of the program's (split_entry).

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/file_io.hpp"
#include "json/value.hpp"
#include "library/hook_manifest.hpp"
#include "model/capability.hpp"
#include "model/plan.hpp"
#include "settings/adapter_registry.hpp"

namespace velmont_core::hook_sync {

namespace fs = std::filesystem;

using Notes = std::vector<std::string>;

// A hook that is to be in a tool, with its loaded manifest.
struct DesiredPair {
    CapabilityItem item;
    HookManifest manifest;
};

// What a writer reports when it gets through.
struct WriterOk {
    HookSyncOutcome outcome = HookSyncOutcome::NoOp;
    Notes notes;
    // The files of a folder of hook files that it refused or could not
    // write: it goes on past each, so that one file of the user's keeps no
    // other hook on, nor one switched off in place.
    std::vector<HookSyncError> errors;
};
// A writer of one shared file stops at its first refusal or I/O failure;
// one of a folder of files at a failure of the folder.
using WriterResult = std::expected<WriterOk, HookSyncError>;

// One entry under one event name (in the tool's own naming).
struct DesiredEntry {
    std::string event;
    json::Value entry;
};

// The source id of the built-in tracer hooks.
inline constexpr std::string_view builtin_source_id = "velmont-deck";

// {"hookId", "sourceHash", "version": 1}
json::Value marker(std::string_view hook_id, std::string_view source_hash);

// The entry with the marker put first, the marker naming by its hash
// ("commandHash") the command the program writes in it: a group's one
// command, or a flat entry whole. Whatever else the user puts into the
// group, or the command as they edit it, is then told from the program's.
json::Value marked_entry(json::Value entry, const json::Value& marker);

// Whether the entry is a group of commands (its "hooks" a list), not a
// flat entry that is one command.
bool is_group(const json::Value& entry);

// A marked entry taken apart: what of it is as the program wrote it (none
// when nothing is) and what is the user's (none when nothing is), unmarked:
// the commands of a group other than the program's, in a group with the
// group's matcher and other members, or a flat entry the user edited. An
// entry of an earlier build names no command: the first command of a group
// is the program's (that build wrote one, and what users add goes after
// it), and a flat entry is the program's whole.
struct SplitEntry {
    std::optional<json::Value> program;
    std::optional<json::Value> user;
};
SplitEntry split_entry(const json::Value& entry);

// What the user is told of the part of theirs that `split_entry` took out
// of the program's entry under `event` of `file`, which stays there.
std::string kept_note(const json::Value& users, std::string_view event, const fs::path& file);

// SHA-256 of the raw bytes of "<folder>/hook.json"; "" when unreadable.
std::string source_hash(const fs::path& hook_folder);

// The hash the marker carries for one desired hook: the manifest's own hash
// for the built-in hooks, which have no hook.json, the file's otherwise.
std::string hook_source_hash(const CapabilityItem& item, const HookManifest& manifest);

// Every "${HOOK_DIR}" replaced by the folder, shell-quoted, so that blanks,
// quotes or "$" in the folder cannot change the command the tool runs.
std::string expand_hook_dir(std::string_view command, const fs::path& hook_folder);

// The event's name in Cursor's hook configuration, and in Copilot's hook
// files for the events they name alike; none when Cursor has no such event.
std::optional<std::string_view> camel_case_event(HookCanonicalEvent event);

// "{event} is not supported by {Tool}; entry skipped."
std::string skip_note(HookCanonicalEvent event, ToolId tool);

// The nested group {"_velmontDeck"?, "hooks": [{"command", "timeout"?,
// "type"}], "matcher"?} of one event; Grok's files hold the same groups.
json::Value nested_group(const std::string& command, const HookManifest& manifest, const HookEventSpec& event,
                         const json::Value* marker);

// One manifest's entries for a shared-configuration tool (Cursor's flat
// entries, everyone else's nested groups), each with a copy of `marker`
// when given; unsupported events add their skip note.
std::vector<DesiredEntry> hook_entries(ToolId tool, const HookManifest& manifest, const fs::path& hook_folder,
                                       const json::Value* marker, Notes& notes);

// The marked entries of every pair, in pair order.
std::vector<DesiredEntry> build_desired(ToolId tool, const std::vector<DesiredPair>& pairs, Notes& notes);

// {path, "internal", the error's text}
HookSyncError io_err(const fs::path& path, const CoreError& error);

// Where a hook configuration is read and written: its path or, when the
// user keeps it as a link (a dotfile), the file at the end of the chain of
// links, the link staying a link.
struct HookFileAt {
    enum class Kind { Missing, File, Refused };
    Kind kind = Kind::Missing;
    fs::path file;        // Missing or File: where the chain ends
    bool linked = false;  // a link stands at the path
    std::string refusal;  // Refused: why
};

// A chain of links that ends at anything but a regular file or nothing,
// loops, or leads into a missing folder is refused with the reason that
// names its paths; a path that is itself no regular file, with
// `not_regular`.
HookFileAt hook_file_at(const fs::path& path, std::string_view not_regular);

enum class HookConfigKind { Missing, NotRegularFile, Invalid, Object };
struct HookConfigState {
    HookConfigKind kind = HookConfigKind::Missing;
    json::Value root;  // the object, for kind Object
    bool linked = false;
    std::string refusal;  // NotRegularFile: why
};

// Reads the configuration through the links it is kept as.
HookConfigState read_root(const fs::path& path);

// How a document's objects are laid out in its file.
enum class KeyOrder {
    Sorted,  // keys sorted at every level
    AsGiven  // each object's members in the order the document holds them
};

// The text a hook document is written as: pretty JSON with one final "\n".
CoreResult<std::string> hook_document_text(const json::Value& document, KeyOrder order);

// Writes the document's text. A file that already holds this document, in
// any layout, is left alone; a replaced file keeps its mode.
CoreResult<file_io::WriteOutcome> write_hook_document(const fs::path& path, const json::Value& document,
                                                      KeyOrder order = KeyOrder::Sorted);

// write_hook_document for the shared configuration files.
CoreResult<void> atomic_write_json(const fs::path& path, const json::Value& root);

// Rewrites the tool's managed entries to exactly the desired pairs, what of
// them is the user's staying where the entry stood (a note for each); when
// what of them the program wrote is already exactly these, the file is not
// touched ("no_op").
WriterResult sync_json_hooks(const ResolvedAdapter& adapter, const std::vector<DesiredPair>& pairs);

// Replaces (or, when not enabled, removes) the entries of one hook only.
WriterResult sync_single_json_hook(const ResolvedAdapter& adapter, const CapabilityItem& item,
                                   const HookManifest& manifest, bool enabled);

// One state per hook item that has a manifest and targets the tool.
std::vector<ToolCapabilityState> inspect_hooks(const std::vector<CapabilityItem>& items, const ManifestMap& manifests,
                                               const ResolvedAdapter& adapter);

}  // namespace velmont_core::hook_sync
