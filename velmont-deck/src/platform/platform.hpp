#pragma once
// Everything the shell asks of the desktop: windows, events and channels to
// the web views, dialogs, the opener, clipboard, notifications, global hot
// keys, the paste keystroke, the updater, the analytics client and plain
// HTTP requests.
//
// The shell keeps its logic (hot-key parsing, palette presentation, open
// guards, telemetry) on its side; a platform only carries operations out.
//
// Threads: every operation may be called from any thread. Window work is done
// on the platform's main thread: an operation called elsewhere hands its
// work over, and a query waits for the answer, so never query while holding
// a lock. `Status` failures carry the platform's own text.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.hpp"
#include "model/http_response.hpp"

namespace velmont_deck::platform {

using Status = std::expected<void, std::string>;
template <class T>
using Result = std::expected<T, std::string>;

enum class Theme { Light, Dark };
// The application-wide appearance: System removes any override.
enum class ThemeOverride { System, Light, Dark };

struct Rgba {
    uint8_t r = 0, g = 0, b = 0, a = 255;
    bool operator==(const Rgba&) const = default;
};
struct PhysicalSize {
    uint32_t width = 0, height = 0;
};
struct PhysicalPosition {
    int32_t x = 0, y = 0;
};

// A command call from a view and its answer: the compact JSON text of the
// result, or of the rejection value (an error object, or a plain text as a
// JSON string). The shell's dispatcher answers every call exactly once.
struct CommandCall {
    std::string command;
    velmont_core::json::Value args = velmont_core::json::Value::object();
    // Label of the window that made the call.
    std::string window = "main";
    // When not empty, the argument object as JSON text, read on the handler's
    // thread in place of `args`: a long item list takes a while to read, and
    // the thread that receives a call has better things to do.
    std::string args_text;
};
struct CommandReply {
    bool ok = false;
    std::string json;
};
using CommandResponder = std::function<void(CommandReply)>;
using CommandHandler = std::function<void(CommandCall, CommandResponder)>;

// The application menu as the shell describes it: standard items the
// platform builds with its usual titles, shortcuts and actions, and own items
// whose id the platform reports when chosen.
enum class MenuStandard {
    About,
    Services,
    Hide,
    HideOthers,
    ShowAll,
    Quit,
    Undo,
    Redo,
    Cut,
    Copy,
    Paste,
    SelectAll,
    Minimize,
    Maximize,
    CloseWindow,
};
struct MenuItem {
    enum class Kind { Own, Standard, Separator };
    Kind kind = Kind::Separator;
    // For own items: the id reported when chosen, the title and the
    // shortcut in hot-key text ("CmdOrCtrl+," — Ctrl on Linux), or empty.
    std::string id;
    std::string title;
    std::string shortcut;
    // For standard items.
    MenuStandard standard = MenuStandard::About;
};
struct Submenu {
    std::string title;
    std::vector<MenuItem> items;
};

// A window of the embedded web UI. Sizes are logical units.
struct WindowConfig {
    std::string label;
    std::string title;
    std::string page = "index.html";
    double width = 800;
    double height = 600;
    std::optional<double> min_width;
    std::optional<double> min_height;
    bool resizable = true;
    bool decorations = true;
    bool transparent = false;
    bool visible = false;
    bool centered = false;
    // Label of the window this one belongs to, when that window exists.
    std::optional<std::string> parent;
};

// A global hot key as the shell parsed it: modifier bits, the key's name in
// the shell's canonical spelling ("A", "Comma", "Space", "F5") and the id the
// shell gives it. A press reports the id.
namespace modifier {
inline constexpr uint32_t shift = 1u << 0;
inline constexpr uint32_t control = 1u << 1;
inline constexpr uint32_t alt = 1u << 2;
inline constexpr uint32_t super = 1u << 3;
}  // namespace modifier
struct HotKeyGrab {
    uint32_t id = 0;
    uint32_t modifiers = 0;
    std::string key;
};

using HttpResponse = velmont_core::HttpResponse;

struct UpdateInfo {
    std::string version;
    std::optional<std::string> notes;
};

struct WindowEvent {
    // HideRequested: the window's own page asked to hide it.
    enum class Kind { ThemeChanged, FocusGained, FocusLost, CloseRequested, HideRequested };
    Kind kind;
    // For ThemeChanged.
    Theme theme = Theme::Light;
};
enum class RunEvent { Exit, Reopen };

// What the platform reports back to the shell; each runs on the main thread.
struct Handlers {
    // For CloseRequested, false keeps the window open; for HideRequested,
    // false means the shell has taken the hide over.
    std::function<bool(const std::string& label, const WindowEvent&)> window;
    std::function<void(RunEvent)> run;
    std::function<void(uint32_t hotkey_id)> hotkey;
    // The session's hot-key service gave up on hot keys it had accepted (the
    // desktop's shortcuts portal refused to bind them); the text says why.
    std::function<void(const std::string& reason)> hotkeys_failed;
    // One of the application's own menu items was chosen: "settings",
    // "check-updates" or "command-palette". The platform carries out its
    // standard items (About, Hide, Quit, editing, window commands) itself.
    std::function<void(const std::string& item_id)> menu;
};

class Platform {
public:
    virtual ~Platform() = default;

    virtual void set_handlers(Handlers handlers) = 0;

    // Runs `step` on the main thread later; false when the loop is gone.
    virtual bool post_main(std::function<void()> step) = 0;

    // --- windows ------------------------------------------------------------
    virtual std::vector<std::string> window_labels() = 0;
    virtual bool window_exists(std::string_view label) = 0;
    // Builds a window; fails when one with the label exists or cannot be made.
    virtual Status create_window(const WindowConfig& config) = 0;
    // Destroys the window (no close request is reported).
    virtual Status close_window(std::string_view label) = 0;
    virtual Status show_window(std::string_view label) = 0;
    virtual Status hide_window(std::string_view label) = 0;
    virtual Status focus_window(std::string_view label) = 0;
    virtual Status center_window(std::string_view label) = 0;
    virtual Result<bool> window_visible(std::string_view label) = 0;
    virtual Result<bool> window_focused(std::string_view label) = 0;
    virtual Result<Theme> window_theme(std::string_view label) = 0;
    virtual Status set_window_background(std::string_view label, Rgba colour) = 0;
    virtual Status set_webview_background(std::string_view label, Rgba colour) = 0;
    virtual Result<PhysicalSize> inner_size(std::string_view label) = 0;
    // A window not shown yet has no frame: its outer size is the size it
    // will open with.
    virtual Result<PhysicalSize> outer_size(std::string_view label) = 0;
    virtual Result<PhysicalPosition> outer_position(std::string_view label) = 0;
    virtual Result<double> scale_factor(std::string_view label) = 0;
    virtual Status set_inner_size(std::string_view label, double width, double height) = 0;
    virtual Status set_outer_position(std::string_view label, double x, double y) = 0;
    // Turns the window into the floating palette panel: above other
    // applications, on every workspace, out of the task bar, no decorations.
    virtual Status make_panel(std::string_view label) = 0;
    virtual bool is_panel(std::string_view label) = 0;
    // Brings a panel to the front and gives it the keyboard.
    virtual Status present_panel(std::string_view label) = 0;

    // --- application --------------------------------------------------------
    virtual bool app_hidden() = 0;
    // Hides every window of the application.
    virtual Status hide_app() = 0;
    virtual void set_theme(ThemeOverride theme) = 0;
    // Ends the event loop; the run handler sees Exit.
    virtual void quit() = 0;
    virtual void restart() = 0;

    // --- events and channels --------------------------------------------------
    // Sends a named event to every window; payload null for events without one.
    virtual Status emit(std::string_view event, const velmont_core::json::Value& payload) = 0;
    // The same with the payload already written as compact JSON, for a sender
    // of many events that writes each straight to text.
    virtual Status emit_text(std::string_view event, std::string payload) = 0;
    // Delivers one channel message, already compact JSON, to a window.
    virtual Status send_channel(std::string_view window, uint32_t channel, std::string_view message) = 0;

    // --- services -------------------------------------------------------------
    // Waits until the user closes the folder picker; none when cancelled.
    virtual std::optional<std::filesystem::path> pick_folder(std::optional<std::string> title) = 0;
    virtual Status open_url(std::string_view url) = 0;
    // With `app`, opens with that application; else with the default one.
    virtual Status open_path(std::string_view path, std::optional<std::string_view> app) = 0;
    virtual Status reveal_path(const std::filesystem::path& path) = 0;
    virtual Status write_clipboard(std::string_view text) = 0;
    virtual bool notifications_permitted() = 0;
    virtual bool request_notification_permission() = 0;
    virtual Status notify(std::string_view title, std::string_view body) = 0;

    // --- global hot keys --------------------------------------------------------
    // Whether this session lets the application have global hot keys at all
    // (an X11 display, or the desktop's global shortcuts portal); false on a
    // Wayland session without the portal, where every registration fails.
    virtual bool hotkeys_available() = 0;
    virtual Status register_hotkey(const HotKeyGrab& key) = 0;
    // Removes every hot key this application registered.
    virtual Status unregister_all_hotkeys() = 0;

    // --- paste into the frontmost application -----------------------------------
    // Whether keystrokes may be sent to other applications; `prompt` asks the
    // user for the permission when it is missing.
    virtual bool paste_permitted(bool prompt) = 0;
    // Types the paste keystroke into whatever has the keyboard (main thread).
    virtual void send_paste_keystroke() = 0;

    // --- updater and analytics --------------------------------------------------
    virtual Result<std::optional<UpdateInfo>> check_update() = 0;
    // Downloads, verifies and installs the offered update.
    virtual Status install_update() = 0;
    // Queues an analytics event; a failure means the client refused it.
    virtual Status track_event(std::string_view name, const std::optional<velmont_core::json::Value>& props) = 0;
    // Waits until the queued analytics events are sent.
    virtual void flush_analytics() = 0;

    // --- network ------------------------------------------------------------------
    // A blocking GET of an https address (or of loopback http) with the
    // User-Agent "velmont-deck", following redirects that stay on https. A
    // body above `max_bytes` fails; a failure is the client's own text, and
    // any status counts as a response.
    virtual Result<HttpResponse> http_get(std::string_view url, std::size_t max_bytes,
                                          std::chrono::seconds time_limit) = 0;
};

}  // namespace velmont_deck::platform
