/*
 * Turns one hook payload into usage rows, one per distinct skill or agent it mentions. `normalize`
 * settles the event name and the correlation id first, then gathers references from the tool
 * fields, the prompt text and the attachments, and lets the highest rank win where several share a
 * key. The surviving references are filled in from the same payload. The prompt counters and the
 * remembered posts are the state shared between calls, both under one mutex that is not recursive,
 * so `correlation_id`, which locks it, must be called with it released.
 */
#include "usage/usage_attribution.hpp"

#include <algorithm>
#include <limits>
#include <map>

#include "base/managed_copy.hpp"
#include "base/text_trim.hpp"
#include "base/utf8.hpp"
#include "base/uuid.hpp"

namespace velmont_core::usage_attribution {

namespace {

using usage_store::hash_usage_correlation;

// Puts a NUL between the parts, so that {"ab", "c"} and {"a", "bc"} give different text and hence
// different hashes. The flag, rather than a test for empty output, keeps the separator after an
// empty first part.
std::string joined(std::initializer_list<std::string_view> parts) {
    std::string out;
    bool first = true;
    for (std::string_view p : parts) {
        if (!first) out.push_back('\0');
        out.append(p);
        first = false;
    }
    return out;
}

// The comparison is exact, case included; a name outside the table passes through unchanged and so
// reaches the row as the tool spelt it.
std::string canonical_event_name(std::string_view name) {
    static constexpr std::pair<std::string_view, std::string_view> spellings[] = {
        {"preToolUse", "PreToolUse"},
        {"pre_tool_use", "PreToolUse"},
        {"postToolUse", "PostToolUse"},
        {"post_tool_use", "PostToolUse"},
        {"postToolUseFailure", "PostToolUseFailure"},
        {"post_tool_use_failure", "PostToolUseFailure"},
        {"userPromptSubmit", "UserPromptSubmit"},
        {"promptSubmit", "UserPromptSubmit"},
        {"beforeSubmitPrompt", "UserPromptSubmit"},
        {"user_prompt_submit", "UserPromptSubmit"},
    };
    for (const auto& [reported, canonical] : spellings)
        if (name == reported) return std::string(canonical);
    return std::string(name);
}

bool is_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// The last component, ignoring a trailing separator.
std::string last_component(const fs::path& p) {
    std::string last;
    for (const auto& part : p)
        if (!part.empty() && part != "/") last = part.string();
    return last;
}

// Gathers references in the order they are found, duplicates included. That order matters later:
// between equal ranks, the one found first is kept.
struct References {
    std::vector<SkillReference> list;

    // Slashes go before dollar signs, then everything up to the last remaining slash:
    // "/$tools/review" becomes "$tools/review", "tools/review" and at last "review". Text that is
    // not a valid reference name after that is dropped silently.
    void name(std::string_view text, std::string_view source, uint8_t rank, bool needs_match) {
        std::string_view n = text_trim::trim(text);
        while (n.starts_with('/')) n.remove_prefix(1);
        while (n.starts_with('$')) n.remove_prefix(1);
        if (auto slash = n.rfind('/'); slash != std::string_view::npos) n.remove_prefix(slash + 1);
        if (!is_reference_name(n)) return;
        list.push_back({std::string(n), std::nullopt, std::string(source), needs_match, rank});
    }

    // A skill is named after the folder that holds its SKILL.md, so "/w/skills/review/SKILL.md"
    // gives "review"; other paths are tried as agent files. References by path always leave the
    // decision to the catalog.
    void path(std::string_view text, std::string_view skill_source, std::string_view agent_source, uint8_t rank) {
        fs::path p{std::string(text)};
        if (last_component(p) == "SKILL.md") {
            std::string folder = last_component(p.parent_path());
            if (!is_reference_name(folder)) return;
            list.push_back({std::move(folder), p, std::string(skill_source), true, rank});
            return;
        }
        if (auto agent = agent_name_from_path(p))
            list.push_back({std::move(*agent), p, std::string(agent_source), true, rank});
    }
};

// The words of a text between white space (Unicode's White_Space).
std::vector<std::string_view> words_of(std::string_view text) {
    // The views point into `text`, which must outlive them. No word is ever empty, which lets
    // `prompt_references` call front() and substr(1) unchecked.
    std::vector<std::string_view> words;
    std::size_t start = std::string_view::npos;
    for (std::size_t i = 0; i < text.size();) {
        const utf8::Decoded d = utf8::decode(text, i);
        // Bytes that do not decode count as part of a word, so broken UTF-8 neither splits a word
        // nor stops the scan.
        const bool space = d.ok && text_trim::is_white_space(d.cp);
        if (space && start != std::string_view::npos) {
            words.push_back(text.substr(start, i - start));
            start = std::string_view::npos;
        } else if (!space && start == std::string_view::npos) {
            start = i;
        }
        i += d.len;
    }
    if (start != std::string_view::npos) words.push_back(text.substr(start));
    return words;
}

bool is_stop_word(std::string_view w) {
    static constexpr std::string_view stop[] = {"a",  "or", "an", "to",  "of",  "in",   "on",  "as",
                                                "at", "by", "and", "the", "for", "with", "from"};
    return std::find(std::begin(stop), std::end(stop), w) != std::end(stop);
}

// "$name", "/name" (also "/group:name") and "@name" words, and the links
// whose caption begins with "$".
void prompt_references(std::string_view text, References& refs) {
    // For "[$review](/w/skills/review/SKILL.md)" the target between "](" and ")" is taken as a
    // path; the caption serves only to find the link. The word scan below passes such a link over,
    // since its word begins with "[".
    for (std::size_t at = 0;;) {
        std::size_t open = text.find("[$", at);
        if (open == std::string_view::npos) break;
        std::size_t middle = text.find("](", open + 2);
        if (middle == std::string_view::npos) break;
        std::size_t close = text.find(')', middle + 2);
        if (close == std::string_view::npos) break;
        refs.path(text.substr(middle + 2, close - middle - 2), "skill_link", "agent_link", 70);
        at = close + 1;
    }

    const std::vector<std::string_view> words = words_of(text);
    for (std::size_t i = 0; i < words.size(); ++i) {
        std::string_view word = words[i];
        std::string_view rest = word.substr(1);
        const char lead = word.front();
        if (lead == '@') {
            // "@agent-reviewer" names "reviewer", while "@reviewer" is taken as it stands. A bare
            // "@agent-" leaves nothing and yields no reference.
            if (word.size() >= 7 && word.substr(1, 6) == "agent-") rest = word.substr(7);
            if (auto cleaned = clean_token(rest)) refs.name(*cleaned, "agent_mention", 60, true);
            continue;
        }
        if (lead != '$' && lead != '/') continue;
        const bool dollar = lead == '$';
        if (!dollar) {
            std::size_t colon = rest.find(':');
            // The group is dropped only when it is made of name characters and text stands on both
            // sides of the colon: "/team:review" becomes "review", while "/a/b:c" keeps its colon
            // and is later refused as a name.
            if (colon != std::string_view::npos && colon != 0 && colon + 1 != rest.size() &&
                std::all_of(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(colon), is_name_char))
                rest.remove_prefix(colon + 1);
        }
        auto cleaned = clean_token(rest);
        if (!cleaned) continue;
        const char* source = dollar ? "dollar_reference" : "slash_reference";
        const uint8_t rank = dollar ? 50 : 60;
        // A "$" mention is marked as needing no catalog match but ranks lower, at 50; a "/"
        // mention ranks 60 and needs the match, as an ordinary path in a prompt also begins with a
        // slash.
        refs.name(*cleaned, source, rank, !dollar);
        // A name of two words may be typed with a space, so "/code review" yields both "code" and
        // "code-review". A name that already holds "-" or "_" is taken as complete.
        if (cleaned->find_first_of("-_") != std::string::npos || i + 1 == words.size()) continue;
        std::string_view next = words[i + 1];
        if (next.front() == '$' || next.front() == '/' || next.front() == '@') continue;
        auto following = clean_token(next);
        // Stop words keep ordinary prose from being joined on: "/plan the work" gives "plan" but
        // not "plan-the". The list is lower case and compared exactly.
        if (!following || is_stop_word(*following)) continue;
        refs.name(*cleaned + "-" + *following, source, rank, !dollar);
    }
}

std::optional<int64_t> non_negative_integer(const json::Value* v) {
    if (!v || !v->is_number()) return std::nullopt;
    const json::Number& n = v->as_number();
    // Numbers tagged other than unsigned, and those above the int64_t maximum, give none, so the
    // cast below cannot overflow.
    if (n.tag != json::Number::Tag::U64 || n.u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        return std::nullopt;
    return static_cast<int64_t>(n.u);
}

// All five members are present in every row, null where the payload has no usable text, and pushed
// in alphabetical order.
json::Value metadata_of(const json::Value& payload) {
    auto text = [](std::optional<std::string> s) { return s ? json::Value(std::move(*s)) : json::Value(); };
    json::Value m = json::Value::object();
    m.push("branch", text(string_at(payload, {"branch"})));
    m.push("invocationType", text(string_at(payload, {"invocation_type", "invocationType"})));
    m.push("machine", text(string_at(payload, {"machine"})));
    m.push("model", text(string_at(payload, {"model"})));
    m.push("source", text(string_at(payload, {"source"})));
    return m;
}

std::vector<fs::path> workspace_roots_of(const json::Value& payload) {
    std::vector<fs::path> roots;
    const json::Value* listed = payload.is_object() ? payload.find("workspace_roots") : nullptr;
    // The camelCase key is tried only when the snake_case one is absent. A list that is no array
    // or holds no strings falls back to the single-folder keys below.
    if (!listed && payload.is_object()) listed = payload.find("workspaceRoots");
    if (listed && listed->is_array())
        for (const json::Value& r : listed->as_array())
            if (r.is_string()) roots.emplace_back(r.as_string());
    if (roots.empty())
        if (auto one = string_at(payload, {"cwd", "workspace", "workspace_path", "workspacePath"})) roots.emplace_back(*one);
    return roots;
}

}  // namespace

bool is_accepted_tool(std::string_view tool) {
    return std::find(accepted_tools.begin(), accepted_tools.end(), tool) != accepted_tools.end();
}

bool is_reference_name(std::string_view name) {
    return !name.empty() && name.size() <= 128 && std::all_of(name.begin(), name.end(), is_name_char);
}

// A blank or non-string entry does not end the search: with {"turn_id": " ", "turnId": "t1"} the
// second key still gives "t1".
std::optional<std::string> string_at(const json::Value& v, std::initializer_list<std::string_view> keys) {
    if (!v.is_object()) return std::nullopt;
    for (std::string_view key : keys) {
        const json::Value* entry = v.find(key);
        if (!entry || !entry->is_string()) continue;
        std::string_view t = text_trim::trim(entry->as_string());
        if (!t.empty()) return std::string(t);
    }
    return std::nullopt;
}

std::optional<std::string> nested_string_at(const json::Value& v, std::initializer_list<std::string_view> keys) {
    if (!v.is_object()) return std::nullopt;
    for (std::string_view container : {"tool_input", "toolInput", "input"}) {
        const json::Value* inner = v.find(container);
        if (!inner) continue;
        // A container that lacks the keys, or is not an object, passes the search on to the next
        // one.
        if (auto found = string_at(*inner, keys)) return found;
    }
    return std::nullopt;
}

std::optional<std::string> clean_token(std::string_view word) {
    auto kept = [](char c) { return is_name_char(c) || c == '/'; };
    while (!word.empty() && !kept(word.back())) word.remove_suffix(1);
    // The test for "." comes after the trimming, so "review." at the end of a sentence gives
    // "review", while "main.cpp" gives nothing. Leading punctuation is left in place for
    // `is_reference_name` to refuse.
    if (word.empty() || word.find('.') != std::string_view::npos) return std::nullopt;
    if (auto slash = word.rfind('/'); slash != std::string_view::npos) word.remove_prefix(slash + 1);
    return std::string(word);
}

std::optional<std::string> agent_name_from_path(const fs::path& path) {
    std::string file = last_component(path);
    if (!file.ends_with(".md") || file == "SKILL.md") return std::nullopt;
    bool under_agents = false;
    // Any component may be the "agents" folder, so "/w/agents/team/security.md" gives "security"
    // as well as a file directly inside it.
    for (const auto& part : path) under_agents = under_agents || part == "agents";
    if (!under_agents) return std::nullopt;
    while (file.ends_with(".md")) file.resize(file.size() - 3);
    if (!is_reference_name(file)) return std::nullopt;
    return file;
}

AttributionState::AttributionState() : process_value_(uuid::new_v4()) {}

// Tries the most exact id first: the tool's own turn id, then a prompt count per session, then an
// id or time of the single event. Only the counted form includes the process value; a turn id
// hashes alike across restarts.
std::string AttributionState::correlation_id(const json::Value& payload, std::string_view tool,
                                             std::string_view event_name, const std::string& now) {
    std::optional<std::string> turn;
    if (tool == "codex" || tool == "kiro") turn = string_at(payload, {"turn_id", "turnId"});
    else if (tool == "claude" || tool == "grok") turn = string_at(payload, {"prompt_id", "promptId"});
    else if (tool == "cursor") turn = string_at(payload, {"generation_id", "generationId"});
    if (turn) return hash_usage_correlation(joined({tool, *turn}));

    if (tool == "kiro" || tool == "claude") {
        if (auto session = string_at(payload, {"session_id", "sessionId"})) {
            const std::string session_hash = hash_usage_correlation(*session);
            std::lock_guard lock(mu_);
            uint64_t& counter = prompt_counters_[joined({tool, session_hash})];
            // Only a prompt advances the count. In a new session the first prompt makes it 1, the
            // tool uses after it read 1 and share its id, and the next prompt makes it 2. Events
            // must therefore be normalised in the order they happened. At the maximum the count
            // stays put instead of wrapping to ids already used.
            if (event_name == "UserPromptSubmit" && counter != std::numeric_limits<uint64_t>::max()) ++counter;
            return hash_usage_correlation(joined({tool, session_hash, std::to_string(counter), process_value_}));
        }
    }

    // Without a turn or session, events are grouped only if they carry the same id or, failing
    // that, the same time stamp.
    auto id = string_at(payload, {"event_id", "eventId", "call_id", "tool_call_id"});
    if (!id) id = string_at(payload, {"timestamp"});
    return hash_usage_correlation(joined({tool, id.value_or(now)}));
}

NormalizedBatch AttributionState::normalize(const json::Value& payload, std::string_view tool,
                                            const std::optional<std::string>& received_at,
                                            const std::optional<post_receipts::PostIdentity>& post) {
    const std::string now = received_at.value_or(managed_copy::now_iso8601());
    const std::string event_name = canonical_event_name(
        string_at(payload, {"hook_event_name", "hookEventName", "event_type", "eventType"}).value_or("unknown"));
    std::optional<std::string> correlation;
    // Looked up before `correlation_id` runs, because a replayed prompt would otherwise advance
    // the session's count a second time and split the turn.
    if (post) {
        std::lock_guard lock(mu_);
        if (auto seen = post_correlations_.find(post->key); seen != post_correlations_.end()) correlation = seen->second;
    }
    if (!correlation) {
        correlation = correlation_id(payload, tool, event_name, now);
        if (post) {
            std::lock_guard lock(mu_);
            // The key is queued only when the map took it, so map and queue hold the same keys and
            // each eviction below removes exactly one entry from both.
            if (post_correlations_.emplace(post->key, *correlation).second) posts_in_order_.push_back(post->key);
            if (posts_in_order_.size() > posts_remembered) {
                post_correlations_.erase(posts_in_order_.front());
                posts_in_order_.pop_front();
            }
        }
    }
    const std::optional<std::string> tool_name = string_at(payload, {"tool_name", "toolName", "tool"});

    References refs;
    // The sources from here on run from direct statements of use, ranked 90 to 100, down to
    // mentions in prompt text at 50 to 70.
    if (tool_name == "Skill")
        if (auto n = nested_string_at(payload, {"skill_name", "skillName", "skill", "name"}))
            refs.name(*n, "skill_tool", 100, false);
    if (auto n = string_at(payload, {"skill_name", "skillName"})) refs.name(*n, "explicit_field", 100, false);
    if (tool == "claude" && event_name == "UserPromptExpansion" &&
        string_at(payload, {"expansion_type", "expansionType"}) == "slash_command")
        if (auto n = string_at(payload, {"command_name", "commandName"})) refs.name(*n, "prompt_expansion", 90, false);
    if (tool_name == "Read" || tool_name == "read_file")
        if (auto p = nested_string_at(payload, {"path", "file_path", "filePath", "target_file", "targetFile"}))
            refs.path(*p, "skill_read", "agent_read", 100);
    if (is_accepted_tool(tool) && event_name == "UserPromptSubmit" && payload.is_object()) {
        // Every one of these keys that holds text is scanned, not just the first; a mention
        // repeated between them collapses in `distinct`.
        for (std::string_view key : {"prompt", "user_prompt", "userPrompt", "message"})
            if (const json::Value* text = payload.find(key); text && text->is_string())
                prompt_references(text->as_string(), refs);
        if (const json::Value* attachments = payload.find("attachments"); attachments && attachments->is_array())
            for (const json::Value& a : attachments->as_array())
                if (auto p = string_at(a, {"file_path", "filePath", "path"}))
                    refs.path(*p, "skill_attachment", "agent_attachment", 70);
    }

    // One reference per path (or name): a later one replaces an earlier one
    // only when it ranks strictly higher.
    std::map<std::string, SkillReference> distinct;
    for (SkillReference& r : refs.list) {
        // "$review" (50) and "/review" (60) share the key "review", and the slash form wins along
        // with its need for a catalog match. A mention by path has the path as its key, so it
        // stays apart from a mention by bare name.
        std::string key = r.path ? utf8::lossy(r.path->string()) : r.name;
        // `r` is copied here, not moved, so it is still whole when the next line compares ranks
        // and moves it in.
        auto [at, added] = distinct.try_emplace(std::move(key), r);
        if (!added && r.rank > at->second.rank) at->second = std::move(r);
    }

    NormalizedBatch batch;
    batch.workspace_roots = workspace_roots_of(payload);
    // The checked tool stands unless the payload names another tool the
    // collector takes.
    std::string source_tool(tool);
    // This changes only the tool written to the row; the correlation id and the prompt scan have
    // already used the checked `tool`.
    if (auto own = string_at(payload, {"source_tool", "sourceTool"}); own && is_accepted_tool(*own))
        source_tool = std::move(*own);
    const std::string timestamp = string_at(payload, {"timestamp"}).value_or(now);
    const json::Value* success = payload.is_object() ? payload.find("success") : nullptr;
    std::optional<int64_t> duration;
    if (payload.is_object()) {
        duration = non_negative_integer(payload.find("duration_ms"));
        // Also reached when "duration_ms" is present but not a usable number.
        if (!duration) duration = non_negative_integer(payload.find("durationMs"));
    }
    const bool prompt = event_name == "UserPromptSubmit" || event_name == "UserPromptExpansion";

    for (auto& [key, r] : distinct) {
        NormalizedOccurrence o;
        usage_store::UsageEventInput& e = o.event;
        e.source_tool = source_tool;
        e.timestamp = timestamp;
        e.tool_name = tool_name;
        // Mentions in a prompt are recorded as skill use, whichever of the two prompt events
        // brought them; other events keep their canonical name.
        e.event_type = prompt ? "PostSkillUse" : event_name;
        e.event_id = string_at(payload, {"event_id", "eventId", "call_id", "tool_call_id"});
        e.skill_name = r.name;
        e.attribution_source = r.source;
        e.attribution_rank = r.rank;
        // The row holds only the first root; the full list travels in the batch.
        if (!batch.workspace_roots.empty()) e.workspace = utf8::lossy(batch.workspace_roots.front().string());
        e.project = string_at(payload, {"project", "repo", "repository"});
        // A "success" that is not a boolean leaves the field as it was initialised.
        if (success && success->is_bool()) e.success = success->as_bool();
        e.duration_ms = duration;
        e.metadata = metadata_of(payload);
        o.correlation_id = *correlation;
        o.path = r.path;
        o.needs_catalog_match = r.needs_catalog_match;
        batch.occurrences.push_back(std::move(o));
    }
    return batch;
}

}  // namespace velmont_core::usage_attribution
