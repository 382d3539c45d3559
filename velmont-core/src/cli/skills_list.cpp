/*
 * Builds the JSON list of skills for one harness. The document function runs its scans in turn and
 * hands items to push_skill, which resolves the SKILL.md, reads its head and takes the description
 * from the front matter. The rows and the set of canonical paths are shared by all the scans, so
 * scan order decides which scope and label a file found twice gets.
 */
#include "cli/skills_list.hpp"

#include <fcntl.h>
#include <unistd.h>

#include "base/fd_io.hpp"
#include "base/front_matter.hpp"
#include "base/text_trim.hpp"
#include "base/utf8.hpp"
#include "json/write.hpp"
#include "library/scanner.hpp"
#include "library/workspace_inventory.hpp"

namespace velmont_core::skills_list {

namespace {

// The first `n` characters of a text.
std::string first_chars(const std::string& s, std::size_t n) {
    // Steps by whole decoded characters, so the cut falls between them: 280 two-byte characters
    // keep 560 bytes.
    std::size_t i = 0;
    for (std::size_t count = 0; i < s.size() && count < n; ++count) i += utf8::decode(s, i).len;
    return s.substr(0, i);
}

// One read: a SKILL.md is read at most once per listing, and only its head.
std::optional<std::string> head_of(const fs::path& file) {
    // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer, and O_NOCTTY keeps a
    // terminal device from becoming the controlling one.
    fd_io::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (fd.get() < 0) return std::nullopt;
    std::string buf(description_read_bytes, '\0');
    ssize_t n;
    do n = ::read(fd.get(), buf.data(), buf.size());
    while (n < 0 && errno == EINTR);
    if (n < 0) return std::nullopt;
    buf.resize(static_cast<std::size_t>(n));
    // The read may stop in the middle of a character; the lossy conversion still leaves text that
    // JSON can carry.
    return json::lossy_utf8(buf);
}

// The harness's own label for its tool folders.
std::string tool_label(bundle::Harness h) {
    std::string name(wire_name(h));
    // Needs a name that starts with a lowercase ASCII letter: 'c' - 'a' + 'A' gives 'C'.
    name[0] = static_cast<char>(name[0] - 'a' + 'A');
    return name;
}

}  // namespace

std::optional<std::string> description_of(std::string_view text) {
    std::string_view rest;
    if (text.starts_with("---\n")) rest = text.substr(4);
    else if (text.starts_with("---\r\n")) rest = text.substr(5);
    else return std::nullopt;
    // With no closing fence, find gives npos and substr keeps the whole rest, so front matter cut
    // off by the read limit is still searched.
    for (std::string_view line : front_matter::lines(rest.substr(0, rest.find("\n---")))) {
        auto given = front_matter::value_of(line, "description");
        if (!given) continue;
        std::string value = text_trim::collapse(*given);
        // The length check keeps a lone quote character from counting as both ends of a pair.
        if (value.size() >= 2 && (value.front() == '\'' || value.front() == '"') && value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        std::string trimmed(text_trim::trim(value));
        // The first description line decides: a blank one ends the search with no description.
        if (trimmed.empty()) return std::nullopt;
        return first_chars(trimmed, max_description_chars);
    }
    return std::nullopt;
}

std::string project_label(const fs::path& folder) {
    // The last component that names something: a trailing "/" or "." names
    // the folder before it, while ".." or the root leaves no name at all.
    std::string last;
    for (const fs::path& part : folder.relative_path()) {
        if (part.empty() || part == ".") continue;
        // In "a/b/.." the ".." clears "b" and nothing brings "a" back, so the fallback is used;
        // "a/../b" gives "b".
        last = part == ".." ? std::string() : json::lossy_utf8(part.native());
    }
    return "Project · " + (last.empty() ? std::string("project") : last);
}

void push_skill(json::Array& rows, std::set<fs::path>& seen, const CapabilityItem& item, std::string_view scope,
                const std::string& source_label, const std::optional<std::string>& workspace) {
    if (rows.size() >= max_rows || item.kind != CapabilityKind::Skill) return;
    const fs::path file = item.source_path.filename() == "SKILL.md" ? item.source_path : item.source_path / "SKILL.md";
    std::error_code ec;
    const fs::path canonical = fs::canonical(file, ec);
    // The insert claims the path before the file is opened, so a later item whose links lead to
    // the same SKILL.md is dropped here without a read.
    if (ec || !seen.insert(canonical).second) return;
    std::string name = text_trim::collapse(item.name);
    if (name.empty()) return;
    std::optional<std::string> description;
    // A file that cannot be read still gets its row, with a null description.
    if (auto head = head_of(canonical)) description = description_of(*head);

    json::Value row = json::Value::object();
    row.push("description", json::to_value(description));
    row.push("name", std::move(name));
    row.push("path", json::lossy_utf8(canonical.native()));
    row.push("scope", std::string(scope));
    row.push("sourceLabel", source_label);
    row.push("workspace", json::to_value(workspace));
    rows.push_back(std::move(row));
}

json::Value document(const Settings& settings, bundle::Harness harness, const std::vector<fs::path>& workspaces) {
    json::Array rows;
    std::set<fs::path> seen;
    const ToolId tool = bundle::tool_of(harness);

    for (const fs::path& folder : workspaces) {
        const std::string label = project_label(folder);
        const std::optional<std::string> shown = json::lossy_utf8(folder.native());
        const ToolId tools[] = {tool};
        for (const CapabilityItem& item : workspace_inventory::scan_workspace(folder, tools).items)
            push_skill(rows, seen, item, "project", label, shown);
    }

    for (const CapabilityItem& item : scanner::scan_all(settings.resolve_sources()).items)
        push_skill(rows, seen, item, "deck", item.source_label, std::nullopt);

    const std::string own = "installed:" + std::string(wire_name(tool));
    const std::string shared = "installed:" + std::string(wire_name(ToolId::Openstandard));
    for (const CapabilityItem& item : workspace_inventory::scan_installed_tools(settings).items) {
        if (item.source_id == shared) {
            // Claude gets no rows from the shared folders, and items of other tools match neither
            // branch.
            if (harness != bundle::Harness::Claude) push_skill(rows, seen, item, "tool", ".agents", std::nullopt);
        } else if (item.source_id == own) {
            push_skill(rows, seen, item, "tool", tool_label(harness), std::nullopt);
        }
    }

    json::Value doc = json::Value::object();
    doc.push("schema", 1);
    doc.push("skills", json::Value(std::move(rows)));
    return doc;
}

}  // namespace velmont_core::skills_list
