#include "hooks/emptied_hook_files.hpp"

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <string>
#include <vector>

#include "base/file_io.hpp"
#include "base/managed_copy.hpp"
#include "base/path_compare.hpp"
#include "base/paths.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"

namespace velmont_core::emptied_hook_files {

namespace {

// The tracer hooks' sync and a projection round can empty files at once;
// each change of the record is one read and one write.
std::mutex record_lock;

struct Note {
    std::string path;    // the hook file in its tool's hooks folder
    std::string file;    // where it was written: the end of its links
    std::string sha256;  // of the bytes the program left there
};

CoreError unreadable(const std::string& why) {
    return CoreError::io_message("cannot read the record of emptied hook files " + paths::display(record_path()) +
                                 ": " + why);
}

// A missing record holds no note; a note not of the record's form claims
// nothing.
CoreResult<std::vector<Note>> read_notes() {
    auto text = file_io::read_text(record_path());
    if (!text) {
        if (text.error().kind() == CoreError::Kind::Io && text.error().os_error() == ENOENT)
            return std::vector<Note>{};
        return std::unexpected(unreadable(text.error().message()));
    }
    auto root = json::parse(*text);
    if (!root) return std::unexpected(unreadable(root.error().text()));
    const json::Value* list = root->is_object() ? root->find("emptied") : nullptr;
    if (!root->is_object() || (list && !list->is_array()))
        return std::unexpected(unreadable("not a list of emptied files"));
    std::vector<Note> notes;
    if (!list) return notes;
    for (const auto& entry : list->as_array()) {
        if (!entry.is_object()) continue;
        const json::Value *path = entry.find("path"), *file = entry.find("file"), *hash = entry.find("sha256");
        if (path && path->is_string() && file && file->is_string() && hash && hash->is_string())
            notes.push_back(Note{path->as_string(), file->as_string(), hash->as_string()});
    }
    return notes;
}

CoreResult<void> write_notes(std::vector<Note> notes) {
    std::erase_if(notes, [](const Note& n) { return path_compare::type_at(n.path) == fs::file_type::not_found; });
    json::Value list = json::Value::array();
    for (const auto& n : notes) {
        json::Value entry = json::Value::object(3);
        entry.push("file", n.file);
        entry.push("path", n.path);
        entry.push("sha256", n.sha256);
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

bool names(const Note& note, const fs::path& path) { return path_compare::same_path(note.path, path); }

}  // namespace

fs::path record_path() { return paths::state_dir() / "emptied-hook-files.json"; }

bool emptied_by_the_program(const fs::path& path, const fs::path& file, std::string_view bytes) {
    std::lock_guard lock(record_lock);
    auto notes = read_notes();
    if (!notes) return false;
    auto note = std::find_if(notes->begin(), notes->end(), [&](const Note& n) { return names(n, path); });
    return note != notes->end() && path_compare::same_path(note->file, file) &&
           note->sha256 == managed_copy::hash_unique_bytes(bytes);
}

CoreResult<void> note_emptied(const fs::path& path, const fs::path& file, std::string_view bytes) {
    std::lock_guard lock(record_lock);
    auto notes = read_notes();
    if (!notes) return std::unexpected(notes.error());
    std::erase_if(*notes, [&](const Note& n) { return names(n, path); });
    notes->push_back(Note{path.string(), file.string(), managed_copy::hash_unique_bytes(bytes)});
    return write_notes(std::move(*notes));
}

CoreResult<void> forget(const fs::path& path) {
    std::lock_guard lock(record_lock);
    auto notes = read_notes();
    if (!notes || std::erase_if(*notes, [&](const Note& n) { return names(n, path); }) == 0) return {};
    return write_notes(std::move(*notes));
}

}  // namespace velmont_core::emptied_hook_files
