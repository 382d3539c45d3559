#pragma once
// The manifest "mcp.json" of an MCP server capability: how a harness starts
// or reaches the server, with the names (never the values) of the
// environment variables it needs. Servers are never projected into a tool;
// the scan shows their validation state and agent bundles carry them.

#include <array>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/read.hpp"
#include "model/ids.hpp"

namespace velmont_core::mcp {

namespace fs = std::filesystem;

enum class McpTransport { Stdio, Http };

inline constexpr std::string_view schema_id = "velmont-deck.mcp.v1";

struct McpManifest {
    // Trimmed, never empty.
    std::string name;
    McpTransport transport = McpTransport::Stdio;
    // Present exactly for stdio, as written.
    std::optional<std::string> command;
    std::vector<std::string> args;
    std::vector<std::string> env_names;
    // Present exactly for http, as written.
    std::optional<std::string> url;
    bool operator==(const McpManifest&) const = default;
};

// Why a manifest is refused; its message is what the scan shows on the item.
struct McpManifestError {
    enum class Kind {
        Read,
        Invalid,
        UnsupportedSchema,
        NameRequired,
        StdioRequiresCommand,
        HttpRequiresUrl,
        FieldNotUsed,
        EnvNotNames,
    };
    Kind kind = Kind::Read;
    std::string message;
};

// Reads "<folder>/mcp.json" and validates it.
std::expected<McpManifest, McpManifestError> load_manifest(const fs::path& server_folder);

// Validates a manifest's text; the first failing rule wins.
std::expected<McpManifest, McpManifestError> parse_manifest(std::string_view text);

// An ASCII letter or "_", then ASCII letters, digits or "_".
bool is_env_name(std::string_view text);

}  // namespace velmont_core::mcp

namespace velmont_core {

inline constexpr std::array<std::string_view, 2> mcp_transport_names{"stdio", "http"};
template <>
constexpr std::span<const std::string_view> wire_names<mcp::McpTransport>() {
    return mcp_transport_names;
}

}  // namespace velmont_core

namespace velmont_core::json {
VDECK_ENUM_CODEC(mcp::McpTransport)
}  // namespace velmont_core::json
