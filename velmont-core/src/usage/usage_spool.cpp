#include "usage/usage_spool.hpp"

#include <sys/stat.h>

#include <string>
#include <system_error>

#include "base/file_io.hpp"
#include "base/managed_copy.hpp"
#include "base/paths.hpp"
#include "json/parse.hpp"
#include "usage/tracer_hooks.hpp"

namespace velmont_core::usage_spool {

namespace {

void remove_pair(const fs::path& body, const fs::path& meta) {
    std::error_code ec;
    fs::remove(body, ec);
    fs::remove(meta, ec);
}

// Lines split at line feeds, a carriage return before one dropped.
std::string line_at(std::string_view text, std::size_t wanted) {
    std::size_t at = 0;
    for (std::size_t n = 0; n < wanted; ++n) {
        std::size_t nl = text.find('\n', at);
        if (nl == std::string_view::npos) return "";
        at = nl + 1;
    }
    std::size_t nl = text.find('\n', at);
    std::string_view line = text.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    return std::string(line);
}

std::optional<std::string> modified_at(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return std::nullopt;
    return managed_copy::format_iso8601(static_cast<int64_t>(st.st_mtime));
}

}  // namespace

SpoolOutcome process_spool_entry(const fs::path& body, const Settings& settings,
                                 usage_attribution::AttributionState& attribution,
                                 const usage_store::UsageStore& store, const usage_catalog::CatalogSource& catalogs) {
    fs::path meta = body;
    meta.replace_extension("meta");
    auto meta_text = file_io::read_text(meta);
    if (!meta_text) return SpoolOutcome::Kept;
    const std::string token = line_at(*meta_text, 0);
    const std::string tool = line_at(*meta_text, 1);
    if (token != settings.usage_tracing.collector_token || !usage_attribution::is_accepted_tool(tool)) {
        remove_pair(body, meta);
        return SpoolOutcome::Discarded;
    }
    auto bytes = file_io::read_bytes(body);
    if (!bytes) return SpoolOutcome::Kept;
    auto payload = json::parse(*bytes);
    if (!payload) return SpoolOutcome::Kept;
    if (!usage_catalog::store_payload(store, attribution, catalogs, *payload, tool, modified_at(body)))
        return SpoolOutcome::Kept;
    remove_pair(body, meta);
    return SpoolOutcome::Stored;
}

uint32_t drain_spool(const Settings& settings, usage_attribution::AttributionState& attribution,
                     const usage_catalog::CatalogSource& catalogs) {
    const usage_store::UsageStore store;
    const fs::path dir = tracer_hooks::spool_dir();
    std::error_code ec;
    // Private to the user, as the tracer script makes it.
    if (!paths::ensure_private_dir(dir) || !fs::is_directory(dir, ec)) return 0;
    fs::directory_iterator it(dir, ec), end;
    if (ec) return 0;
    uint32_t stored = 0;
    for (; it != end; it.increment(ec)) {
        if (ec) break;
        const fs::path p = it->path();
        if (p.extension() != ".body") continue;
        if (process_spool_entry(p, settings, attribution, store, catalogs) == SpoolOutcome::Stored && stored != UINT32_MAX)
            ++stored;
    }
    return stored;
}

}  // namespace velmont_core::usage_spool
