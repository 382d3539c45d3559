/*
 * Converts library items and scan results to JSON, and reads items back. Output has two routes:
 * write() builds a Value tree, while write_text() appends straight to a string and so avoids
 * building the tree for large results. For the types that have both, the routes give the same keys
 * in the same order, so a new field has to go into both, and for items into read() as well.
 */
#include "model/capability.hpp"

#include "base/path_compare.hpp"
#include "json/write.hpp"

namespace velmont_core {

// The path is repaired as well as reported, because the error itself is later written as JSON. It
// is meant for display: with its bad bytes replaced, it may no longer open the file.
ScanError ScanError::name_not_utf8(const std::filesystem::path& p) {
    return ScanError{std::filesystem::path(json::lossy_utf8(p.string())), "file name is not valid UTF-8"};
}

}  // namespace velmont_core

namespace velmont_core::json {

Status Codec<CapabilityItem>::read(const Value& v, CapabilityItem& out, const Ctx& ctx) {
    // The status is held back instead of returned at once, because the source path still has to be
    // normalised, and that is done only when the fields were read successfully.
    Status read = RecordReader(v, ctx, "struct CapabilityItem")
        .required("id", out.id)
        .required("kind", out.kind)
        .required("name", out.name)
        .required("sourcePath", out.source_path)
        .required("relativePath", out.relative_path)
        .required("sourceId", out.source_id)
        .required("sourceLabel", out.source_label)
        .required("source", out.source)
        .required("valid", out.valid)
        .required("validationErrors", out.validation_errors)
        .finish();
    // Taken in its plain spelling once, here: a folder sent as ".../hook/"
    // or ".../hook/." is the folder ".../hook" for every step after.
    if (read && !path_compare::is_normal(out.source_path))
        out.source_path = path_compare::normal_text(out.source_path);
    return read;
}

Value Codec<CapabilityItem>::write(const CapabilityItem& x) {
    // The 10 equals the number of fields pushed below; keep the two in step.
    Value o = Value::object(10);
    o.push("id", x.id);
    o.push("kind", to_value(x.kind));
    o.push("name", x.name);
    o.push("sourcePath", x.source_path);
    o.push("relativePath", x.relative_path);
    o.push("sourceId", x.source_id);
    o.push("sourceLabel", x.source_label);
    o.push("source", to_value(x.source));
    o.push("valid", x.valid);
    o.push("validationErrors", to_value(x.validation_errors));
    return o;
}

// On false, `out` already holds the part written before the failing field, so the caller must drop
// that text or cut it back.
bool Codec<CapabilityItem>::write_text(const CapabilityItem& x, std::string& out) {
    out += "{\"id\":";
    if (!append_string(out, x.id)) return false;
    out += ",\"kind\":";
    // The kind goes out as its wire name, a plain string, without a Value in between.
    if (!append_string(out, wire_name(x.kind))) return false;
    out += ",\"name\":";
    if (!append_string(out, x.name)) return false;
    out += ",\"sourcePath\":";
    // native() hands over the path's own string on POSIX, so no copy is made as string() would.
    if (!append_string(out, x.source_path.native())) return false;
    out += ",\"relativePath\":";
    if (!append_string(out, x.relative_path.native())) return false;
    out += ",\"sourceId\":";
    if (!append_string(out, x.source_id)) return false;
    out += ",\"sourceLabel\":";
    if (!append_string(out, x.source_label)) return false;
    out += ",\"source\":";
    if (!append_text(out, x.source)) return false;
    // Key and value are appended together, as neither literal needs escaping.
    out += x.valid ? ",\"valid\":true" : ",\"valid\":false";
    out += ",\"validationErrors\":";
    if (!append_text(out, x.validation_errors)) return false;
    out.push_back('}');
    return true;
}

Value Codec<ScanError>::write(const ScanError& x) {
    Value o = Value::object();
    o.push("path", x.path);
    o.push("message", x.message);
    return o;
}

Value Codec<LibraryLockedSkill>::write(const LibraryLockedSkill& x) {
    Value o = Value::object();
    o.push("itemId", x.item_id);
    o.push("name", x.name);
    o.push("source", x.source);
    o.push("sourceType", x.source_type);
    o.push("sourceId", x.source_id);
    o.push("destSubpath", x.dest_subpath);
    return o;
}

Value Codec<ScanResult>::write(const ScanResult& x) {
    Value o = Value::object();
    o.push("items", to_value(x.items));
    o.push("errors", to_value(x.errors));
    o.push("lockedSkills", to_value(x.locked_skills));
    return o;
}

// Appends to what `out` already holds. For 1,000 items it reserves 320,064 bytes beyond the
// current size; longer items still fit, at the cost of another reallocation.
bool Codec<ScanResult>::write_text(const ScanResult& x, std::string& out) {
    // About what an item takes, so that a large library is not copied as it grows.
    out.reserve(out.size() + 320 * x.items.size() + 64);
    out += "{\"items\":";
    // The arrays go through append_text() in turn, and the first failure ends the whole text,
    // leaving the object unclosed.
    if (!append_text(out, x.items)) return false;
    out += ",\"errors\":";
    if (!append_text(out, x.errors)) return false;
    out += ",\"lockedSkills\":";
    if (!append_text(out, x.locked_skills)) return false;
    out.push_back('}');
    return true;
}

}  // namespace velmont_core::json
