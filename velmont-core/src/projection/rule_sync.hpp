#pragma once
// The library's rules as one managed block of Markdown inside a tool's
// instruction file. The file itself is the record: the block is found by
// its two marker lines, and everything outside them belongs to the user.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/file_io.hpp"
#include "model/capability.hpp"
#include "model/ids.hpp"
#include "model/plan.hpp"

namespace velmont_core::rule_sync {

namespace fs = std::filesystem;

inline constexpr std::string_view start_marker = "<!-- velmont-deck:start -->";
inline constexpr std::string_view end_marker = "<!-- velmont-deck:end -->";

// What the markers of a file say.
struct BlockRead {
    enum class Kind { None, Malformed, Found };
    Kind kind = Kind::None;
    // For Found: the text strictly between the two markers.
    std::string_view inner;
};
BlockRead read_block(std::string_view text);

// Whether the block lists the rule: a heading line "### {relative path}"
// (surrounding white space allowed) followed by a blank line and a
// "Source: `{source path}`" line naming the rule's own source, which is how
// the builder writes it. Listings count only where the builder starts a
// section: the body of a section that stands as its rule's file would make
// it is passed over, so a rule's body that holds the three lines of another
// rule lists nothing.
bool block_lists_rule(std::string_view block, const fs::path& relative_path, const fs::path& source_path);

// One rule as the block lists it: the texts of its heading and Source line.
struct ListedRule {
    std::string relative;
    std::string source;
};
// Every rule the block lists, in block order, for callers that ask about
// many rules of one file. Reads the listed rules' files (through the read
// cache) to find where their sections end.
std::vector<ListedRule> listed_rules(std::string_view block);
// The text a rule's relative path has in its heading.
std::string heading_text(const fs::path& relative_path);
// Whether a listed Source text names this source path.
bool names_source(std::string_view listed_source, const fs::path& source_path);

// The rule text without its front matter, trimmed.
std::string strip_frontmatter(std::string_view text);

struct BuiltBlock {
    std::string text;
    // Rules left out because their section would hold a marker and break
    // the block; the caller reports them.
    std::vector<const CapabilityItem*> refused;
    // Whether any rule made it into the block.
    bool lists_any = false;
};
BuiltBlock build_block(const std::vector<CapabilityItem>& rules);
// The same for rules that stay where the caller keeps them, in this order.
BuiltBlock build_block_of_refs(const std::vector<const CapabilityItem*>& rules);
std::string build_managed_block(const std::vector<CapabilityItem>& rules);

struct Synced {
    HookSyncOutcome outcome = HookSyncOutcome::NoOp;
    // One entry per rule that was left out (code "rule_sync_marker_in_rule").
    std::vector<RuleSyncError> refused;
};

// A sync that stopped, with the rules it had already left out: those are
// reported all the same.
struct RuleSyncFailure : RuleSyncError {
    std::vector<RuleSyncError> refused;
};

// Writes, replaces or removes the block in the file at `instructions`. The
// block goes below the user's text, which is never trimmed, after a blank
// line, so that when the last rule goes the user's bytes come back: only
// that blank line, while it still stands right before the block, goes with
// it, so a line the user typed there, or the line above once they took the
// blank line out, keeps its line end (a last line that had none gets one).
// Only a file as the program creates it (the block alone) is deleted then. An instruction file
// that is a link is edited where it points and stays a link, also when the
// last rule goes.
std::expected<Synced, RuleSyncFailure> sync_markdown_rules(const fs::path& instructions,
                                                          const std::vector<CapabilityItem>& rules);
// The same for rules that stay where the caller keeps them.
std::expected<Synced, RuleSyncFailure> sync_markdown_rule_refs(const fs::path& instructions,
                                                              const std::vector<const CapabilityItem*>& rules);

// Through the atomic writer's temporary and a rename; bytes equal to the
// file's own leave it untouched; a direct write only when the
// temporary cannot be created at all.
CoreResult<file_io::WriteOutcome> atomic_write(const fs::path& path, std::string_view text);

}  // namespace velmont_core::rule_sync
