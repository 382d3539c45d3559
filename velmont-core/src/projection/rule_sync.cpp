#include "projection/rule_sync.hpp"

#include <memory>
#include <mutex>
#include <unordered_map>

#include "base/file_io.hpp"
#include "base/path_compare.hpp"
#include "base/paths.hpp"
#include "base/read_cache.hpp"
#include "base/text_trim.hpp"
#include "json/write.hpp"

namespace velmont_core::rule_sync {

namespace {

using text_trim::trim;
using text_trim::trim_end;

constexpr std::string_view heading = "## Velmont Deck Managed Rules";
constexpr std::string_view notice =
    "This section is managed by Velmont Deck. Edit rule selections in the Capability Manager instead of editing "
    "these blocks by hand.";

std::size_t count_of(std::string_view text, std::string_view needle) {
    std::size_t n = 0;
    for (std::size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + needle.size()))
        ++n;
    return n;
}

// The next line of `s` from `pos` (LF split, CR before LF dropped); `pos`
// moves past it. False when nothing is left.
bool next_line(std::string_view s, std::size_t& pos, std::string_view& line) {
    if (pos >= s.size()) return false;
    std::size_t lf = s.find('\n', pos);
    if (lf == std::string_view::npos) {
        line = s.substr(pos);
        pos = s.size();
    } else {
        line = s.substr(pos, lf - pos);
        pos = lf + 1;
    }
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return true;
}

std::string path_text(const fs::path& p) { return json::lossy_utf8(p.generic_string()); }

RuleSyncError error_at(const fs::path& path, std::string code, std::string message) {
    return RuleSyncError{path, std::move(code), std::move(message)};
}

// The user's text once the block goes: the blank line the program writes
// before the block, while it still stands there, and the line end after the
// block are taken away, and what the user wrote after the block starts on a
// line of its own. A line end before the block that ends a line of the
// user's (one they typed on that blank line, or above it once they took the
// blank line out) is theirs and stays.
std::string without_block(std::string_view before, std::string_view after) {
    if (before == "\n" || before.ends_with("\n\n")) before.remove_suffix(1);
    if (after.starts_with('\n')) after.remove_prefix(1);
    std::string out(before);
    if (!out.empty() && !out.ends_with('\n') && !after.empty()) out.push_back('\n');
    out += after;
    return out;
}

}  // namespace

BlockRead read_block(std::string_view text) {
    std::size_t starts = count_of(text, start_marker);
    std::size_t ends = count_of(text, end_marker);
    if (starts == 0 && ends == 0) return {BlockRead::Kind::None, {}};
    if (starts != 1 || ends != 1) return {BlockRead::Kind::Malformed, {}};
    std::size_t s = text.find(start_marker);
    std::size_t e = text.find(end_marker);
    std::size_t inner_start = s + start_marker.size();
    if (e < inner_start) return {BlockRead::Kind::Malformed, {}};
    return {BlockRead::Kind::Found, text.substr(inner_start, e - inner_start)};
}

std::string heading_text(const fs::path& relative_path) { return path_text(relative_path); }

bool names_source(std::string_view listed_source, const fs::path& source_path) {
    return path_compare::same_path(paths::expand_tilde(listed_source), source_path);
}

bool block_lists_rule(std::string_view block, const fs::path& relative_path, const fs::path& source_path) {
    std::string wanted = heading_text(relative_path);
    for (const ListedRule& listed : listed_rules(block))
        if (listed.relative == wanted && names_source(listed.source, source_path)) return true;
    return false;
}

std::string strip_frontmatter(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        char c = text[i];
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            ++i;
        } else if (text.substr(i).starts_with("\xEF\xBB\xBF")) {
            i += 3;
        } else {
            break;
        }
    }
    std::string_view rest = text.substr(i);
    auto whole = [text] { return std::string(trim_end(text)); };
    if (rest.empty()) return whole();
    std::size_t pos = 0;
    std::string_view line;
    next_line(rest, pos, line);
    if (trim(line) != "---") return whole();
    bool closed = false;
    while (next_line(rest, pos, line)) {
        if (trim(line) == "---") {
            closed = true;
            break;
        }
    }
    if (!closed) return whole();
    // The body's lines are joined as they were split, so without a CR to
    // drop it is the rest of the text as it stands.
    if (std::string_view after = rest.substr(pos); after.find('\r') == std::string_view::npos)
        return std::string(trim(after));
    std::string body;
    while (next_line(rest, pos, line)) {
        body += line;
        body.push_back('\n');
    }
    return std::string(trim(body));
}

namespace {

std::vector<const CapabilityItem*> pointers_to(const std::vector<CapabilityItem>& rules) {
    std::vector<const CapabilityItem*> out;
    out.reserve(rules.size());
    for (const CapabilityItem& rule : rules) out.push_back(&rule);
    return out;
}

}  // namespace

BuiltBlock build_block(const std::vector<CapabilityItem>& rules) { return build_block_of_refs(pointers_to(rules)); }

namespace {

// A rule's section of the block, with what it was made from: its heading,
// the home folder and the very bytes the read cache handed out (kept alive
// here, so an equal pointer is the same unchanged file).
struct Section {
    std::string heading;
    std::string home;
    std::shared_ptr<const std::string> bytes;
    std::string text;
    bool holds_marker = false;
};

// Every tool's block lists the same rules: each section is made once while
// its file, heading and home stay the same.
class Sections {
public:
    std::shared_ptr<const Section> find(const std::string& source) {
        std::lock_guard lock(mu_);
        auto it = kept_.find(source);
        return it == kept_.end() ? nullptr : it->second;
    }
    void keep(const std::string& source, std::shared_ptr<const Section> section) {
        std::lock_guard lock(mu_);
        if (kept_.size() >= max_sections) kept_.clear();
        kept_.insert_or_assign(source, std::move(section));
    }

private:
    static constexpr std::size_t max_sections = 4096;
    std::mutex mu_;
    std::unordered_map<std::string, std::shared_ptr<const Section>> kept_;
};

Sections& sections() {
    static Sections s;
    return s;
}

// The section of the rule at `source` under `heading`, as the block builder
// writes it from the file as it is now.
std::shared_ptr<const Section> section_of(std::string_view heading, const fs::path& source, const fs::path& home) {
    auto bytes = read_cache::read_shared(source);
    if (bytes) {
        auto kept = sections().find(source.native());
        if (kept && kept->bytes == *bytes && kept->heading == heading && kept->home == home.native()) return kept;
    }
    auto made = std::make_shared<Section>();
    made->text = "### " + std::string(heading) + "\n\nSource: `" + paths::tildify(source, home) + "`\n\n";
    // An unreadable rule (or one that is not UTF-8) still gets its heading
    // and Source line.
    if (bytes && json::is_valid_utf8(**bytes)) {
        std::string body = strip_frontmatter(**bytes);
        if (!body.empty()) made->text += body + "\n\n";
    }
    made->holds_marker =
        made->text.find(start_marker) != std::string::npos || made->text.find(end_marker) != std::string::npos;
    made->heading = heading;
    made->home = home.native();
    if (bytes) {
        made->bytes = std::move(*bytes);
        sections().keep(source.native(), made);
    }
    return made;
}

std::shared_ptr<const Section> section_of(const CapabilityItem& rule, const fs::path& home) {
    return section_of(path_text(rule.relative_path), rule.source_path, home);
}

}  // namespace

std::vector<ListedRule> listed_rules(std::string_view block) {
    // A listing is a heading, an empty line and a Source line. A rule's
    // body may hold those three lines too, so a section that stands as the
    // builder made it from its rule's file, as the file is now or was when
    // last made, is passed over whole: the builder wrote just that much. One
    // that does not (its file was edited since) is read on line by line; in
    // its body, the three lines of a rule that the edited file still holds
    // are taken as its text unless they start a section that stands.
    std::vector<ListedRule> out;
    const fs::path home = paths::home_dir();
    std::shared_ptr<const Section> edited;
    std::size_t pos = 0;
    std::size_t starts[3] = {0, 0, 0};  // where the last three lines began
    std::string_view line, prev1, prev2;
    int seen = 0;
    for (std::size_t at = pos; next_line(block, pos, line); at = pos) {
        starts[0] = starts[1];
        starts[1] = starts[2];
        starts[2] = at;
        if (seen >= 2 && trim(prev1).empty()) {
            std::string_view head = trim(prev2);
            std::string_view src = trim(line);
            if (head.starts_with("### ") && src.size() > 10 && src.starts_with("Source: `") && src.ends_with("`")) {
                ListedRule listed{std::string(head.substr(4)), std::string(src.substr(9, src.size() - 10))};
                const fs::path source = paths::expand_tilde(listed.source, home);
                const std::string_view rest = block.substr(starts[0]);
                auto stands = [&](const std::shared_ptr<const Section>& made) {
                    return made && made->heading == listed.relative && made->home == home.native() &&
                           rest.starts_with(made->text);
                };
                // The section last made needs no look at the file.
                std::shared_ptr<const Section> section = sections().find(source.native());
                if (!stands(section)) section = section_of(listed.relative, source, home);
                if (stands(section)) {
                    out.push_back(std::move(listed));
                    edited.reset();
                    pos = starts[0] + section->text.size();
                    seen = 0;
                    continue;
                }
                const std::string lines = "### " + listed.relative + "\n\nSource: `" + listed.source + "`";
                if (!edited || edited->text.find(lines) == std::string::npos) {
                    out.push_back(std::move(listed));
                    edited = std::move(section);
                }
            }
        }
        prev2 = prev1;
        prev1 = line;
        ++seen;
    }
    return out;
}

BuiltBlock build_block_of_refs(const std::vector<const CapabilityItem*>& rules) {
    BuiltBlock out;
    out.text = std::string(start_marker) + "\n" + std::string(heading) + "\n\n" + std::string(notice) + "\n\n";
    const fs::path home = paths::home_dir();
    for (const CapabilityItem* item : rules) {
        auto section = section_of(*item, home);
        if (section->holds_marker) {
            out.refused.push_back(item);
            continue;
        }
        out.text += section->text;
        out.lists_any = true;
    }
    out.text += end_marker;
    return out;
}

std::string build_managed_block(const std::vector<CapabilityItem>& rules) { return build_block(rules).text; }

CoreResult<file_io::WriteOutcome> atomic_write(const fs::path& path, std::string_view text) {
    fs::path parent = path.parent_path();
    if (!parent.empty()) {
        std::error_code ec;
        fs::create_directories(parent, ec);
        if (ec) return std::unexpected(CoreError::io(ec));
    }
    file_io::WriteOptions opts;
    opts.skip_if_unchanged = true;
    opts.direct_write_fallback = true;
    return file_io::write_atomic(path, text, opts);
}

std::expected<Synced, RuleSyncFailure> sync_markdown_rules(const fs::path& instructions,
                                                          const std::vector<CapabilityItem>& rules) {
    return sync_markdown_rule_refs(instructions, pointers_to(rules));
}

std::expected<Synced, RuleSyncFailure> sync_markdown_rule_refs(const fs::path& instructions,
                                                              const std::vector<const CapabilityItem*>& rules) {
    std::error_code ec;
    if (fs::is_directory(instructions, ec))
        return std::unexpected(RuleSyncFailure{{error_at(instructions, "conflict_real_file_at_target",
                                                         "A directory occupies the instruction-file path")},
                                               {}});

    BuiltBlock built = build_block_of_refs(rules);
    Synced synced;
    for (const CapabilityItem* rule : built.refused)
        synced.refused.push_back(error_at(instructions, "rule_sync_marker_in_rule",
                                          "Rule " + path_text(rule->relative_path) +
                                              " contains a managed-block marker and was left out of the block"));
    const bool have_rules = built.lists_any;
    std::string block = std::move(built.text);

    // A failure still reports the rules that were left out.
    auto fail = [&](std::string code, std::string message) {
        return std::unexpected(
            RuleSyncFailure{{error_at(instructions, std::move(code), std::move(message))}, std::move(synced.refused)});
    };
    auto fail_internal = [&](const CoreError& e) { return fail("internal", e.message()); };
    auto write = [&](const fs::path& file, std::string_view text) -> std::expected<Synced, RuleSyncFailure> {
        auto w = atomic_write(file, text);
        if (!w) return fail_internal(w.error());
        // A block that is already there as it would be written leaves the file alone.
        if (*w == file_io::WriteOutcome::Written) synced.outcome = HookSyncOutcome::Wrote;
        return std::move(synced);
    };

    // An instruction file that is a link (a dotfile kept elsewhere) is read
    // and written where it leads (the writer follows it), so the user's
    // link stays a link.
    const bool linked = path_compare::type_at(instructions) == fs::file_type::symlink;

    auto meta = fs::status(instructions, ec);
    if (ec || meta.type() == fs::file_type::not_found) {
        if (!have_rules) return synced;
        return write(instructions, block + "\n");
    }

    auto text = file_io::read_text(instructions);
    if (!text) return fail("permission_denied", text.error().message());
    const std::string& t = *text;

    BlockRead found = read_block(t);
    if (found.kind == BlockRead::Kind::Malformed)
        return fail("rule_sync_malformed_markers", "Instruction file has malformed managed-block markers");

    // The block goes below the user's text with one line end of its own
    // before it and one after, and nothing of theirs trimmed: taking those
    // two away again gives the user's bytes back exactly.
    if (found.kind == BlockRead::Kind::None) {
        if (!have_rules) return synced;
        return write(instructions, t + "\n" + block + "\n");
    }

    std::size_t s = t.find(start_marker);
    std::size_t e = t.find(end_marker) + end_marker.size();
    std::string_view before = std::string_view(t).substr(0, s);
    std::string_view after = std::string_view(t).substr(e);
    if (have_rules) return write(instructions, std::string(before) + block + std::string(after));
    // Only a file that held nothing but the block and its line end, as the
    // program makes one, is the program's to delete; a file of the user's,
    // empty or only line ends, stays.
    if (before.empty() && (after.empty() || after == "\n")) {
        // What a link points to is the user's file: it is emptied, never
        // deleted, so the link does not dangle.
        if (linked) return write(instructions, "");
        fs::remove(instructions, ec);
        if (ec) return fail_internal(CoreError::io(ec));
        synced.outcome = HookSyncOutcome::Removed;
        return synced;
    }
    return write(instructions, without_block(before, after));
}

}  // namespace velmont_core::rule_sync
