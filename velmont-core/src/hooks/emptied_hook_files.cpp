#include "hooks/emptied_hook_files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <optional>
#include <vector>

#include "base/file_io.hpp"
#include "base/file_lock.hpp"
#include "base/managed_copy.hpp"
#include "base/path_compare.hpp"
#include "base/paths.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"

namespace velmont_core::emptied_hook_files {

namespace {

// The tracer hooks' sync and a projection round can empty files at once;
// each change of the record is one read and one write, under this lock
// within the process and the lock file across processes.
std::mutex record_lock;

fs::path lock_path() { return paths::state_dir() / "emptied-hook-files.lock"; }

// The name of a record that did not read, kept aside, up to its time.
constexpr std::string_view aside_stem = "emptied-hook-files.unreadable-";

struct Note {
    std::optional<ToolId> tool;  // none in the notes of earlier builds
    std::string hook;            // the hook's id
    std::string path;            // the hook file in its tool's hooks folder
    std::string file;            // where it was written: the end of its links
    std::string sha256;          // of the bytes the program left there
    std::optional<FileId> id;    // which file that was, once written
    bool operator==(const Note&) const = default;
};

// "<device>:<inode>:<modification ns>", exact in any JSON reader.
std::string id_text(const FileId& id) {
    return std::to_string(id.device) + ":" + std::to_string(id.inode) + ":" + std::to_string(id.modified_ns);
}

std::optional<FileId> id_of_text(const std::string& text) {
    unsigned long long device = 0, inode = 0;
    long long modified = 0;
    int used = 0;
    if (std::sscanf(text.c_str(), "%llu:%llu:%lld%n", &device, &inode, &modified, &used) != 3 ||
        static_cast<std::size_t>(used) != text.size())
        return std::nullopt;
    return FileId{static_cast<dev_t>(device), static_cast<ino_t>(inode), modified};
}

std::optional<FileId> id_of(const fs::path& file) {
    struct stat st {};
    if (file.empty() || ::stat(file.c_str(), &st) != 0) return std::nullopt;
    return FileId{st.st_dev, st.st_ino, std::int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

// The record's content cannot be taken: it is kept aside. A failure the
// process can expect to pass is not that.
struct Unreadable {
    CoreError error;
    bool passing;
};

// A record left by another user (a round run as root on this home) says whose it is.
Unreadable unreadable(std::string why, bool passing = false) {
    struct stat st {};
    if (::stat(record_path().c_str(), &st) == 0 && st.st_uid != ::geteuid())
        why += ": the file is " + paths::user_name(st.st_uid) + "'s";
    return {CoreError::io_message("cannot read the record of emptied hook files " + paths::display(record_path()) +
                                  ": " + why),
            passing};
}

bool passing_failure(int os_error) {
    return os_error == EMFILE || os_error == ENFILE || os_error == ENOMEM || os_error == EAGAIN || os_error == EINTR;
}

// A missing record holds no note; a note not of the record's form claims
// nothing.
std::expected<std::vector<Note>, Unreadable> read_notes() {
    auto text = file_io::read_text(record_path());
    if (!text) {
        if (text.error().kind() == CoreError::Kind::Io && text.error().os_error() == ENOENT)
            return std::vector<Note>{};
        return std::unexpected(unreadable(text.error().message(), passing_failure(text.error().os_error())));
    }
    auto root = json::parse(*text);
    if (!root) return std::unexpected(unreadable(root.error().text()));
    const json::Value* list = root->is_object() ? root->find("emptied") : nullptr;
    if (!root->is_object() || (list && !list->is_array()))
        return std::unexpected(unreadable("not a list of emptied files"));
    std::vector<Note> notes;
    if (!list) return notes;
    auto text_of = [](const json::Value& entry, std::string_view key) -> const std::string* {
        const json::Value* v = entry.find(key);
        return v && v->is_string() ? &v->as_string() : nullptr;
    };
    for (const auto& entry : list->as_array()) {
        if (!entry.is_object()) continue;
        const std::string *path = text_of(entry, "path"), *file = text_of(entry, "file"),
                          *hash = text_of(entry, "sha256");
        if (!path || !file || !hash) continue;
        Note note{std::nullopt, {}, *path, *file, *hash, std::nullopt};
        if (const std::string* id = text_of(entry, "id")) note.id = id_of_text(*id);
        if (entry.find("tool")) {
            const std::string *tool = text_of(entry, "tool"), *hook = text_of(entry, "hook");
            note.tool = tool ? from_wire<ToolId>(*tool) : std::nullopt;
            if (!note.tool || !hook) continue;
            note.hook = *hook;
        }
        notes.push_back(std::move(note));
    }
    return notes;
}

CoreResult<void> write_notes(const std::vector<Note>& notes) {
    json::Value list = json::Value::array();
    for (const auto& n : notes) {
        // Earlier builds read the notes by path, file and hash, and pass
        // over the rest.
        json::Value entry = json::Value::object(6);
        entry.push("file", n.file);
        if (n.tool) entry.push("hook", n.hook);
        if (n.id) entry.push("id", id_text(*n.id));
        entry.push("path", n.path);
        entry.push("sha256", n.sha256);
        if (n.tool) entry.push("tool", wire_name(*n.tool));
        list.push_back(std::move(entry));
    }
    json::Value root = json::Value::object(2);
    root.push("emptied", std::move(list));
    root.push("version", 1);
    auto text = json::write(root, json::Style::Pretty);
    if (!text) return std::unexpected(CoreError::json(text.error()));
    auto written = file_io::write_state_file(record_path(), *text);
    if (!written) return std::unexpected(written.error());
    return {};
}

// The record that does not read, renamed beside it with the time in its
// name (never over one kept earlier), for the user to look at.
CoreResult<void> keep_aside() {
    const fs::path record = record_path();
    const std::string stem = std::string(aside_stem) + managed_copy::now_iso8601_basic();
    for (int n = 1; n <= 1000; ++n) {
        const fs::path kept = record.parent_path() / (stem + (n == 1 ? "" : "-" + std::to_string(n)) + ".json");
        // Only the program's processes name files so, one at a time.
        struct stat st {};
        if (::lstat(kept.c_str(), &st) == 0) continue;
        if (errno == ENOENT && ::rename(record.c_str(), kept.c_str()) == 0) return {};
        return std::unexpected(CoreError::io_message("cannot keep aside the record of emptied hook files " +
                                                     paths::display(record) + ", which does not read: " +
                                                     CoreError::io_errno(errno).message()));
    }
    return std::unexpected(
        CoreError::io_message("no free name to keep aside the unreadable record " + paths::display(record)));
}

// Whether the note is of the file `at` names, whatever it holds: a note of
// its tool's hook at the same place (the same path, its links leading to
// the same file), or of that very file under another name. A note of an
// earlier build holds only at its place.
bool of_file(const Note& note, const HookFile& at) {
    const bool same_place = path_compare::same_path(note.path, at.path) && path_compare::same_path(note.file, at.file);
    if (!note.tool) return same_place;
    if (*note.tool != at.tool || note.hook != at.hook_id) return false;
    return same_place || (note.id && at.id && *note.id == *at.id);
}

// The records of emptied hook files kept aside earlier, by name.
std::vector<std::string> kept_aside() {
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(paths::state_dir(), ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.starts_with(aside_stem)) names.push_back(paths::display(it->path()));
    }
    std::sort(names.begin(), names.end());
    return names;
}

// The read-change-write of the record: `change` edits the notes and says
// whether it changed them; a record that does not read is kept aside and
// the change made to a new one.
template <class Change>
CoreResult<void> change_notes(Change change) {
    std::lock_guard in_process(record_lock);
    if (auto made = paths::ensure_private_dir(paths::state_dir()); !made) return std::unexpected(made.error());
    auto across_processes = file_lock::Exclusive::take(lock_path());
    if (!across_processes) return std::unexpected(across_processes.error());
    auto notes = read_notes();
    if (!notes) {
        if (notes.error().passing) return std::unexpected(notes.error().error);
        if (auto kept = keep_aside(); !kept) return kept;
        notes = std::vector<Note>{};
    }
    if (!change(*notes)) return {};
    return write_notes(std::move(*notes));
}

}  // namespace

fs::path record_path() { return paths::state_dir() / "emptied-hook-files.json"; }

HookFile hook_file(ToolId tool, std::string_view hook_id, const fs::path& path, const fs::path& file) {
    return {tool, std::string(hook_id), path, file, id_of(file)};
}

Vouching vouching(const HookFile& at, std::string_view bytes) {
    // The record is replaced whole by a rename: a read sees one state of it.
    auto notes = read_notes();
    if (!notes) return {false, notes.error().error.message()};
    const std::string hash = managed_copy::hash_unique_bytes(bytes);
    if (std::any_of(notes->begin(), notes->end(), [&](const Note& n) { return n.sha256 == hash && of_file(n, at); }))
        return {true, {}};
    Vouching none;
    for (const std::string& name : kept_aside())
        none.doubt += (none.doubt.empty() ? "" : ", ") + name;
    if (!none.doubt.empty())
        none.doubt = "a record of emptied hook files that did not read was kept aside (" + none.doubt +
                     ") and may have held its note";
    return none;
}

CoreResult<void> note_emptied(const HookFile& at, std::string_view bytes) {
    return change_notes([&](std::vector<Note>& notes) {
        std::erase_if(notes, [&](const Note& n) { return of_file(n, at); });
        notes.push_back(Note{at.tool, at.hook_id, at.path.string(), at.file.string(),
                             managed_copy::hash_unique_bytes(bytes), std::nullopt});
        return true;
    });
}

CoreResult<void> note_written(const HookFile& at, std::string_view bytes) {
    const std::optional<FileId> id = id_of(at.file);
    if (!id) return {};
    const Note made{at.tool, at.hook_id, at.path.string(), at.file.string(), managed_copy::hash_unique_bytes(bytes),
                    std::nullopt};
    return change_notes([&](std::vector<Note>& notes) {
        auto found = std::find(notes.begin(), notes.end(), made);
        if (found == notes.end()) return false;
        found->id = id;
        return true;
    });
}

CoreResult<void> forget(const HookFile& at) {
    // Most fills find no note of theirs: they need no lock, nor a record.
    auto notes = read_notes();
    if (!notes || std::none_of(notes->begin(), notes->end(), [&](const Note& n) { return of_file(n, at); })) return {};
    return change_notes(
        [&](std::vector<Note>& now) { return std::erase_if(now, [&](const Note& n) { return of_file(n, at); }) > 0; });
}

}  // namespace velmont_core::emptied_hook_files
