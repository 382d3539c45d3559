#pragma once
// The one engine behind the tools that keep one JSON file per hook in a
// hooks folder (Grok, Kiro, Copilot). A file is written only where nothing
// is or where the hook's own entries are, deleted only when nothing in it
// is the user's, and judged for drift by the marker of the hook's first
// entry and by the events that hold the hook's entries. Each tool gives its file layout and its refusal
// text. A file that already holds what would be written is left alone.
//
// A hook file the user keeps as a link (a dotfile) is the program's only
// when the file at the end of the link is the hook's own: it is then read
// and written there, and emptied rather than deleted, so that the link
// stays a link and never dangles (the tools report a dangling one as an
// error). A link to anything else, or to where no file is, is the user's.
//
// Members of a hook file that the program does not write (a note the user
// added beside "hooks") are kept, with their values and in their places,
// by every rewrite, and so are the user's own entries beside the hook's and
// what they put into the hook's entries (a command in a Grok group, which
// the program's rewrite leaves in a group of theirs: hook_sync::split_entry);
// a file that holds any of these is emptied of the hook rather than
// deleted. A file the program emptied reads as no file, so the hook can
// come back into it, only while it holds what the program left there
// (emptied_hook_files); any other file that holds none of the hook's
// entries is the user's.
//
// An entry is the hook's by its marker and by the shape of the tool's
// entries, so that in a folder two tools share neither takes the other's
// file for its own.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hooks/hook_sync.hpp"
#include "settings/adapter_registry.hpp"

namespace velmont_core::hook_file_sync {

namespace fs = std::filesystem;
using hook_sync::DesiredPair;
using hook_sync::Notes;
using hook_sync::WriterResult;

enum class FileStateKind { Missing, NotRegularFile, Invalid, Foreign, Managed };

// One hook file judged for one hook id.
struct ManagedHookFileState {
    ManagedHookFileState() = default;
    ManagedHookFileState(FileStateKind k, std::vector<json::Value> managed = {})
        : kind(k), entries(std::move(managed)) {}

    FileStateKind kind = FileStateKind::Missing;
    // Managed: the hook's entries in file order (events in key order for
    // the layouts keyed by event).
    std::vector<json::Value> entries;
    // Managed, in the layouts keyed by event: the events that hold them.
    std::vector<std::string> events;
    // A link stands at the path, and the state is that of its file.
    bool linked = false;
    // Where the file is read and written: the path, or the end of the
    // links standing there.
    fs::path written_at;
    // Managed, or Missing for a file the program emptied: the file as read,
    // which a rewrite starts from so that the user's members stay.
    std::optional<json::Value> file;
    // NotRegularFile: why the path is refused.
    std::string refusal;
    // Managed with empty hooks: why the note of emptied files cannot tell
    // whether the program emptied it (empty when it says it did not).
    std::string unvouched;

    // Managed with at least one entry of the hook: the file is the
    // program's to rewrite and to take the hook out of.
    bool holds_hook() const { return kind == FileStateKind::Managed && !entries.empty(); }
};

struct Layout {
    ToolId tool;
    // The "hook_target_broken_json" message.
    std::string_view broken_message;
    // Whether a marked entry has the shape of the tool's entries; none for
    // a layout no other tool's files share.
    bool (*entry_shape)(const json::Value& entry);
    // The "hooks" member of one hook's file (an object that maps events to
    // lists, or one list), empty when the hook has no event the tool takes;
    // skip notes are appended.
    json::Value (*hooks)(const fs::path& hook_folder, const HookManifest& manifest, const std::string& source_hash,
                         Notes& notes);
    // The file holding no hook: the frame of every file of the layout, and
    // what a hook file kept as a link is left with once its hook is gone.
    json::Value (*empty_file)();
    // Kiro's inspection passes over entries whose hash is not a text;
    // the others let the first entry decide.
    bool inspect_skips_untyped_hash = false;
};

// Whether `entry` is an object marked with this hook id.
bool is_entry_of(const json::Value& entry, std::string_view hook_id);

// Judges a parsed file for the hook: Invalid (no "hooks" of the layout's
// form), Foreign (an event that holds no list, or entries none of which is
// the hook's), else Managed.
ManagedHookFileState judge(const Layout& layout, const json::Value& root, std::string_view hook_id);

// Judges the file at the path, or the one a link there leads to.
ManagedHookFileState read_state(const Layout& layout, const fs::path& path, std::string_view hook_id);

// Missing and a file that holds the hook pass; anything else is refused.
std::optional<HookSyncError> refuse_unmanaged_target(const Layout& layout, const fs::path& path,
                                                     const ManagedHookFileState& state);

// Takes the hook out of its file when the file holds it (deleted, or
// emptied of it where something else stays); leaves anything else,
// refusing only a broken file.
WriterResult remove_managed_file(const Layout& layout, const fs::path& path, std::string_view hook_id);

// "permission_denied" for the system's permission errors, else "io_error".
HookSyncError io_err(const fs::path& path, const CoreError& error);

// The whole file of one hook: the layout's empty file holding its hooks,
// or, given the file at `path` as it stands (`base`), that file with the
// hook's entries written anew and the members the program writes set in
// their places, what is the user's staying (a note for what comes out of
// the hook's entries), or `base` itself when nothing of the program's in it
// changes; none when the hook has no event the tool takes.
std::optional<json::Value> document(const Layout& layout, const fs::path& hook_folder, const HookManifest& manifest,
                                    const std::string& source_hash, Notes& notes, const json::Value* base = nullptr,
                                    const fs::path& path = {});

// The hook's file in the folder: "<manifest id>.json".
fs::path hook_file(const fs::path& hooks_dir, const HookManifest& manifest);

// Whether the adapter is this layout's tool with hooks on and a folder.
bool active(const Layout& layout, const ResolvedAdapter& adapter);

// Writes each desired hook's file, then takes out of the folder's files
// the hooks no longer desired.
WriterResult sync_all(const Layout& layout, const ResolvedAdapter& adapter, const std::vector<DesiredPair>& pairs);

// Writes or removes one hook's file; no other file is looked at.
WriterResult sync_single(const Layout& layout, const ResolvedAdapter& adapter, const CapabilityItem& item,
                         const HookManifest& manifest, bool enabled);

std::vector<ToolCapabilityState> inspect(const Layout& layout, const std::vector<CapabilityItem>& items,
                                         const hook_sync::ManifestMap& manifests, const ResolvedAdapter& adapter);

}  // namespace velmont_core::hook_file_sync
