#pragma once
// The Linux desktop: GTK 3 windows, each holding one WebKitGTK view of the
// embedded web UI (served from deck://app), the JS bridge, the menu bar, the
// palette panel, keybinder hot keys (or the desktop's shortcuts portal), the XTest paste, GIO opener, clipboard,
// libnotify notifications, the updater and the analytics client.
//
// Every operation may be called from any thread; GTK work runs on the main
// thread (the one that built the platform), and a call from elsewhere waits
// for it there. Once the event loop has ended such calls fail at once.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/gtk/page_recovery.hpp"
#include "platform/platform.hpp"

typedef struct _GtkApplication GtkApplication;
typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _JSCValue JSCValue;
typedef struct _JSCContext JSCContext;
typedef struct _WebKitScriptMessageReply WebKitScriptMessageReply;

namespace velmont_deck::gtk {

class Analytics;
class PortalShortcuts;
class Updater;

class GtkPlatform final : public platform::Platform {
public:
    struct Options {
        // WebDriver drives the views (e2e tests): automation allowed, every
        // view controlled by it, the driver's inspector address kept.
        bool automation = false;
        // The process arguments, for a restart.
        std::vector<std::string> argv;
    };

    explicit GtkPlatform(Options options);
    ~GtkPlatform() override;

    // Where the views' "invoke" messages go; set before run().
    void set_command_handler(platform::CommandHandler handler) { command_handler_ = std::move(handler); }
    // The menu bar to build when the application starts.
    void set_menu(std::vector<platform::Submenu> menus) { menus_ = std::move(menus); }
    // The tray icon's menu, built when the application starts.
    void set_tray_menu(std::vector<platform::MenuItem> items) { tray_items_ = std::move(items); }

    // Runs the application until it quits. Its activation creates the
    // window `main_window` (hidden) and then calls `ready` once.
    // Returns the exit status; a restart request starts the program anew
    // instead of returning.
    int run(const platform::WindowConfig& main_window, std::function<void()> ready);

    void set_handlers(platform::Handlers handlers) override;
    bool post_main(std::function<void()> step) override;

    std::vector<std::string> window_labels() override;
    bool window_exists(std::string_view label) override;
    platform::Status create_window(const platform::WindowConfig& config) override;
    platform::Status close_window(std::string_view label) override;
    platform::Status show_window(std::string_view label) override;
    platform::Status hide_window(std::string_view label) override;
    platform::Status focus_window(std::string_view label) override;
    platform::Status center_window(std::string_view label) override;
    platform::Result<bool> window_visible(std::string_view label) override;
    platform::Result<bool> window_focused(std::string_view label) override;
    platform::Result<platform::Theme> window_theme(std::string_view label) override;
    platform::Status set_window_background(std::string_view label, platform::Rgba colour) override;
    platform::Status set_webview_background(std::string_view label, platform::Rgba colour) override;
    platform::Result<platform::PhysicalSize> inner_size(std::string_view label) override;
    platform::Result<platform::PhysicalSize> outer_size(std::string_view label) override;
    platform::Result<platform::PhysicalPosition> outer_position(std::string_view label) override;
    platform::Result<double> scale_factor(std::string_view label) override;
    platform::Status set_inner_size(std::string_view label, double width, double height) override;
    platform::Status set_outer_position(std::string_view label, double x, double y) override;
    platform::Status make_panel(std::string_view label) override;
    bool is_panel(std::string_view label) override;
    platform::Status present_panel(std::string_view label) override;

    bool app_hidden() override;
    platform::Status hide_app() override;
    void set_theme(platform::ThemeOverride theme) override;
    void quit() override;
    void restart() override;

    platform::Status emit(std::string_view event, const velmont_core::json::Value& payload) override;
    platform::Status emit_text(std::string_view event, std::string payload) override;
    platform::Status send_channel(std::string_view window, uint32_t channel, std::string_view message) override;

    std::optional<std::filesystem::path> pick_folder(std::optional<std::string> title) override;
    platform::Status open_url(std::string_view url) override;
    platform::Status open_path(std::string_view path, std::optional<std::string_view> app) override;
    platform::Status reveal_path(const std::filesystem::path& path) override;
    platform::Status write_clipboard(std::string_view text) override;
    bool notifications_permitted() override;
    bool request_notification_permission() override;
    platform::Status notify(std::string_view title, std::string_view body) override;

    bool hotkeys_available() override;
    platform::Status register_hotkey(const platform::HotKeyGrab& key) override;
    platform::Status unregister_all_hotkeys() override;

    bool paste_permitted(bool prompt) override;
    void send_paste_keystroke() override;

    platform::Result<std::optional<platform::UpdateInfo>> check_update() override;
    platform::Status install_update() override;
    platform::Status track_event(std::string_view name,
                                 const std::optional<velmont_core::json::Value>& props) override;
    void flush_analytics() override;
    platform::Result<platform::HttpResponse> http_get(std::string_view url, std::size_t max_bytes,
                                                      std::chrono::seconds time_limit) override;

    // --- for the GTK callbacks (main thread) ---------------------------------
    struct Window;
    void on_activate();
    void on_startup();
    void on_menu_item(const std::string& id);
    void on_script_message(Window& w, JSCValue* value, WebKitScriptMessageReply* reply);
    bool on_close_requested(Window& w);
    // Whether a page's own hide of its window goes ahead as a plain hide.
    bool on_hide_requested(Window& w);
    void on_focus(Window& w, bool focused);
    void on_destroyed(Window& w);
    // The web process of `w`'s page has ended.
    void on_page_gone(Window& w);
    // A load of `w`'s page has come through (its first bytes are the page's).
    void on_page_committed(Window& w);
    // A load of `w`'s page has finished, or failed.
    void on_page_finished(Window& w);
    void on_system_theme(bool dark);
    void on_hotkey(uint32_t id);
    WebKitWebView* main_view();
    void begin_exit(bool restart);
    // The view of the focused window, for the menu's editing commands.
    WebKitWebView* active_view();
    void toggle_maximize_active();
    void iconify_active();
    void close_active();
    void show_about();

private:
    // Runs `f` on the main thread and returns its result; `gone` when the
    // event loop has ended.
    template <class F, class R>
    R on_main(F f, R gone);
    Window* find(std::string_view label);
    platform::Status create_on_main(const platform::WindowConfig& config);
    // Gives `w` a new view of its page, in the web process of `related` when
    // there is one.
    void attach_view(Window& w, WebKitWebView* related);
    void recover_pages();
    void exec_in(Window& w, const std::string& script);
    // Hands the events emitted so far to every view; main thread only.
    void deliver_events();
    // The same, now or, when the last batch went out a moment ago, on a timer.
    void events_due();
    void apply_effective_theme();
    bool effective_dark() const;
    // What an asynchronous answer to a view needs, held until it is given.
    struct PendingReply {
        WebKitScriptMessageReply* reply;
        JSCContext* context;
    };
    static PendingReply hold(JSCValue* value, WebKitScriptMessageReply* reply);
    // Answers {"ok": json} or {"err": json}; from any thread.
    void answer(PendingReply pending, bool ok, std::string json);
    void bridge_window_op(Window& w, const velmont_core::json::Value& msg, PendingReply pending);
    void bridge_pick_folder(std::string title, std::function<void(std::optional<std::string>)> done);
    void finish_loop();
    // The desktop's shortcuts portal, asked for once, where keybinder cannot
    // grab (not an X11 display); none without one.
    PortalShortcuts* portal();
    // The portal binds a whole set: the keys of one replacement are bound
    // together once they have all been registered.
    void schedule_portal_bind();
    void on_hotkeys_failed(const std::string& reason);

    Options options_;
    std::thread::id main_thread_;
    GtkApplication* app_ = nullptr;
    WebKitWebContext* context_ = nullptr;
    platform::CommandHandler command_handler_;
    std::vector<platform::Submenu> menus_;
    std::vector<platform::MenuItem> tray_items_;
    std::function<void()> ready_;
    platform::WindowConfig main_config_;
    bool activated_ = false;
    bool exiting_ = false;
    bool restart_ = false;

    // Main thread only.
    std::map<std::string, std::unique_ptr<Window>, std::less<>> windows_;
    std::map<uint32_t, std::string> hotkeys_;  // id → accelerator
    std::unique_ptr<PortalShortcuts> portal_;
    bool portal_probed_ = false;
    std::map<uint32_t, std::string> portal_keys_;  // id → trigger
    unsigned portal_bind_source_ = 0;
    bool app_hidden_ = false;
    platform::ThemeOverride theme_override_ = platform::ThemeOverride::System;
    bool system_dark_ = false;
    bool shown_dark_ = false;
    // The user style sheet that puts the desktop's interface font in front
    // of the pages' own; empty when GTK names no family.
    std::string font_sheet_;
    // When the pages come back after their web process has ended, and the
    // timer of the reload that waits for its pause.
    PageRecovery recovery_;
    unsigned recovery_timer_ = 0;

    // Guarded by `handlers_mu_`: set from any thread, called on the main one.
    std::mutex handlers_mu_;
    platform::Handlers handlers_;

    // Event scripts emitted and not yet handed to the views, in order.
    std::mutex events_mu_;
    std::string pending_events_;
    // Main thread only: when events last went to the views, and the timer
    // that sends the next batch.
    static constexpr int64_t event_batch_us = 12'000;
    int64_t last_events_us_ = 0;
    unsigned events_timer_ = 0;

    // Guards `loop_ended_` against the hand-over of work to the main thread.
    std::mutex loop_mu_;
    bool loop_ended_ = false;

    std::unique_ptr<Updater> updater_;
    std::unique_ptr<Analytics> analytics_;
    std::mutex notify_mu_;
};

}  // namespace velmont_deck::gtk
