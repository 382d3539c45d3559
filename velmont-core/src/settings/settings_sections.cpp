/*
 * Converts the settings document's sub-records to and from JSON and derives two values: a source's
 * portable reference and the usage collector's token. Each `read` hands its keys to a
 * `RecordReader`, which fills `out`, and takes the status from `finish`. The matching `write`
 * pushes the same keys, so a key renamed in one must be renamed in the other or saved values no
 * longer read back.
 */
#include "settings/settings_sections.hpp"

#include "base/paths.hpp"
#include "base/uuid.hpp"
#include "json/write.hpp"

namespace velmont_core::settings {

SourceRef SourceConfig::portable_ref() const {
    // The last name, looking past trailing separators and "." components;
    // a path that ends at the root or in ".." has none.
    fs::path last;
    // Iterating "/a/skills/" yields "/", "a", "skills" and a final empty part for the trailing
    // separator. Skipping that part leaves "skills" as the last name.
    for (const fs::path& part : path) {
        if (part.empty() || part == ".") continue;
        last = part;
    }
    std::string folder;
    // For "/" the last part equals its own root path, so the folder stays empty; an ordinary name
    // has an empty root path and passes.
    if (!last.empty() && last != ".." && last != last.root_path()) folder = json::lossy_utf8(last.string());
    return SourceRef{paths::tildify(path), std::move(folder)};
}

// Also initialises `capture_tools`, so a change here changes what a document without that key
// reads as.
std::vector<ToolId> default_usage_capture_tools() {
    return {ToolId::Codex, ToolId::Claude, ToolId::Cursor, ToolId::Kiro, ToolId::Grok};
}

bool UsageTracingConfig::ensure_token() {
    // An existing token is kept even while tracing is off, so switching tracing off and on again
    // does not replace it.
    if (!enabled || !collector_token.empty()) return false;
    collector_token = "trace-" + uuid::new_v4();
    return true;
}

}  // namespace velmont_core::settings

namespace velmont_core::json {

using namespace settings;

// Only `id` may be missing, since resolution derives it from the label anyway.
Status Codec<SourceConfig>::read(const Value& v, SourceConfig& out, const Ctx& ctx) {
    return RecordReader(v, ctx, "struct SourceConfig")
        .defaulted("id", out.id)
        .required("label", out.label)
        .required("path", out.path)
        .finish();
}

Value Codec<SourceConfig>::write(const SourceConfig& s) {
    Value o = Value::object();
    o.push("id", s.id);
    o.push("label", s.label);
    o.push("path", s.path);
    return o;
}

// `kind` is required here although the struct has a default: that default serves records made in
// code, not documents lacking the key.
Status Codec<EditorPref>::read(const Value& v, EditorPref& out, const Ctx& ctx) {
    return RecordReader(v, ctx, "struct EditorPref")
        .required("kind", out.kind)
        .optional("customApp", out.custom_app)
        .finish();
}

Value Codec<EditorPref>::write(const EditorPref& e) {
    Value o = Value::object();
    o.push("kind", e.kind);
    o.push("customApp", to_value(e.custom_app));
    return o;
}

Status Codec<SkillsConfig>::read(const Value& v, SkillsConfig& out, const Ctx& ctx) {
    return RecordReader(v, ctx, "struct SkillsConfig")
        .defaulted("enabled", out.enabled)
        .optional("favoritesPath", out.favorites_path)
        .finish();
}

Value Codec<SkillsConfig>::write(const SkillsConfig& s) {
    Value o = Value::object();
    o.push("enabled", s.enabled);
    o.push("favoritesPath", to_value(s.favorites_path));
    return o;
}

Status Codec<TelemetryConfig>::read(const Value& v, TelemetryConfig& out, const Ctx& ctx) {
    return RecordReader(v, ctx, "struct TelemetryConfig").defaulted("enabled", out.enabled).finish();
}

Value Codec<TelemetryConfig>::write(const TelemetryConfig& t) {
    Value o = Value::object();
    o.push("enabled", t.enabled);
    return o;
}

// No key is required, so an empty object reads as tracing on, the five default tools, 90 days,
// port 17321 and no token; `ensure_token` can then make one.
Status Codec<UsageTracingConfig>::read(const Value& v, UsageTracingConfig& out, const Ctx& ctx) {
    return RecordReader(v, ctx, "struct UsageTracingConfig")
        .defaulted("enabled", out.enabled)
        .defaulted("captureTools", out.capture_tools)
        .defaulted("retentionDays", out.retention_days)
        .defaulted("collectorPort", out.collector_port)
        .defaulted("collectorToken", out.collector_token)
        .finish();
}

Value Codec<UsageTracingConfig>::write(const UsageTracingConfig& u) {
    Value o = Value::object();
    o.push("enabled", u.enabled);
    o.push("captureTools", to_value(u.capture_tools));
    o.push("retentionDays", to_value(u.retention_days));
    o.push("collectorPort", to_value(u.collector_port));
    o.push("collectorToken", u.collector_token);
    return o;
}

// `x` and `y` are optional independently of each other, so a stored size without a position is
// accepted.
Status Codec<MainWindowState>::read(const Value& v, MainWindowState& out, const Ctx& ctx) {
    return RecordReader(v, ctx, "struct MainWindowState")
        .required("width", out.width)
        .required("height", out.height)
        .optional("x", out.x)
        .optional("y", out.y)
        .finish();
}

Value Codec<MainWindowState>::write(const MainWindowState& w) {
    Value o = Value::object();
    o.push("width", to_value(w.width));
    o.push("height", to_value(w.height));
    o.push("x", to_value(w.x));
    o.push("y", to_value(w.y));
    return o;
}

}  // namespace velmont_core::json
