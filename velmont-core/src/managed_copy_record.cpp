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

std::string key_text(std::string s) {
    s = json::lossy_utf8(s);
    for (char& c : s)
        if (c == '\\') c = '/';
    return s;
}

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

CoreResult<void> record_entry(const fs::path& root, const fs::path& target, std::string_view item_id,
                              const fs::path& source) {
    ManagedRecord record = read_manifest(root);
    record.entries[entry_key(root, target)] =
        ManagedEntry{std::string(item_id), source, content_hash(source).value_or("")};
    return write_manifest(root, record);
}

}  // namespace

fs::path record_path(const fs::path& root) { return root / record_file_name; }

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

std::string entry_key(const fs::path& root, const fs::path& target) {
    if (auto rel = path_compare::relative_under(root, target)) return key_text(*rel);
    return key_text(target.string());
}

std::optional<ManagedEntry> read_entry(const fs::path& root, const fs::path& target) {
    ManagedRecord record = read_manifest(root);
    auto it = record.entries.find(entry_key(root, target));
    if (it == record.entries.end()) return std::nullopt;
    return it->second;
}

CoreResult<void> write_managed_copy(const fs::path& source, const fs::path& target, const fs::path& root,
                                    std::string_view item_id) {
    if (auto r = ensure_parent(target); !r) return r;
    std::error_code ec;
    auto st = fs::status(source, ec);
    if (!ec && st.type() == fs::file_type::directory) {
        if (auto r = remove_existing(target); !r) return r;
        // Links inside a skill folder are copied only when they stay inside it.
        if (auto r = copy_dir(source, target, source); !r) return r;
    } else {
        auto bytes = file_io::read_bytes(source);
        if (!bytes) return std::unexpected(bytes.error());
        mode_t mode = ec ? 0644 : static_cast<mode_t>(st.permissions() & fs::perms::mask) & 0777;
        if (auto r = write_file_bytes(*bytes, target, mode); !r) return r;
    }
    return record_entry(root, target, item_id, source);
}

CoreResult<void> write_managed_content(std::string_view bytes, const fs::path& target, const fs::path& root,
                                       std::string_view item_id, const fs::path& source) {
    if (auto r = ensure_parent(target); !r) return r;
    if (auto r = write_file_bytes(bytes, target, 0644); !r) return r;
    return record_entry(root, target, item_id, source);
}

CoreResult<void> remove_managed_copy(const fs::path& target, const fs::path& root) {
    if (auto r = remove_existing(target); !r) return r;
    ManagedRecord record = read_manifest(root);
    record.entries.erase(entry_key(root, target));
    return write_manifest(root, record);
}

CoreResult<void> prune_other_paths_for_item(const fs::path& root, std::string_view item_id, const fs::path& keep) {
    std::string keep_key = entry_key(root, keep);
    ManagedRecord record = read_manifest(root);
    std::vector<std::string> doomed;
    for (const auto& [key, entry] : record.entries)
        if (entry.item_id == item_id && key != keep_key && paths::is_safe_relative(key)) doomed.push_back(key);
    if (doomed.empty()) return {};
    for (const std::string& key : doomed) {
        auto path = paths::join_relative(root, key);
        if (!path || !path_compare::no_link_between(root, *path)) continue;
        if (auto r = remove_existing(*path); !r) return r;
        for (fs::path dir = path->parent_path(); path_compare::relative_under(root, dir); dir = dir.parent_path()) {
            if (::rmdir(dir.c_str()) != 0) break;
        }
        record.entries.erase(key);
    }
    return write_manifest(root, record);
}

}  // namespace velmont_core::managed_copy

namespace velmont_core::json {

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

Status Codec<managed_copy::ManagedRecord>::read(const Value& v, managed_copy::ManagedRecord& out, const Ctx& ctx) {
    if (!v.is_object()) return std::unexpected(ctx.invalid_type(v, "struct ManagedRecord"));
    return RecordReader(v, ctx, "struct ManagedRecord")
        .required("version", out.version)
        .required("entries", out.entries)
        .finish();
}

Value Codec<managed_copy::ManagedRecord>::write(const managed_copy::ManagedRecord& r) {
    Value o = Value::object();
    o.push("version", to_value(r.version));
    o.push("entries", to_value(r.entries));
    return o;
}

}  // namespace velmont_core::json
