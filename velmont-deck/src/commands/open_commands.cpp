// The commands that open links and paths for the UI. The UI chooses what to
// open, so only web links pass, and only paths inside the folders the
// program manages; every refusal comes before anything is opened and names
// the URL or path.

#include <string>

#include "base/paths.hpp"
#include "base/text_trim.hpp"
#include "base/utf8.hpp"
#include "commands/commands.hpp"
#include "commands/workspace_commands.hpp"
#include "json/read.hpp"
#include "library/open_targets.hpp"
#include "settings/settings.hpp"

namespace velmont_deck::commands {

namespace core = velmont_core;
namespace fs = std::filesystem;

struct OpenUrlInput {
    std::string url;
};
struct RevealPathInput {
    std::string path;
};
struct OpenPathInput {
    std::string path;
    std::optional<std::string> open_with;
};

}  // namespace velmont_deck::commands

namespace velmont_core::json {
template <>
struct Codec<velmont_deck::commands::OpenUrlInput> {
    static Status read(const Value& v, velmont_deck::commands::OpenUrlInput& out, const Ctx& ctx) {
        return RecordReader(v, ctx, "struct OpenUrlInput").required("url", out.url).finish();
    }
};
template <>
struct Codec<velmont_deck::commands::RevealPathInput> {
    static Status read(const Value& v, velmont_deck::commands::RevealPathInput& out, const Ctx& ctx) {
        return RecordReader(v, ctx, "struct RevealPathInput").required("path", out.path).finish();
    }
};
template <>
struct Codec<velmont_deck::commands::OpenPathInput> {
    static Status read(const Value& v, velmont_deck::commands::OpenPathInput& out, const Ctx& ctx) {
        return RecordReader(v, ctx, "struct OpenPathInput")
            .required("path", out.path)
            .optional("openWith", out.open_with)
            .finish();
    }
};
}  // namespace velmont_core::json

namespace velmont_deck::commands {

namespace {

// A control character (C0, DEL, C1) or white space inside the link: such a
// link could carry a second argument or a hidden target to the opener.
bool has_unsafe_characters(std::string_view url) {
    for (std::size_t i = 0; i < url.size();) {
        const core::utf8::Decoded d = core::utf8::decode(url, i);
        if (!d.ok || d.cp < 0x20 || (d.cp >= 0x7F && d.cp <= 0x9F) || core::text_trim::is_white_space(d.cp)) return true;
        i += d.len;
    }
    return false;
}

// Where the usage database lives: "Reveal local DB" shows it.
fs::path usage_folder() { return core::paths::state_dir() / "usage"; }

// The application the stored editor setting names; none for the default.
std::optional<std::string> editor_program(const core::settings::EditorPref& editor) {
    if (editor.kind == "vscode") return "Visual Studio Code";
    if (editor.kind == "cursor") return "Cursor";
    if (editor.kind == "custom" && editor.custom_app) {
        std::string_view app = core::text_trim::trim(*editor.custom_app);
        if (!app.empty()) return std::string(app);
    }
    return std::nullopt;
}

IpcResult<void> cmd_open_url(const dispatch::Call& call, OpenUrlInput input) {
    std::string_view url = core::text_trim::trim(input.url);
    if (!core::open_targets::is_safe_external_url(input.url))
        return std::unexpected(IpcError("url_not_openable", "Refusing to open a non-http(s) URL: " + input.url));
    if (has_unsafe_characters(url))
        return std::unexpected(
            IpcError("url_not_openable", "Refusing to open a URL holding control characters or blanks: " + input.url));
    if (auto opened = call.app().platform().open_url(url); !opened)
        return std::unexpected(IpcError("open_failed", opened.error()));
    return {};
}

IpcResult<void> cmd_reveal_path(const dispatch::Call& call, RevealPathInput input) {
    fs::path path = core::paths::expand_tilde(input.path);
    auto settings = core::Settings::load();
    if (!settings) return std::unexpected(IpcError::from(settings.error()));
    std::vector<fs::path> roots = workspace_dirs();
    roots.push_back(usage_folder());
    if (!core::open_targets::is_openable(path, *settings, roots))
        return std::unexpected(IpcError("path_not_openable", "Refusing to reveal a path outside known roots: " +
                                                                  core::paths::display(path)));
    // The item is shown where it is, a link in a tool's folder as that link.
    if (auto revealed = call.app().platform().reveal_path(path); !revealed)
        return std::unexpected(IpcError("reveal_failed", revealed.error()));
    return {};
}

// The program is the stored editor's, never one the UI names: an openWith
// that differs from it is refused. None opens with the default application.
IpcResult<void> cmd_open_path(const dispatch::Call& call, OpenPathInput input) {
    fs::path path = core::paths::expand_tilde(input.path);
    auto settings = core::Settings::load();
    if (!settings) return std::unexpected(IpcError::from(settings.error()));
    auto checked = core::open_targets::openable_path(path, *settings, workspace_dirs());
    if (!checked)
        return std::unexpected(IpcError("path_not_openable", "Refusing to open a path outside known roots: " +
                                                                  core::paths::display(path)));
    if (input.open_with) {
        auto program = editor_program(settings->editor);
        if (input.open_with != program)
            return std::unexpected(IpcError("open_failed", "Refusing to open with " + *input.open_with +
                                                               ": it is not the editor in the settings"));
    }
    // The canonical path that passed the check, so that a link swapped in
    // since cannot lead elsewhere.
    std::string text = core::paths::display(*checked);
    std::optional<std::string_view> app;
    if (input.open_with) app = *input.open_with;
    if (auto opened = call.app().platform().open_path(text, app); !opened)
        return std::unexpected(IpcError("open_failed", opened.error()));
    return {};
}

}  // namespace

void register_open_commands(dispatch::CommandTable& table) {
    table.add("cmd_open_url", cmd_open_url, "input");
    table.add("cmd_reveal_path", cmd_reveal_path, "input");
    table.add("cmd_open_path", cmd_open_path, "input");
}

}  // namespace velmont_deck::commands
