#pragma once
// A platform without a display, for deck-ipc and the shell's tests. Windows
// are records (the "main" window exists from the start, hidden, as on the
// desktop); what the shell sends out is recorded and, for events and channel
// messages, also printed as one JSON line each. The folder picker answers
// with DECK_IPC_PICK or cancels; hot keys, the paste keystroke, analytics
// events and notifications are accepted. HTTP requests go to the GET
// function its owner gives it (deck-ipc gives libcurl), or fail. It never
// produces window, run or hot-key events of its own. Tests can make it refuse or fail where the
// desktop might (hot keys, window queries, the panel, permissions, the
// analytics client).

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/platform.hpp"

namespace velmont_deck::platform {

class HeadlessPlatform : public Platform {
public:
    // Receives {"event": name, "payload": ...} and {"channel": id, "message": ...}
    // as compact JSON lines, on the sending thread.
    using Printer = std::function<void(const std::string& line)>;

    explicit HeadlessPlatform(Printer printer = {});
    ~HeadlessPlatform() override;

    // Returns once every step posted before the call has run.
    void drain_main();

    struct Delivery {
        enum class Kind { Event, Channel };
        Kind kind;
        std::string name;    // the event name
        std::string window;  // the receiving window of a channel message
        uint32_t channel = 0;
        velmont_core::json::Value payload;  // event payload or channel message
    };
    struct Opened {
        enum class Kind { Url, Path, Reveal };
        Kind kind;
        std::string target;
        std::optional<std::string> app;
    };
    // Which queries of one window fail.
    struct QueryFailures {
        bool inner_size = false;
        bool outer_position = false;
        bool scale_factor = false;
        bool theme = false;
    };
    struct WindowRecord {
        WindowConfig config;  // width and height: the logical inner size
        bool visible = false;
        bool focused = false;
        bool panel = false;
        std::optional<Rgba> window_background;
        std::optional<Rgba> webview_background;
        double x = 0, y = 0;  // logical outer position
        // Physical pixels per logical unit.
        double scale = 1;
        // What the window reports under the "system" appearance.
        Theme system_theme = Theme::Light;
        QueryFailures failures;
        std::vector<Delivery> received;
    };

    // What was recorded so far (copies).
    std::optional<WindowRecord> window(std::string_view label) const;
    std::vector<Delivery> emitted() const;
    std::vector<Opened> opened() const;
    std::vector<std::string> clipboard() const;
    std::vector<std::pair<std::string, std::string>> notifications() const;
    std::vector<HotKeyGrab> hotkeys() const;
    std::vector<std::pair<std::string, std::optional<velmont_core::json::Value>>> analytics() const;
    int paste_keystrokes() const;
    ThemeOverride theme() const;

    // Replaces the picker's answer (none cancels); DECK_IPC_PICK sets the first.
    void set_pick(std::optional<std::filesystem::path> answer);

    // --- test controls ---------------------------------------------------------
    // A window's geometry in physical pixels with its scale factor.
    void set_physical_geometry(std::string_view label, PhysicalSize inner, PhysicalPosition outer, double scale);
    void set_query_failures(std::string_view label, QueryFailures failures);
    void set_system_theme(std::string_view label, Theme theme);
    // The hot-key service refuses this id with this text.
    void refuse_hotkey(uint32_t id, std::string message);
    // unregister_all_hotkeys fails with the text from now on; none heals it.
    void fail_unregister(std::optional<std::string> message);
    void refuse_panels(bool refuse);
    // A session without global hot keys: every registration fails.
    void set_hotkeys_available(bool available);
    void set_paste_permitted(bool permitted);
    // How often the permission was asked for with the prompt.
    int paste_prompts() const;
    void refuse_analytics(bool refuse);
    using HttpGet = std::function<Result<HttpResponse>(std::string_view url, std::size_t max_bytes,
                                                       std::chrono::seconds time_limit)>;
    void set_http_get(HttpGet get);

    void set_handlers(Handlers handlers) override;
    bool post_main(std::function<void()> step) override;

    std::vector<std::string> window_labels() override;
    bool window_exists(std::string_view label) override;
    Status create_window(const WindowConfig& config) override;
    Status close_window(std::string_view label) override;
    Status show_window(std::string_view label) override;
    Status hide_window(std::string_view label) override;
    Status focus_window(std::string_view label) override;
    Status center_window(std::string_view label) override;
    Result<bool> window_visible(std::string_view label) override;
    Result<bool> window_focused(std::string_view label) override;
    Result<Theme> window_theme(std::string_view label) override;
    Status set_window_background(std::string_view label, Rgba colour) override;
    Status set_webview_background(std::string_view label, Rgba colour) override;
    Result<PhysicalSize> inner_size(std::string_view label) override;
    Result<PhysicalSize> outer_size(std::string_view label) override;
    Result<PhysicalPosition> outer_position(std::string_view label) override;
    Result<double> scale_factor(std::string_view label) override;
    Status set_inner_size(std::string_view label, double width, double height) override;
    Status set_outer_position(std::string_view label, double x, double y) override;
    Status make_panel(std::string_view label) override;
    bool is_panel(std::string_view label) override;
    Status present_panel(std::string_view label) override;

    bool app_hidden() override;
    Status hide_app() override;
    void set_theme(ThemeOverride theme) override;
    void quit() override;
    void restart() override;

    Status emit(std::string_view event, const velmont_core::json::Value& payload) override;
    Status emit_text(std::string_view event, std::string payload) override;
    Status send_channel(std::string_view window, uint32_t channel, std::string_view message) override;

    std::optional<std::filesystem::path> pick_folder(std::optional<std::string> title) override;
    Status open_url(std::string_view url) override;
    Status open_path(std::string_view path, std::optional<std::string_view> app) override;
    Status reveal_path(const std::filesystem::path& path) override;
    Status write_clipboard(std::string_view text) override;
    bool notifications_permitted() override;
    bool request_notification_permission() override;
    Status notify(std::string_view title, std::string_view body) override;

    bool hotkeys_available() override;
    Status register_hotkey(const HotKeyGrab& key) override;
    Status unregister_all_hotkeys() override;

    bool paste_permitted(bool prompt) override;
    void send_paste_keystroke() override;

    Result<std::optional<UpdateInfo>> check_update() override;
    Status install_update() override;
    Status track_event(std::string_view name, const std::optional<velmont_core::json::Value>& props) override;
    void flush_analytics() override;

    Result<HttpResponse> http_get(std::string_view url, std::size_t max_bytes, std::chrono::seconds time_limit) override;

private:
    // What was sent, kept as it went out: each payload is written once,
    // shared by every window that heard it, and turned back into a value
    // only when someone asks for the record. An apply sends an event per
    // operation, so copies of each payload tree would add up.
    struct Sent {
        Delivery::Kind kind;
        std::string name;
        std::string window;
        uint32_t channel = 0;
        std::shared_ptr<const std::string> payload;
    };
    static Delivery delivery(const Sent& sent);

    WindowRecord* find(std::string_view label);
    template <class F>
    Status with_window(std::string_view label, F f);
    void run_main();

    Printer printer_;
    mutable std::mutex mu_;
    std::map<std::string, WindowRecord, std::less<>> windows_;
    std::vector<Sent> emitted_;
    // By window label; a window's `received` in `windows_` stays empty.
    std::map<std::string, std::vector<Sent>, std::less<>> received_;
    std::vector<Opened> opened_;
    std::vector<std::string> clipboard_;
    std::vector<std::pair<std::string, std::string>> notifications_;
    std::vector<HotKeyGrab> hotkeys_;
    std::vector<std::pair<std::string, std::optional<velmont_core::json::Value>>> analytics_;
    int paste_keystrokes_ = 0;
    int paste_prompts_ = 0;
    bool paste_permitted_ = true;
    std::map<uint32_t, std::string> refused_hotkeys_;
    std::optional<std::string> unregister_failure_;
    bool refuse_panels_ = false;
    bool hotkeys_available_ = true;
    bool refuse_analytics_ = false;
    HttpGet http_get_;
    ThemeOverride theme_ = ThemeOverride::System;
    bool app_hidden_ = false;
    std::optional<std::filesystem::path> pick_;

    // The stand-in for the desktop's main thread: posted steps run in order.
    std::mutex main_mu_;
    std::condition_variable main_cv_;
    std::deque<std::function<void()>> main_queue_;
    bool main_stop_ = false;
    std::thread main_thread_;
};

}  // namespace velmont_deck::platform
