/*
 * Puts copies of library items below a root folder and keeps one JSON record per root, saying
 * which item and source each copy came from. Files change on disk at once, whereas record changes
 * gather in a RecordBook until flush() writes them. Callers that pass a book must therefore flush
 * each root they touched; the overloads without a book do so themselves through at_once(). Files
 * are changed before the record, so a step that fails does not record a copy that was not made.
 */
#include "managed_copy_record.hpp"

#include <unistd.h>

#include <vector>

#include "file_io.hpp"
#include "json/write.hpp"
#include "managed_copy.hpp"
#include "path_compare.hpp"
#include "paths.hpp"

namespace velmont_core::managed_copy {

namespace {

// Keys end up as JSON text, so invalid UTF-8 is replaced first. Both kinds of slash then give the
// same key: "skills\a" becomes "skills/a".
std::string key_text(std::string s) {
    s = json::lossy_utf8(s);
    for (char& c : s)
        if (c == '\\') c = '/';
    return s;
}

// The temporary file lies beside its target: "rules/style.md" gives "rules/style.velmont.tmp". A
// rename within one folder does not cross file systems.
fs::path temp_for(const fs::path& target) {
    fs::path temp = target;
    temp.replace_extension("velmont.tmp");
    return temp;
}

CoreResult<void> ensure_parent(const fs::path& target) {
    fs::path parent = target.parent_path();
    if (parent.empty()) return {};
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return std::unexpected(CoreError::io(ec));
    return {};
}

CoreResult<void> write_file_bytes(std::string_view bytes, const fs::path& target, mode_t mode) {
    file_io::WriteOptions opts;
    opts.temp = temp_for(target);
    opts.new_file_mode = mode;
    opts.skip_if_unchanged = true;
    auto w = file_io::write_atomic(target, bytes, opts);
    if (!w) return std::unexpected(w.error());
    return {};
}

void record_entry(RecordBook& book, const fs::path& root, const fs::path& target, std::string_view item_id,
                  const fs::path& source) {
    // The hash is taken from the source, not from the bytes at the target, so it tells whether the
    // source has changed since. A source that cannot be read is recorded with an empty hash, and
    // the entry is still made.
    book.get(root).entries[entry_key(root, target)] =
        ManagedEntry{std::string(item_id), source, content_hash(source).value_or("")};
    book.changed(root);
}

// Runs one record operation against a book of its own and writes the
// record at once.
template <class F>
CoreResult<void> at_once(const fs::path& root, F&& op) {
    // The new book loads the record from disk when the operation first asks for it. If the
    // operation fails, the book is dropped and the record on disk stays as it was.
    RecordBook book;
    if (auto r = op(book); !r) return r;
    return book.flush(root);
}

}  // namespace

fs::path record_path(const fs::path& root) { return root / record_file_name; }

// Cannot fail: a record that is missing, malformed or of a version other than 1 counts as empty,
// and the copies it listed then count as unrecorded.
ManagedRecord read_manifest(const fs::path& root) {
    auto text = file_io::read_text(record_path(root));
    if (!text) return {};
    auto doc = json::parse(*text);
    if (!doc || !doc->is_object()) return {};
    auto record = json::from_value<ManagedRecord>(*doc);
    if (!record || record->version != 1) return {};
    return std::move(*record);
}

CoreResult<void> write_manifest(const fs::path& root, const ManagedRecord& record) {
    std::error_code ec;
    // A root without managed copies keeps no record file. This comes before the folders are
    // created, so an empty record does not bring a missing root into being.
    if (record.entries.empty()) {
        fs::remove(record_path(root), ec);
        return {};
    }
    fs::create_directories(root, ec);
    if (ec) return std::unexpected(CoreError::io(ec));
    auto text = json::write(json::to_value(record), json::Style::Pretty);
    if (!text) return std::unexpected(CoreError::json(text.error()));
    file_io::WriteOptions opts;
    opts.skip_if_unchanged = true;
    auto w = file_io::write_atomic(record_path(root), *text, opts);
    if (!w) return std::unexpected(w.error());
    return {};
}

// With root "/p/.tool", the target "/p/.tool/skills/a" has the key "skills/a", which stays valid
// when the whole root is moved. A target outside the root is kept under its full path.
std::string entry_key(const fs::path& root, const fs::path& target) {
    if (auto rel = path_compare::relative_under(root, target)) return key_text(*rel);
    return key_text(target.string());
}

// Looks at the record on disk, so changes still waiting in a RecordBook do not show;
// RecordBook::entry() sees those.
std::optional<ManagedEntry> read_entry(const fs::path& root, const fs::path& target) {
    ManagedRecord record = read_manifest(root);
    auto it = record.entries.find(entry_key(root, target));
    if (it == record.entries.end()) return std::nullopt;
    return it->second;
}

// The record is read on the first request for a root and served from memory afterwards, so several
// changes add up before one write. Normalised text is the key, so that two spellings of a root do
// not get two records that overwrite each other.
RecordBook::Slot& RecordBook::slot(const fs::path& root) {
    std::string key = path_compare::normal_text(root);
    auto it = slots_.find(key);
    if (it == slots_.end()) it = slots_.emplace(key, Slot{read_manifest(root), false}).first;
    return it->second;
}

ManagedRecord& RecordBook::get(const fs::path& root) { return slot(root).record; }

std::optional<ManagedEntry> RecordBook::entry(const fs::path& root, const fs::path& target) {
    const auto& entries = get(root).entries;
    auto it = entries.find(entry_key(root, target));
    if (it == entries.end()) return std::nullopt;
    return it->second;
}

void RecordBook::changed(const fs::path& root) { slot(root).changed = true; }

// Looks the slot up without slot(), so asking does not load a record.
bool RecordBook::is_changed(const fs::path& root) const {
    auto it = slots_.find(path_compare::normal_text(root));
    return it != slots_.end() && it->second.changed;
}

CoreResult<void> RecordBook::flush(const fs::path& root) {
    auto it = slots_.find(path_compare::normal_text(root));
    if (it == slots_.end() || !it->second.changed) return {};
    if (auto r = write_manifest(root, it->second.record); !r) return r;
    // Cleared only after the write has succeeded, so a failed flush can be tried again with the
    // changes still held.
    it->second.changed = false;
    return {};
}

CoreResult<void> write_managed_copy(const fs::path& source, const fs::path& target, const fs::path& root,
                                    std::string_view item_id, RecordBook& book) {
    if (auto r = ensure_parent(target); !r) return r;
    std::error_code ec;
    // Links are followed, so a source that is a link to a folder is copied as a folder. When the
    // status fails, the file branch runs and its read reports the error.
    auto st = fs::status(source, ec);
    if (!ec && st.type() == fs::file_type::directory) {
        // Clearing the target first keeps files that have left the source from lingering in the
        // copy. The source must not be the target or lie inside it, as it would be gone before the
        // copy starts.
        if (auto r = remove_existing(target); !r) return r;
        // Links inside a skill folder are copied only when they stay inside it.
        if (auto r = copy_dir(source, target, source); !r) return r;
    } else {
        auto bytes = file_io::read_bytes(source);
        if (!bytes) return std::unexpected(bytes.error());
        // Just the nine permission bits are carried over: a source with mode 04755 gives 0755.
        mode_t mode = ec ? 0644 : static_cast<mode_t>(st.permissions() & fs::perms::mask) & 0777;
        if (auto r = write_file_bytes(*bytes, target, mode); !r) return r;
    }
    record_entry(book, root, target, item_id, source);
    return {};
}

// For content the caller has prepared: the bytes are written as given, and the source is used for
// the record alone.
CoreResult<void> write_managed_content(std::string_view bytes, const fs::path& target, const fs::path& root,
                                       std::string_view item_id, const fs::path& source, RecordBook& book) {
    if (auto r = ensure_parent(target); !r) return r;
    if (auto r = write_file_bytes(bytes, target, 0644); !r) return r;
    record_entry(book, root, target, item_id, source);
    return {};
}

CoreResult<void> remove_managed_copy(const fs::path& target, const fs::path& root, RecordBook& book) {
    // The entry goes after the files, so a failed removal leaves the copy on record. A target that
    // is already missing counts as removed, and its entry is still dropped.
    if (auto r = remove_existing(target); !r) return r;
    book.get(root).entries.erase(entry_key(root, target));
    book.changed(root);
    return {};
}

// Clears the places an item used to occupy once it lives at `keep`. If the record has it under
// "skills/old/a" and "skills/a" and the latter is kept, the former is deleted from disk and
// record.
CoreResult<void> prune_other_paths_for_item(const fs::path& root, std::string_view item_id, const fs::path& keep,
                                            RecordBook& book) {
    std::string keep_key = entry_key(root, keep);
    ManagedRecord& record = book.get(root);
    // Keys are gathered first, because erasing from the map while the loop walks it would
    // invalidate the loop's iterator.
    std::vector<std::string> doomed;
    for (const auto& [key, entry] : record.entries)
        if (entry.item_id == item_id && key != keep_key && paths::is_safe_relative(key)) doomed.push_back(key);
    if (doomed.empty()) return {};
    std::vector<std::string> removed;
    for (const std::string& key : doomed) {
        auto path = paths::join_relative(root, key);
        // Behind a link the path could lead to files outside the root. Such a key is passed over,
        // and its entry stays in the record.
        if (!path || !path_compare::no_link_between(root, *path)) continue;
        // An error here leaves the entries of paths already deleted in place. A later run can
        // still clear them, since removing a missing path succeeds.
        if (auto r = remove_existing(*path); !r) return r;
        // Removes the folders the deletion has emptied, from the inside out. rmdir refuses a
        // folder that still holds something, which ends the climb: after "skills/old/a",
        // "skills/old" goes if empty, then "skills" if that is empty too.
        for (fs::path dir = path->parent_path(); path_compare::relative_under(root, dir); dir = dir.parent_path()) {
            if (::rmdir(dir.c_str()) != 0) break;
        }
        removed.push_back(key);
    }
    for (const std::string& key : removed) record.entries.erase(key);
    book.changed(root);
    return {};
}

CoreResult<void> write_managed_copy(const fs::path& source, const fs::path& target, const fs::path& root,
                                    std::string_view item_id) {
    // The extra book argument selects the overload that does the work, so this does not call
    // itself.
    return at_once(root, [&](RecordBook& book) { return write_managed_copy(source, target, root, item_id, book); });
}

CoreResult<void> write_managed_content(std::string_view bytes, const fs::path& target, const fs::path& root,
                                       std::string_view item_id, const fs::path& source) {
    return at_once(root,
                   [&](RecordBook& book) { return write_managed_content(bytes, target, root, item_id, source, book); });
}

CoreResult<void> remove_managed_copy(const fs::path& target, const fs::path& root) {
    return at_once(root, [&](RecordBook& book) { return remove_managed_copy(target, root, book); });
}

CoreResult<void> prune_other_paths_for_item(const fs::path& root, std::string_view item_id, const fs::path& keep) {
    return at_once(root, [&](RecordBook& book) { return prune_other_paths_for_item(root, item_id, keep, book); });
}

}  // namespace velmont_core::managed_copy

namespace velmont_core::json {

// An entry lacking one of these fields fails the reading of the whole record, which
// read_manifest() then treats as empty. An unknown hash is therefore stored as an empty string,
// not left out.
Status Codec<managed_copy::ManagedEntry>::read(const Value& v, managed_copy::ManagedEntry& out, const Ctx& ctx) {
    if (!v.is_object()) return std::unexpected(ctx.invalid_type(v, "struct ManagedEntry"));
    return RecordReader(v, ctx, "struct ManagedEntry")
        .required("itemId", out.item_id)
        .required("sourcePath", out.source_path)
        .required("sourceHash", out.source_hash)
        .finish();
}

Value Codec<managed_copy::ManagedEntry>::write(const managed_copy::ManagedEntry& e) {
    Value o = Value::object();
    o.push("itemId", e.item_id);
    o.push("sourcePath", e.source_path);
    o.push("sourceHash", e.source_hash);
    return o;
}

// The version is read here but not judged; read_manifest() decides which one it accepts.
Status Codec<managed_copy::ManagedRecord>::read(const Value& v, managed_copy::ManagedRecord& out, const Ctx& ctx) {
    if (!v.is_object()) return std::unexpected(ctx.invalid_type(v, "struct ManagedRecord"));
    return RecordReader(v, ctx, "struct ManagedRecord")
        .required("version", out.version)
        .required("entries", out.entries)
        .finish();
}

// These keys must match those that read() asks for, or a record written here would come back as
// empty.
Value Codec<managed_copy::ManagedRecord>::write(const managed_copy::ManagedRecord& r) {
    Value o = Value::object();
    o.push("version", to_value(r.version));
    o.push("entries", to_value(r.entries));
    return o;
}

}  // namespace velmont_core::json
