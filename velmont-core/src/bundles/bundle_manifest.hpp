#pragma once
// The manifest bundle.json of a published agent bundle: which suite and
// version it holds, where its folders are, its skills, the MCP servers and
// command-line tools the agent needs, and what was left out and why.
//
// Two JSON forms: the file form (pretty, keys in declared order) and the
// value form the command line prints (keys sorted). Both leave an MCP
// server's absent command and url and its empty lists out, and write an
// absent pluginDir or instructionsFile as null.

#include <array>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/read.hpp"
#include "library/mcp.hpp"
#include "model/ids.hpp"

namespace velmont_core::bundle {

namespace fs = std::filesystem;

enum class Harness { Cursor, Claude, Codex, Grok };
// How a harness mounts a bundle: a plugin folder holding the skills, agents,
// commands and hooks, or the skills straight in the bundle folder.
enum class Mount { Plugin, Prompt };

// The harness whose wire string is exactly `text`.
std::optional<Harness> parse_harness(std::string_view text);
Mount mount_of(Harness h);
// The tool whose hook format a plugin mount carries (cursor, claude).
ToolId tool_of(Harness h);

struct BundleSkill {
    std::string name;
    fs::path path;
    bool operator==(const BundleSkill&) const = default;
};

struct BundleMcpServer {
    std::string name;
    mcp::McpTransport transport = mcp::McpTransport::Stdio;
    std::optional<std::string> command;
    std::vector<std::string> args;
    std::vector<std::string> env_names;
    std::optional<std::string> url;
    bool operator==(const BundleMcpServer&) const = default;
};

struct RequiredCli {
    std::string id;
    bool installed = false;
    bool operator==(const RequiredCli&) const = default;
};

struct SkippedCapability {
    std::string capability;
    std::string reason;
    bool operator==(const SkippedCapability&) const = default;
};

struct BundleManifest {
    std::string agent_id;
    std::string name;
    std::string version;
    Harness harness = Harness::Cursor;
    Mount mount = Mount::Plugin;
    fs::path root;
    std::optional<fs::path> plugin_dir;
    std::optional<fs::path> instructions_file;
    std::vector<BundleSkill> skills;
    std::vector<BundleMcpServer> mcp_servers;
    std::vector<RequiredCli> required_clis;
    std::vector<SkippedCapability> skipped;
    bool operator==(const BundleManifest&) const = default;
};

// The file form; fails only on a path that is not UTF-8.
std::expected<std::string, json::Error> manifest_file_text(const BundleManifest& m);
// One JSON object with nothing but blanks after it.
std::expected<BundleManifest, json::Error> parse_manifest(std::string_view text);
// The value form, keys sorted at every level.
json::Value manifest_value(const BundleManifest& m);

}  // namespace velmont_core::bundle

namespace velmont_core {

inline constexpr std::array<std::string_view, 4> harness_names{"cursor", "claude", "codex", "grok"};
template <>
constexpr std::span<const std::string_view> wire_names<bundle::Harness>() {
    return harness_names;
}
inline constexpr std::array<std::string_view, 2> mount_names{"plugin", "prompt"};
template <>
constexpr std::span<const std::string_view> wire_names<bundle::Mount>() {
    return mount_names;
}

}  // namespace velmont_core

namespace velmont_core::json {

VDECK_ENUM_CODEC(bundle::Harness)
VDECK_ENUM_CODEC(bundle::Mount)

#define VDECK_BUNDLE_CODEC(T)                                        \
    template <>                                                      \
    struct Codec<bundle::T> {                                        \
        static Status read(const Value& v, bundle::T& out, const Ctx& ctx); \
        static Value write(const bundle::T& x);                     \
    };
VDECK_BUNDLE_CODEC(BundleSkill)
VDECK_BUNDLE_CODEC(BundleMcpServer)
VDECK_BUNDLE_CODEC(RequiredCli)
VDECK_BUNDLE_CODEC(SkippedCapability)
VDECK_BUNDLE_CODEC(BundleManifest)
#undef VDECK_BUNDLE_CODEC

}  // namespace velmont_core::json
