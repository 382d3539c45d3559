/*
 * Reads JSON-lines transcripts one line at a time, tells files outside a date range by their
 * modification time, and summarises many files at once. A date range first becomes a cut-off,
 * which each file's time is then compared with. The functions share no state, so they can be
 * called in any order.
 */
#include "usage/transcript_files.hpp"

#include <sys/stat.h>

#include "base/line_reader.hpp"
#include "base/parallel_for.hpp"
#include "base/text_trim.hpp"
#include "base/utf8.hpp"
#include "json/parse.hpp"

namespace velmont_core::sessions {

std::optional<json::Value> parse_line(std::string_view text, const LineFilter& filter) {
    auto v = filter.keep ? json::parse_kept(text, *filter.keep) : json::parse(text);
    if (!v) return std::nullopt;
    return std::move(*v);
}

CoreResult<void> for_each_json_line(const fs::path& p, const LineFilter& filter,
                                    const std::function<bool(const JsonLine& line)>& on_line) {
    return line_reader::for_each_line(p, [&](std::string_view text) {
        text = text_trim::trim(text);
        if (text.empty()) return true;
        const std::optional<json::Value> v = parse_line(text, filter);
        // The value lives in this lambda's frame, so the pointer is good only until `on_line`
        // returns; a callback that wants it later must copy it.
        return on_line(JsonLine{text, v ? &*v : nullptr});
    });
}

Cutoff cutoff_for(UsageDateRange range) {
    auto window = window_seconds(range);
    if (!window) return std::nullopt;
    return std::chrono::system_clock::now() - std::chrono::seconds(*window);
}

bool modified_before(const fs::path& p, const Cutoff& cutoff) {
    if (!cutoff) return false;
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return false;
    const auto modified = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    // Strictly earlier: a file modified exactly at the cut-off still counts as inside the range.
    return modified < *cutoff;
}

std::string path_text(const fs::path& p) { return utf8::lossy(p.native()); }

std::vector<SessionSummary> summarize_all(const std::vector<fs::path>& files,
                                          const std::function<std::optional<SessionSummary>(const fs::path&)>& summarize) {
    std::vector<std::optional<SessionSummary>> made(files.size());
    // Each index writes only its own slot, so the results need no lock and keep the order of
    // `files`. `summarize` itself must bear concurrent calls.
    parallel::for_each_index(files.size(), [&](std::size_t i) { made[i] = summarize(files[i]); });
    std::vector<SessionSummary> out;
    out.reserve(files.size());
    for (auto& s : made)
        if (s) out.push_back(std::move(*s));
    return out;
}

}  // namespace velmont_core::sessions
