/*
 * Runs the desktop shell on GTK: it opens windows that each hold one WebKit view, carries events
 * and channel messages to their pages, and serves hot keys, themes, dialogs and notifications.
 * Windows and views are touched only on the thread that built the platform; other threads reach
 * them through on_main, which waits for the result, or post_main, which does not. Signal handlers
 * get the window record as their data and pass it on to the platform's methods. Windows can be
 * made only once run has started the application, and after the loop has ended new steps are
 * refused.
 */
#include "platform/gtk/gtk_platform.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <keybinder.h>
#include <libnotify/notify.h>
#include <unistd.h>
#include <webkit2/webkit2.h>


#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <future>

#include "base/app_config.hpp"
#include "http/http_client.hpp"
#include "json/write.hpp"
#include "platform/gtk/analytics.hpp"
#include "platform/gtk/bridge_origin.hpp"
#include "platform/gtk/hotkey_names.hpp"
#include "platform/gtk/interface_font.hpp"
#include "platform/gtk/lock_grabs.hpp"
#include "platform/gtk/menu_bar.hpp"
#include "platform/gtk/paste_keystroke.hpp"
#include "platform/gtk/portal_shortcuts.hpp"
#include "platform/gtk/portal_theme.hpp"
#include "platform/gtk/scheme.hpp"
#include "platform/gtk/software_gl.hpp"
#include "platform/gtk/tray.hpp"
#include "platform/gtk/updater.hpp"
#include "platform/gtk/window.hpp"

#ifndef VDECK_ANALYTICS_HOST
#define VDECK_ANALYTICS_HOST ""
#endif

namespace velmont_deck::gtk {

namespace app_config = velmont_core::app_config;

namespace json = velmont_core::json;
using platform::Result;
using platform::Status;

namespace {

std::string not_found(std::string_view label) { return "window not found: " + std::string(label); }
const std::string loop_gone = "the event loop has ended";

// Steps handed to the main thread and not yet run or dropped.
std::atomic<int> deferred_steps{0};

// Steps handed to the main thread run later, in the order they were handed.
void defer(std::function<void()> step) {
    // Counted before the step is queued and uncounted only when its source is destroyed, so
    // finish_loop, which waits for zero, cannot overlook a step that is queued or still running.
    ++deferred_steps;
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
            (*static_cast<std::function<void()>*>(p))();
            return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(step)),
        [](gpointer p) {
            // GLib calls this when the source goes, whether or not the step ran, so the function
            // is freed on both paths and must not be deleted in the callback above.
            delete static_cast<std::function<void()>*>(p);
            --deferred_steps;
        });
}

// The result carries its own quotes, so callers put none around it: main becomes "main". If the
// writer fails, an empty literal stands in and the script around it still parses.
std::string js_string(std::string_view s) { return json::write(json::Value(json::lossy_utf8(s))).value_or("\"\""); }

// GDK wants channels from 0 to 1: 51 becomes 0.2 and 255 becomes 1. The divisor is a double, since
// whole-number division would turn all values below 255 into 0.
GdkRGBA to_gdk(platform::Rgba c) { return GdkRGBA{c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0}; }

// The window's inner size in physical pixels; for a window not shown yet,
// the size it will open with.
platform::PhysicalSize inner_size_of(GtkWidget* window) {
    int width = 0, height = 0;
    gtk_window_get_size(GTK_WINDOW(window), &width, &height);
    const int s = gtk_widget_get_scale_factor(window);
    // GTK counts in logical pixels, so 800 by 600 at scale factor 2 gives 1600 by 1200. The lower
    // bound of 0 comes before the cast, as a negative number would turn into a huge unsigned one.
    return platform::PhysicalSize{static_cast<uint32_t>(std::max(0, width * s)),
                                  static_cast<uint32_t>(std::max(0, height * s))};
}

// Takes over the error: the message is copied first and the error then freed, so callers must not
// touch it afterwards. A null error, or one without a message, gives the fallback.
std::string gerror_text(GError* error, const char* fallback) {
    std::string text = error && error->message ? error->message : fallback;
    if (error) g_error_free(error);
    return text;
}

// The bridge each page starts with: its window's label and the one way to
// the native side, which answers every message with {"ok"} or {"err"}.
std::string bootstrap_script(std::string_view label) {
    // The handler is looked up once inside the closure, and the object is frozen and its property
    // fixed, so a page script cannot swap either later. String() makes each message arrive as
    // text, which the layout checks on the native side rely on.
    return "(() => {\n"
           "  const handler = window.webkit.messageHandlers.deck;\n"
           "  const deck = Object.freeze({\n"
           "    label: " +
           js_string(label) +
           ",\n"
           "    post: (message) => handler.postMessage(String(message)),\n"
           "  });\n"
           "  Object.defineProperty(window, \"__DECK__\", { value: deck, writable: false, configurable: false });\n"
           "})();\n";
}

// Only the ending counts, and in lower case: Adwaita-dark is dark, Adwaita is not. A missing name
// counts as light, and g_free accepts the null.
bool theme_name_dark(GtkSettings* settings) {
    gchar* name = nullptr;
    g_object_get(settings, "gtk-theme-name", &name, nullptr);
    bool dark = name && g_str_has_suffix(name, "-dark");
    g_free(name);
    return dark;
}

// --- GTK and WebKit signal handlers -------------------------------------------

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer w) {
    auto* win = static_cast<GtkPlatform::Window*>(w);
    // The two results are opposite in sense: on_close_requested says true to close, while GTK
    // takes TRUE from this signal as "handled" and keeps the window. FALSE lets GTK destroy it,
    // which leads to on_destroy.
    return win->owner->on_close_requested(*win) ? FALSE : TRUE;
}

gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer w) {
    auto* win = static_cast<GtkPlatform::Window*>(w);
    win->owner->on_focus(*win, true);
    // FALSE lets GTK's own focus handling go on after this.
    return FALSE;
}

gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer w) {
    auto* win = static_cast<GtkPlatform::Window*>(w);
    win->owner->on_focus(*win, false);
    return FALSE;
}

void on_destroy(GtkWidget*, gpointer w) {
    auto* win = static_cast<GtkPlatform::Window*>(w);
    // The record is erased inside this call, so win must not be used after it.
    win->owner->on_destroyed(*win);
}

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer w) {
    auto* win = static_cast<GtkPlatform::Window*>(w);
    win->owner->on_script_message(*win, value, reply);
    return TRUE;
}

// Only the embedded pages are ever shown; links leave through the open
// commands, never by navigating a view.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
    // TRUE tells WebKit that the decision was settled here, so each branch returning it has to use
    // or ignore the decision first. The other kinds, such as responses, return FALSE and get
    // WebKit's default treatment.
    switch (type) {
        case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
            WebKitNavigationAction* action =
                webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
            const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
            if (uri && bridge_origin::may_call_commands(uri)) webkit_policy_decision_use(decision);
            else webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
            webkit_policy_decision_ignore(decision);
            return TRUE;
        default:
            return FALSE;
    }
}

// Null tells WebKit that no view is provided, so a page's window.open opens nothing.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer w) {
    auto* win = static_cast<GtkPlatform::Window*>(w);
    win->owner->on_page_gone(*win);
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer w) {
    auto* win = static_cast<GtkPlatform::Window*>(w);
    // A load commits before it finishes. The commit is where the old page's state is dropped; the
    // finish is where recovery of the other windows goes on. The started and redirected events
    // match neither test.
    if (event == WEBKIT_LOAD_COMMITTED) win->owner->on_page_committed(*win);
    if (event == WEBKIT_LOAD_FINISHED) win->owner->on_page_finished(*win);
}

// The view and its content manager may outlive the window record, or the
// record the view: no signal of theirs reaches the record after this.
void disconnect_view(GtkPlatform::Window& w) {
    // Handlers are matched by their data, so only those connected with this record go; the
    // decide-policy and create handlers, which have null data, stay. The content manager is
    // fetched through the view, so this has to run while the view still exists.
    g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(w.view), &w);
    g_signal_handlers_disconnect_by_data(w.view, &w);
}

// The entry comes from register_hotkey and belongs to the binding, which frees it when the key is
// unbound, so it is only read here.
void on_keybinder(const char*, void* data) {
    auto* entry = static_cast<std::pair<GtkPlatform*, uint32_t>*>(data);
    entry->first->on_hotkey(entry->second);
}

// These three are connected swapped, so the platform comes as the first argument and whatever the
// signal passes after it goes unread.
void on_app_startup(GtkPlatform* self) { self->on_startup(); }
void on_app_activate(GtkPlatform* self) { self->on_activate(); }
void on_theme_name(GtkPlatform* self) { self->on_system_theme(theme_name_dark(gtk_settings_get_default())); }

WebKitWebView* on_create_automation_view(WebKitAutomationSession*, gpointer self) {
    return static_cast<GtkPlatform*>(self)->main_view();
}

// WebDriver asks for a browsing context: it drives the main window.
void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, "velmont-deck");
    unsigned major = 0, minor = 0, micro = 0;
    // Parts the version does not have keep their 0, so 1.4 is reported as 1.4.0. The copy into a
    // string gives sscanf the closing zero byte it needs.
    std::sscanf(std::string(app_config::version).c_str(), "%u.%u.%u", &major, &minor, &micro);
    webkit_application_info_set_version(info, major, minor, micro);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_automation_view), self);
}

using FolderPicked = std::function<void(std::optional<std::string>)>;

// Ends what bridge_pick_folder began. Any response but accept, such as cancel or closing the
// dialog, leaves picked empty, so the callback hears of every outcome and a waiting caller is
// answered.
void on_folder_response(GtkNativeDialog* dialog, gint response, gpointer p) {
    auto* done = static_cast<FolderPicked*>(p);
    std::optional<std::string> picked;
    if (response == GTK_RESPONSE_ACCEPT) {
        if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
            picked = name;
            g_free(name);
        }
    }
    (*done)(std::move(picked));
    // The callback and the dialog's reference were both made in bridge_pick_folder and are given
    // up here, after the answer has been passed on.
    delete done;
    g_object_unref(dialog);
}

}  // namespace

// --- construction, event loop -------------------------------------------------------

GtkPlatform::GtkPlatform(Options options) : options_(std::move(options)), main_thread_(std::this_thread::get_id()) {
    // WebKit opens a remote inspector on the address these name, through
    // which any local process could script the views. Only WebDriver's
    // automation start may open the views to a driver, and it hands its own
    // address over in WEBKIT_INSPECTOR_SERVER. Cleared before any thread
    // starts, as the environment is not safe to change later.
    unsetenv("WEBKIT_INSPECTOR_HTTP_SERVER");
    if (!options_.automation) unsetenv("WEBKIT_INSPECTOR_SERVER");
    if (software_gl::only_software()) software_gl::keep_out_of_process();
    // The AppImage runtime sets this to the path of the image file. Unset and empty are treated
    // alike: the updater gets an empty path.
    const char* appimage = std::getenv("APPIMAGE");
    updater_ = std::make_unique<Updater>(UpdaterConfig{
        std::string(app_config::update_endpoint()), std::string(app_config::update_public_key()),
        std::string(app_config::version), appimage && *appimage ? std::filesystem::path(appimage) : std::filesystem::path()});
    analytics_ = std::make_unique<Analytics>(AnalyticsConfig{std::string(app_config::analytics_key()),
                                                             VDECK_ANALYTICS_HOST, std::string(app_config::version)});
}

GtkPlatform::~GtkPlatform() {
    // A reload still waiting for its pause must not reach a platform gone.
    if (recovery_timer_) g_source_remove(recovery_timer_);
}

// Runs f on the main thread and hands back its result; `gone` is the answer when the loop has
// ended. The calling thread waits until f has run, which is why callers may capture their own
// arguments and locals by reference. Exceptions thrown by f come out of result.get() in the
// caller.
template <class F, class R>
R GtkPlatform::on_main(F f, R gone) {
    // On the main thread f runs in place: waiting there for a queued step would block the very
    // loop that has to run it.
    if (std::this_thread::get_id() == main_thread_) return f();
    // A packaged task can only be moved, while std::function needs something it can copy, so the
    // queued step holds it through a shared pointer.
    auto task = std::make_shared<std::packaged_task<R()>>(std::move(f));
    auto result = task->get_future();
    {
        std::lock_guard lock(loop_mu_);
        // Tested and queued under one lock, the lock finish_loop takes to set the flag: a step is
        // either queued before the end or refused. The lock is let go before the wait below, as
        // the main thread needs it too.
        if (loop_ended_) return gone;
        defer([task] { (*task)(); });
    }
    try {
        return result.get();
    } catch (const std::future_error&) {
        return gone;  // dropped at shutdown without running
    }
}

// Unlike on_main this does not wait, so the step must own what it uses and must not refer to the
// caller's locals. False means the loop has ended and the step will not run.
bool GtkPlatform::post_main(std::function<void()> step) {
    std::lock_guard lock(loop_mu_);
    if (loop_ended_) return false;
    defer(std::move(step));
    return true;
}

void GtkPlatform::set_handlers(platform::Handlers handlers) {
    std::lock_guard lock(handlers_mu_);
    // The methods that call a handler copy the set under this lock and call after letting it go. A
    // handler may therefore call back into the platform, even to set new handlers, without a
    // deadlock, and one already copied may still run after a change.
    handlers_ = std::move(handlers);
}

// Only stores the configuration and the callback; on_activate uses them once the loop is running.
// The call returns when the loop has ended, or with 101 when no display can be opened, in which
// case neither the window nor the callback comes into play.
int GtkPlatform::run(const platform::WindowConfig& main_window, std::function<void()> ready) {
    main_config_ = main_window;
    ready_ = std::move(ready);
    // Set before the lines below read it back for the window class and the icon name.
    g_set_prgname("velmont-deck");
    g_set_application_name(std::string(app_config::product_name).c_str());
    // The checking form reports a missing display instead of ending the process, which leaves room
    // for the message below.
    if (!gtk_init_check(nullptr, nullptr)) {
        const char* display = std::getenv("DISPLAY");
        std::fprintf(stderr,
                     "velmont-deck: building the application failed: cannot open a display (DISPLAY=%s).\n"
                     "Without a desktop session, run it under a virtual display: xvfb-run -a %s\n",
                     display ? display : "", options_.argv.empty() ? "velmont-deck" : options_.argv[0].c_str());
        return 101;
    }
    // The desktop entry (its StartupWMClass and Icon) knows the program by
    // this one name: the class of its windows and its installed icon. Run
    // from the build folder, no icon theme has it.
    gdk_set_program_class(g_get_prgname());
    GtkIconTheme* icons = gtk_icon_theme_get_default();
    gtk_window_set_default_icon_name(icons && gtk_icon_theme_has_icon(icons, g_get_prgname()) ? g_get_prgname()
                                                                                             : "application-x-executable");
    // One instance per user is kept by the shell's own lock and socket,
    // which work without a session bus too; GApplication does not also try.
    app_ = gtk_application_new(std::string(app_config::bundle_identifier).c_str(), G_APPLICATION_NON_UNIQUE);
    g_signal_connect_swapped(app_, "startup", G_CALLBACK(on_app_startup), this);
    g_signal_connect_swapped(app_, "activate", G_CALLBACK(on_app_activate), this);
    for (int sig : {SIGINT, SIGTERM})
        g_unix_signal_add(
            sig,
            [](gpointer self) -> gboolean {
                // GLib runs this from the main loop and not inside the signal itself, so taking
                // locks and calling handlers is allowed. The source stays in place: a second
                // Ctrl+C still comes here, where begin_exit finds the exit under way and returns.
                static_cast<GtkPlatform*>(self)->begin_exit(false);
                return G_SOURCE_CONTINUE;
            },
            this);
    // The arguments are the program's own: none of them is for GApplication.
    int status = g_application_run(G_APPLICATION(app_), 0, nullptr);
    // Drained before a restart, since execv replaces the process and would take the waiting steps
    // with it.
    finish_loop();
    if (restart_) {
        // Text still in the stdio buffers would be lost when execv replaces the process, so all
        // output streams are written out first.
        std::fflush(nullptr);
        std::vector<char*> argv;
        for (auto& a : options_.argv) argv.push_back(a.data());
        // execv finds the end of the list by this null. The other pointers lead into
        // options_.argv, whose strings must stay as they are until the call.
        argv.push_back(nullptr);
        // The link names the running program's own file, so the restart does not depend on the
        // search path or the current folder. A successful call does not return; after a failed one
        // the message is printed and run returns as usual.
        execv("/proc/self/exe", argv.data());
        std::fprintf(stderr, "velmont-deck: restart failed: %s\n", std::strerror(errno));
    }
    return status;
}

void GtkPlatform::finish_loop() {
    {
        std::lock_guard lock(loop_mu_);
        // Set first: both ways of queueing a step test this flag under the same lock, so from here
        // on the count of waiting steps can only fall.
        loop_ended_ = true;
    }
    // Work handed over before the end still runs, so nobody waits forever;
    // a step that never finishes does not hold the exit up for long.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    // FALSE keeps the iteration from sleeping until something happens, so the deadline is looked
    // at again even when nothing comes in.
    while (deferred_steps.load() > 0 && std::chrono::steady_clock::now() < deadline)
        g_main_context_iteration(nullptr, FALSE);
}

void GtkPlatform::on_startup() {
    // Keeps the application running when its last window has been destroyed; GApplication would
    // otherwise end the loop by itself. The exit goes through g_application_quit in begin_exit.
    g_application_hold(G_APPLICATION(app_));
    keybinder_init();
    GtkSettings* settings = gtk_settings_get_default();
    gboolean prefer_dark = FALSE;
    g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, nullptr);
    system_dark_ = prefer_dark || theme_name_dark(settings);
    // Starts out equal to the system's state, so the first apply_effective_theme sends a theme
    // event only if something has really changed.
    shown_dark_ = system_dark_;
    g_signal_connect_swapped(settings, "notify::gtk-theme-name", G_CALLBACK(on_theme_name), this);
    portal_theme::watch([this](bool dark) { on_system_theme(dark); });
    gchar* font_name = nullptr;
    g_object_get(settings, "gtk-font-name", &font_name, nullptr);
    // Worked out once, before on_activate makes the first window, because attach_view puts the
    // sheet into each view it builds. With no usable families the sheet stays empty and is left
    // out there.
    if (auto families = interface_font::css_families(font_name ? font_name : ""))
        font_sheet_ = interface_font::style_sheet(*families);
    g_free(font_name);

    // An ephemeral manager keeps its data in memory only, so a driven run neither reads nor
    // changes what the user's own runs have stored.
    WebKitWebsiteDataManager* data =
        options_.automation ? webkit_website_data_manager_new_ephemeral() : webkit_website_data_manager_new(nullptr);
    context_ = webkit_web_context_new_with_website_data_manager(data);
    // The context holds its own reference to the manager by now.
    g_object_unref(data);
    scheme::register_on(context_);
    if (options_.automation) {
        webkit_web_context_set_automation_allowed(context_, TRUE);
        g_signal_connect(context_, "automation-started", G_CALLBACK(on_automation_started), this);
    }
    menu_bar::install(app_, this, menus_);
    tray::install(this, tray_items_);
}

void GtkPlatform::on_activate() {
    // The signal can come more than once; only the first makes the main window and calls ready_.
    if (activated_) return;
    activated_ = true;
    auto created = create_on_main(main_config_);
    if (!created) std::fprintf(stderr, "velmont-deck: the main window could not be built: %s\n", created.error().c_str());
    // Called even when the window could not be built, so the callback must not count on there
    // being one.
    if (ready_) ready_();
}

void GtkPlatform::begin_exit(bool restart) {
    // The first request decides: a restart asked for while a quit is under way changes nothing,
    // nor does a quit during a restart. run reads restart_ once the loop has ended.
    if (exiting_) return;
    exiting_ = true;
    restart_ = restart;
    platform::Handlers h;
    {
        std::lock_guard lock(handlers_mu_);
        h = handlers_;
    }
    // The shell hears of the exit on the main thread while the loop has not yet been told to quit.
    if (h.run) h.run(platform::RunEvent::Exit);
    g_application_quit(G_APPLICATION(app_));
}

void GtkPlatform::quit() {
    // The true is there only because on_main has to have a value to return. From another thread
    // this comes back after the exit handler has run.
    on_main([this] { begin_exit(false); return true; }, false);
}

void GtkPlatform::restart() {
    on_main([this] { begin_exit(true); return true; }, false);
}

// --- windows -------------------------------------------------------------------

GtkPlatform::Window* GtkPlatform::find(std::string_view label) {
    // The pointer belongs to windows_ and is good until on_destroyed erases the record, so it must
    // not be kept across anything that may close the window. Main thread only.
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second.get();
}

WebKitWebView* GtkPlatform::main_view() {
    Window* w = find("main");
    return w ? w->view : nullptr;
}

Status GtkPlatform::create_on_main(const platform::WindowConfig& config) {
    // The label is the map's key and the address by which all window calls name their target, so a
    // second window of the same label is refused before anything is built.
    if (find(config.label)) return std::unexpected("a window labelled " + config.label + " already exists");
    if (!app_) return std::unexpected(std::string("the application is not running"));
    // Lives on the heap because the signal handlers keep its address as their data; moving the
    // unique_ptr into the map below leaves that address unchanged.
    auto w = std::make_unique<Window>();
    w->owner = this;
    w->label = config.label;
    w->config = config;

    GtkWidget* win = gtk_application_window_new(app_);
    w->window = win;
    gtk_application_window_set_show_menubar(GTK_APPLICATION_WINDOW(win), config.label == "main");
    gtk_widget_set_name(win, ("vdeck-" + config.label).c_str());
    gtk_window_set_title(GTK_WINDOW(win), config.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(win), static_cast<int>(config.width), static_cast<int>(config.height));
    if (config.min_width || config.min_height) {
        GdkGeometry geometry{};
        // One minimum may be given without the other: a width of 400 alone sets 400 by 0, which
        // leaves the height without a limit.
        geometry.min_width = static_cast<int>(config.min_width.value_or(0));
        geometry.min_height = static_cast<int>(config.min_height.value_or(0));
        gtk_window_set_geometry_hints(GTK_WINDOW(win), nullptr, &geometry, GDK_HINT_MIN_SIZE);
    }
    gtk_window_set_resizable(GTK_WINDOW(win), config.resizable);
    gtk_window_set_decorated(GTK_WINDOW(win), config.decorations);
    if (config.centered) gtk_window_set_position(GTK_WINDOW(win), GTK_WIN_POS_CENTER);
    // A parent that does not exist is passed over without an error, so it has to be made before
    // its child.
    if (config.parent)
        if (Window* parent = find(*config.parent)) gtk_window_set_transient_for(GTK_WINDOW(win), GTK_WINDOW(parent->window));
    // See-through needs a compositing manager; without one the clear pixels
    // of an RGBA window show black, so the window keeps its theme colour.
    const bool see_through = config.transparent && gdk_screen_is_composited(gtk_widget_get_screen(win));
    if (see_through) {
        // The visual can only be chosen before the window is realized, so this comes ahead of
        // showing it. App-paintable then keeps GTK from filling the window with its theme
        // background.
        if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(win))) gtk_widget_set_visual(win, rgba);
        gtk_widget_set_app_paintable(win, TRUE);
    }
    // Added empty; set_window_background later loads its rule into it. It sits on this window's
    // own style context, so a colour set for one window leaves the others alone.
    w->css = gtk_css_provider_new();
    gtk_style_context_add_provider(gtk_widget_get_style_context(win), GTK_STYLE_PROVIDER(w->css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);

    // Has to be set before attach_view, which reads it to give the view a clear background.
    w->see_through = see_through;
    // The other windows' pages run in the main window's web process: one
    // process of WebKit's and the GL driver's memory for them all.
    Window* main = find("main");
    // The new record is not in the map yet, so for the main window itself this search finds
    // nothing and its view is built on the web context.
    attach_view(*w, main ? main->view : nullptr);

    g_signal_connect(win, "delete-event", G_CALLBACK(on_delete), w.get());
    g_signal_connect(win, "focus-in-event", G_CALLBACK(on_focus_in), w.get());
    g_signal_connect(win, "focus-out-event", G_CALLBACK(on_focus_out), w.get());
    g_signal_connect(win, "destroy", G_CALLBACK(on_destroy), w.get());

    // Taken before the move below, after which w is empty.
    Window* raw = w.get();
    // Entered before the window is shown, so that handlers set off by showing it can already find
    // it by its label.
    windows_.emplace(config.label, std::move(w));
    if (config.visible) {
        gtk_widget_show(raw->window);
        app_hidden_ = false;
    }
    return {};
}

// Builds the record's view and starts its page, both for a new window and in recover_pages for one
// whose page has ended. The window, label, config and see_through fields must be set beforehand;
// w.view is overwritten, so an old view must be disconnected and destroyed first.
void GtkPlatform::attach_view(Window& w, WebKitWebView* related) {
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // Injected at document start, so __DECK__ is there before the page's own scripts run, and only
    // into the top frame, so frames inside the page do not get it. The label is part of the
    // script, which is why each window has a content manager of its own.
    WebKitUserScript* script =
        webkit_user_script_new(bootstrap_script(w.label).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    // A user style sheet is there before the page's first layout, and the
    // page's content-security policy does not apply to it.
    if (!font_sheet_.empty()) {
        WebKitUserStyleSheet* sheet =
            webkit_user_style_sheet_new(font_sheet_.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                        WEBKIT_USER_STYLE_LEVEL_USER, nullptr, nullptr);
        webkit_user_content_manager_add_style_sheet(content, sheet);
        webkit_user_style_sheet_unref(sheet);
    }
    // Connected before the name is registered, so no message can arrive while nobody is listening
    // for it.
    g_signal_connect(content, "script-message-with-reply-received::deck", G_CALLBACK(on_message), &w);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "deck", nullptr);

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    // Only the variable's presence counts: VDECK_WEB_CONSOLE=0 turns the output on just as 1 does.
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, std::getenv("VDECK_WEB_CONSOLE") != nullptr);
    // The pages are tables, lists and forms: drawn straight on the CPU, a frame of the matrix
    // is ready several times sooner than through the GL compositor, which on a machine
    // without a GPU is software GL.
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    const gboolean automation = options_.automation;
    // A related view shares the web process of the view it is related to,
    // and its web context with it.
    w.view = WEBKIT_WEB_VIEW(related ? g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related,
                                                    "user-content-manager", content, "settings", settings,
                                                    "is-controlled-by-automation", automation, nullptr)
                                     : g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_,
                                                    "user-content-manager", content, "settings", settings,
                                                    "is-controlled-by-automation", automation, nullptr));
    // The view took its own references to both when it was built, so the ones made here are given
    // back.
    g_object_unref(settings);
    g_object_unref(content);
    g_signal_connect(w.view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
    g_signal_connect(w.view, "create", G_CALLBACK(on_create), nullptr);
    g_signal_connect(w.view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), &w);
    g_signal_connect(w.view, "load-changed", G_CALLBACK(on_load_changed), &w);
    // A clear view in a window without the RGBA visual is never painted: the
    // page would not show at all.
    if (w.see_through) {
        GdkRGBA clear{0, 0, 0, 0};
        webkit_web_view_set_background_color(w.view, &clear);
    }
    // Comes after the clear colour so that one set through set_webview_background wins over it.
    if (w.view_background) webkit_web_view_set_background_color(w.view, &*w.view_background);
    gtk_container_add(GTK_CONTAINER(w.window), GTK_WIDGET(w.view));
    gtk_widget_show(GTK_WIDGET(w.view));
    w.page_gone = false;
    // Loaded last, when the signals are connected, so that on_page_committed and on_page_finished
    // see this load from its start.
    webkit_web_view_load_uri(w.view, bridge_origin::page_uri(w.config.page).c_str());
}

void GtkPlatform::on_page_gone(Window& w) {
    // Marked even during an exit. The flag is what recover_pages looks for, and it stays set until
    // the page is loaded again or the view is replaced.
    w.page_gone = true;
    if (exiting_) return;
    // Every window's page ends with the one process: each tells of it, and
    // they all come back in one step once they have.
    auto pause = recovery_.page_ended(PageRecovery::Clock::now());
    // Each window whose page ended reports here, but a timer is started only when page_ended gives
    // a pause; the reports without one just leave their flag behind.
    if (!pause) return;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*pause).count();
    recovery_timer_ = g_timeout_add(
        static_cast<guint>(ms),
        [](gpointer self) -> gboolean {
            auto* platform = static_cast<GtkPlatform*>(self);
            // The source removes itself when this returns, so its id is forgotten first; otherwise
            // the destructor would try to remove a source that is gone.
            platform->recovery_timer_ = 0;
            platform->recovery_.reloading();
            platform->recover_pages();
            return G_SOURCE_REMOVE;
        },
        this);
}

void GtkPlatform::on_page_committed(Window& w) {
    // These texts were handed over by the page that has just been replaced; the new one has yet to
    // send its own.
    w.kept_texts.clear();
    if (w.label == "main") recovery_.page_back(PageRecovery::Clock::now());
}

void GtkPlatform::on_page_finished(Window& w) {
    if (w.label != "main") return;
    // Second half of a recovery: with the main page back, one window still marked is reason enough
    // to go on. A single call will do, as recover_pages goes through all the windows itself.
    for (const auto& [label, other] : windows_)
        if (other->page_gone) return recover_pages();
}

// The main window's page is loaded again, which starts a new web process for
// it. Once it has loaded, the other windows get new views related to it: a
// view only reloaded would start a process of its own, and one made while the
// main page still loads would cut that load short. A page is loaded by its
// address, whatever became of the view's last load (its process may have
// ended before that load came through).
void GtkPlatform::recover_pages() {
    if (exiting_) return;
    Window* main = find("main");
    if (main && main->page_gone) {
        // Cleared before the load, so the next call goes past this branch. The other windows keep
        // their marks, and on_page_finished calls again for them when this load is done.
        main->page_gone = false;
        webkit_web_view_load_uri(main->view, bridge_origin::page_uri(main->config.page).c_str());
        return;
    }
    // Nothing is lost by leaving here: the marks stay set and the end of this load brings
    // on_page_finished back.
    if (main && webkit_web_view_is_loading(main->view)) return;
    for (auto& [label, w] : windows_) {
        if (!w->page_gone) continue;
        // With no main window there is no view to relate to, so the page is loaded again in the
        // view it already has.
        if (!main) {
            w->page_gone = false;
            webkit_web_view_load_uri(w->view, bridge_origin::page_uri(w->config.page).c_str());
            continue;
        }
        // Focus and size request are lost with the old view, so both are read before it is
        // destroyed. The request matters for windows the user cannot resize, whose size
        // set_inner_size holds by it; -1 means none was set.
        const bool focused = gtk_widget_has_focus(GTK_WIDGET(w->view));
        int width = -1, height = -1;
        gtk_widget_get_size_request(GTK_WIDGET(w->view), &width, &height);
        // Before the destroy, so that nothing the old view sends while going away reaches a record
        // about to get a new one.
        disconnect_view(*w);
        gtk_widget_destroy(GTK_WIDGET(w->view));
        attach_view(*w, main->view);
        gtk_widget_set_size_request(GTK_WIDGET(w->view), width, height);
        if (focused) gtk_widget_grab_focus(GTK_WIDGET(w->view));
    }
}

void GtkPlatform::on_destroyed(Window& w) {
    // GTK runs connected destroy handlers before it destroys the window's children, so the view is
    // still there to be disconnected. The record goes last, as both lines before it read from it.
    disconnect_view(w);
    if (w.css) g_object_unref(w.css);
    windows_.erase(w.label);  // `w` is gone after this
}

bool GtkPlatform::on_close_requested(Window& w) {
    platform::Handlers h;
    {
        std::lock_guard lock(handlers_mu_);
        h = handlers_;
    }
    // True lets on_delete go on to destroy the window, false keeps it. With a handler set its
    // answer holds for every window, the main one included.
    if (h.window) return h.window(w.label, platform::WindowEvent{platform::WindowEvent::Kind::CloseRequested});
    // Without the shell's say, the main window only hides.
    if (w.label == "main") {
        gtk_widget_hide(w.window);
        return false;
    }
    return true;
}

bool GtkPlatform::on_hide_requested(Window& w) {
    platform::Handlers h;
    {
        std::lock_guard lock(handlers_mu_);
        h = handlers_;
    }
    // With no handler to ask, hiding is allowed; otherwise the handler's answer decides.
    return !h.window || h.window(w.label, platform::WindowEvent{platform::WindowEvent::Kind::HideRequested});
}

void GtkPlatform::on_focus(Window& w, bool focused) {
    // The page hears of the change before the shell does. The test in front makes the script do
    // nothing on a page that has not defined the function yet.
    exec_in(w, std::string("window.__DECK_WINDOW__ && window.__DECK_WINDOW__(\"focus\", ") +
                   (focused ? "true" : "false") + ");");
    platform::Handlers h;
    {
        std::lock_guard lock(handlers_mu_);
        h = handlers_;
    }
    using Kind = platform::WindowEvent::Kind;
    if (h.window) h.window(w.label, platform::WindowEvent{focused ? Kind::FocusGained : Kind::FocusLost});
}

// Key presses from keybinder, lock_grabs and the portal all end up here with the id given at
// registration, so the shell cannot tell which way a press came.
void GtkPlatform::on_hotkey(uint32_t id) {
    platform::Handlers h;
    {
        std::lock_guard lock(handlers_mu_);
        h = handlers_;
    }
    if (h.hotkey) h.hotkey(id);
}

void GtkPlatform::on_menu_item(const std::string& id) {
    platform::Handlers h;
    {
        std::lock_guard lock(handlers_mu_);
        h = handlers_;
    }
    if (h.menu) h.menu(id);
}

std::vector<std::string> GtkPlatform::window_labels() {
    return on_main(
        [this] {
            // Copied out on the main thread, where the map changes; the caller gets a snapshot in
            // which a window may since have closed. An empty list is also the answer once the loop
            // has ended.
            std::vector<std::string> labels;
            for (const auto& [label, w] : windows_) labels.push_back(label);
            return labels;
        },
        std::vector<std::string>{});
}

bool GtkPlatform::window_exists(std::string_view label) {
    return on_main([this, label] { return find(label) != nullptr; }, false);
}

Status GtkPlatform::create_window(const platform::WindowConfig& config) {
    return on_main([this, &config] { return create_on_main(config); }, Status(std::unexpected(loop_gone)));
}

// The window operations below share one shape: find the window on the main
// thread, act on it, report a missing window or a finished loop.
#define VDECK_ON_WINDOW(label, ...)                                          \
    on_main(                                                                  \
        [&]() -> Status {                                                     \
            Window* w = find(label);                                          \
            if (!w) return std::unexpected(not_found(label));                 \
            __VA_ARGS__;                                                      \
            return {};                                                        \
        },                                                                    \
        Status(std::unexpected(loop_gone)))

Status GtkPlatform::close_window(std::string_view label) {
    // Destroys at once and sends no close request, so the shell is not asked as it is in
    // close_active. on_destroyed erases the record during this call, which leaves w dangling when
    // it returns.
    return VDECK_ON_WINDOW(label, gtk_widget_destroy(w->window));
}

Status GtkPlatform::show_window(std::string_view label) {
    return VDECK_ON_WINDOW(label, {
        gtk_widget_show(w->window);
        app_hidden_ = false;
    });
}

Status GtkPlatform::hide_window(std::string_view label) { return VDECK_ON_WINDOW(label, gtk_widget_hide(w->window)); }

Status GtkPlatform::focus_window(std::string_view label) {
    return VDECK_ON_WINDOW(label, gtk_window_present(GTK_WINDOW(w->window)));
}

// Tries the pointer's monitor, then the primary one, then the first. The offset of the monitor's
// work area counts too: with an area from x 1920, 1280 wide, a window 800 wide goes to 1920 + 480
// / 2 = 2160. A window larger than the area starts before its edge.
Status GtkPlatform::center_window(std::string_view label) {
    return VDECK_ON_WINDOW(label, {
        // The active screen is the monitor under the pointer.
        GdkDisplay* display = gtk_widget_get_display(w->window);
        GdkSeat* seat = gdk_display_get_default_seat(display);
        int px = 0, py = 0;
        GdkMonitor* monitor = nullptr;
        if (GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr) {
            gdk_device_get_position(pointer, nullptr, &px, &py);
            monitor = gdk_display_get_monitor_at_point(display, px, py);
        }
        if (!monitor) monitor = gdk_display_get_primary_monitor(display);
        if (!monitor) monitor = gdk_display_get_monitor(display, 0);
        if (!monitor) return std::unexpected(std::string("no monitor to centre on"));
        GdkRectangle area;
        gdk_monitor_get_workarea(monitor, &area);
        int width = 0, height = 0;
        gtk_window_get_size(GTK_WINDOW(w->window), &width, &height);
        gtk_window_move(GTK_WINDOW(w->window), area.x + (area.width - width) / 2, area.y + (area.height - height) / 2);
    });
}

Result<bool> GtkPlatform::window_visible(std::string_view label) {
    return on_main(
        [&]() -> Result<bool> {
            Window* w = find(label);
            if (!w) return std::unexpected(not_found(label));
            return static_cast<bool>(gtk_widget_get_visible(w->window));
        },
        Result<bool>(std::unexpected(loop_gone)));
}

Result<bool> GtkPlatform::window_focused(std::string_view label) {
    return on_main(
        [&]() -> Result<bool> {
            Window* w = find(label);
            if (!w) return std::unexpected(not_found(label));
            // Visibility is tested as well, so a hidden window is not reported as focused whatever
            // its active state says.
            return static_cast<bool>(gtk_widget_get_visible(w->window) && gtk_window_is_active(GTK_WINDOW(w->window)));
        },
        Result<bool>(std::unexpected(loop_gone)));
}

Result<platform::Theme> GtkPlatform::window_theme(std::string_view label) {
    return on_main(
        [&]() -> Result<platform::Theme> {
            // The label is only checked for existence: the theme is one for the whole application,
            // so every window gives the same answer.
            if (!find(label)) return std::unexpected(not_found(label));
            return effective_dark() ? platform::Theme::Dark : platform::Theme::Light;
        },
        Result<platform::Theme>(std::unexpected(loop_gone)));
}

// Loading replaces what the window's provider held, so repeated calls do not pile up rules. With
// channels up to 255 the text is at most 56 characters long and fits the buffer. A parse error
// comes back as GTK's own message, freed by gerror_text.
Status GtkPlatform::set_window_background(std::string_view label, platform::Rgba c) {
    return VDECK_ON_WINDOW(label, {
        char css[96];
        std::snprintf(css, sizeof css, "window { background-color: rgba(%u, %u, %u, %.3f); }", c.r, c.g, c.b,
                      c.a / 255.0);
        GError* error = nullptr;
        if (!gtk_css_provider_load_from_data(w->css, css, -1, &error))
            return std::unexpected(gerror_text(error, "the window background could not be set"));
    });
}

// Kept in the record as well as applied, because attach_view reads it again when a window whose
// page has ended gets a new view.
Status GtkPlatform::set_webview_background(std::string_view label, platform::Rgba c) {
    return VDECK_ON_WINDOW(label, {
        w->view_background = to_gdk(c);
        webkit_web_view_set_background_color(w->view, &*w->view_background);
    });
}

Result<platform::PhysicalSize> GtkPlatform::inner_size(std::string_view label) {
    return on_main(
        [&]() -> Result<platform::PhysicalSize> {
            Window* w = find(label);
            if (!w) return std::unexpected(not_found(label));
            return inner_size_of(w->window);
        },
        Result<platform::PhysicalSize>(std::unexpected(loop_gone)));
}

Result<platform::PhysicalSize> GtkPlatform::outer_size(std::string_view label) {
    return on_main(
        [&]() -> Result<platform::PhysicalSize> {
            Window* w = find(label);
            if (!w) return std::unexpected(not_found(label));
            GdkWindow* gdk = gtk_widget_get_window(w->window);
            // Not shown yet, so without a frame: the size it will open with,
            // so that it can be placed before it is first shown.
            if (!gdk) return inner_size_of(w->window);
            // The frame extents take in the window manager's title bar and borders. A frame of 820
            // by 640 at scale factor 2 is reported as 1640 by 1280.
            GdkRectangle frame;
            gdk_window_get_frame_extents(gdk, &frame);
            const int s = gtk_widget_get_scale_factor(w->window);
            return platform::PhysicalSize{static_cast<uint32_t>(std::max(0, frame.width * s)),
                                          static_cast<uint32_t>(std::max(0, frame.height * s))};
        },
        Result<platform::PhysicalSize>(std::unexpected(loop_gone)));
}

Result<platform::PhysicalPosition> GtkPlatform::outer_position(std::string_view label) {
    return on_main(
        [&]() -> Result<platform::PhysicalPosition> {
            Window* w = find(label);
            if (!w) return std::unexpected(not_found(label));
            // An unmapped window has no place on screen yet.
            if (!gtk_widget_get_realized(w->window))
                return std::unexpected(std::string("the window has not been shown yet"));
            int x = 0, y = 0;
            gtk_window_get_position(GTK_WINDOW(w->window), &x, &y);
            const int s = gtk_widget_get_scale_factor(w->window);
            // In physical pixels, so 100, 50 at scale factor 2 gives 200, 100. There is no lower
            // bound as there is for sizes: a window can lie partly beyond the left or top edge,
            // and its position is then negative.
            return platform::PhysicalPosition{x * s, y * s};
        },
        Result<platform::PhysicalPosition>(std::unexpected(loop_gone)));
}

Result<double> GtkPlatform::scale_factor(std::string_view label) {
    return on_main(
        [&]() -> Result<double> {
            Window* w = find(label);
            if (!w) return std::unexpected(not_found(label));
            return static_cast<double>(gtk_widget_get_scale_factor(w->window));
        },
        Result<double>(std::unexpected(loop_gone)));
}

// Takes logical pixels, while inner_size answers in physical ones. The range test is written as a
// negated "is valid" because comparisons with NaN are false, so NaN is refused too; the upper
// bound keeps the rounded value within an int. 799.6 becomes 800.
Status GtkPlatform::set_inner_size(std::string_view label, double width, double height) {
    return VDECK_ON_WINDOW(label, {
        if (!(width >= 1 && height >= 1 && width < 1e6 && height < 1e6))
            return std::unexpected(std::string("invalid window size"));
        const int wide = static_cast<int>(std::lround(width));
        const int high = static_cast<int>(std::lround(height));
        // A window the user cannot resize keeps the size its content and its
        // default ask for, so those are what is sized.
        if (!gtk_window_get_resizable(GTK_WINDOW(w->window))) {
            gtk_window_set_default_size(GTK_WINDOW(w->window), wide, high);
            gtk_widget_set_size_request(GTK_WIDGET(w->view), wide, high);
        }
        gtk_window_resize(GTK_WINDOW(w->window), wide, high);
    });
}

// Takes logical pixels, so a position from outer_position has to be divided by the scale factor
// before it is passed back in. Negative values are allowed; halves round away from zero, 2.5 to 3
// and -2.5 to -3.
Status GtkPlatform::set_outer_position(std::string_view label, double x, double y) {
    return VDECK_ON_WINDOW(label, {
        if (!(std::isfinite(x) && std::isfinite(y) && std::fabs(x) < 1e6 && std::fabs(y) < 1e6))
            return std::unexpected(std::string("invalid window position"));
        gtk_window_move(GTK_WINDOW(w->window), static_cast<int>(std::lround(x)), static_cast<int>(std::lround(y)));
    });
}

// Best called before the window is first shown; on a mapped one the type hint is skipped and the
// rest still applies. The panel mark set at the end is what is_panel and present_panel test.
Status GtkPlatform::make_panel(std::string_view label) {
    return VDECK_ON_WINDOW(label, {
        GtkWindow* win = GTK_WINDOW(w->window);
        // The type hint only counts before the window is first mapped.
        if (!gtk_widget_get_mapped(w->window)) gtk_window_set_type_hint(win, GDK_WINDOW_TYPE_HINT_UTILITY);
        gtk_window_set_keep_above(win, TRUE);
        gtk_window_set_skip_taskbar_hint(win, TRUE);
        gtk_window_set_skip_pager_hint(win, TRUE);
        gtk_window_set_decorated(win, FALSE);
        gtk_window_stick(win);
        w->panel = true;
    });
}

bool GtkPlatform::is_panel(std::string_view label) {
    return on_main(
        [&] {
            Window* w = find(label);
            // A missing window is simply no panel: the answer is false and not an error.
            return w && w->panel;
        },
        false);
}

Status GtkPlatform::present_panel(std::string_view label) {
    return on_main(
        [&]() -> Status {
            Window* w = find(label);
            // An ordinary window is refused just like a missing one, so make_panel has to come
            // first.
            if (!w || !w->panel) return std::unexpected("no panel labelled " + std::string(label));
            gtk_widget_show(w->window);
            // Keep-above and all-workspaces are applied by the window
            // manager when the panel is mapped; asking again is harmless.
            gtk_window_set_keep_above(GTK_WINDOW(w->window), TRUE);
            gtk_window_stick(GTK_WINDOW(w->window));
            // Passing the time of the key press lets the window manager see this as the user's own
            // act and give the panel the focus, where it might hold back a window that raises
            // itself.
            guint32 when = keybinder_get_current_event_time();
            gtk_window_present_with_time(GTK_WINDOW(w->window), when ? when : GDK_CURRENT_TIME);
            // Puts the keyboard focus on the page itself, so typing reaches it at once.
            gtk_widget_grab_focus(GTK_WIDGET(w->view));
            app_hidden_ = false;
            return {};
        },
        Status(std::unexpected(loop_gone)));
}

// --- application ---------------------------------------------------------------------

bool GtkPlatform::app_hidden() {
    return on_main([this] { return app_hidden_; }, false);
}

Status GtkPlatform::hide_app() {
    return on_main(
        [this]() -> Status {
            for (auto& [label, w] : windows_) gtk_widget_hide(w->window);
            // Set only here: hiding the windows one by one through hide_window does not count as
            // hiding the application. Showing any window clears it again.
            app_hidden_ = true;
            return {};
        },
        Status(std::unexpected(loop_gone)));
}

// A fixed choice wins over the desktop's: with Light chosen the answer is false even when
// system_dark_ is true.
bool GtkPlatform::effective_dark() const {
    switch (theme_override_) {
        case platform::ThemeOverride::Dark:
            return true;
        case platform::ThemeOverride::Light:
            return false;
        case platform::ThemeOverride::System:
            break;
    }
    return system_dark_;
}

void GtkPlatform::apply_effective_theme() {
    const bool dark = effective_dark();
    // WebKit follows this setting for the pages' prefers-color-scheme too.
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", static_cast<gboolean>(dark), nullptr);
    // The pages' event is about the visible result, not the setting: going from System to Dark on
    // a dark desktop changes nothing on screen, so no handler is called.
    if (dark == shown_dark_) return;
    shown_dark_ = dark;
    platform::Handlers h;
    {
        std::lock_guard lock(handlers_mu_);
        h = handlers_;
    }
    if (!h.window) return;
    // The labels are copied first because a handler may open or close windows, which would change
    // the map in the middle of a walk over it.
    std::vector<std::string> labels;
    for (const auto& [label, w] : windows_) labels.push_back(label);
    platform::WindowEvent event{platform::WindowEvent::Kind::ThemeChanged,
                                dark ? platform::Theme::Dark : platform::Theme::Light};
    for (const auto& label : labels) h.window(label, event);
}

void GtkPlatform::set_theme(platform::ThemeOverride theme) {
    on_main(
        [this, theme] {
            // Stored first, as apply_effective_theme works out the result from it.
            theme_override_ = theme;
            apply_effective_theme();
            return true;
        },
        false);
}

void GtkPlatform::on_system_theme(bool dark) {
    // Remembered even while a fixed theme is chosen, so a later return to System finds the
    // desktop's present state.
    system_dark_ = dark;
    apply_effective_theme();
}

// --- events and channels ----------------------------------------------------------

void GtkPlatform::exec_in(Window& w, const std::string& script) {
    // Main thread only. No callback is passed, so a script's result, or an exception it throws, is
    // not reported back here.
    webkit_web_view_evaluate_javascript(w.view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
}

Status GtkPlatform::emit(std::string_view event, const json::Value& payload) {
    auto text = json::write(payload);
    // A value that cannot be written is reported before anything joins the batch, so it cannot
    // spoil the events already waiting there.
    if (!text) return std::unexpected(text.error().message);
    return emit_text(event, std::move(*text));
}

// An apply sends an event per operation, thousands in a second: the events
// reach each view in batches, in the order they came, each batch one JSON text
// that the page reads with its JSON reader (much faster than compiling as many
// calls as script). A lone event goes at once; a stream goes at most once per
// `event_batch_us`. Every answer and channel message takes the events before
// it along first.
Status GtkPlatform::emit_text(std::string_view event, std::string payload) {
    bool first = false;
    {
        std::lock_guard lock(events_mu_);
        first = pending_events_.empty();
        // The batch is one JSON array left open: event a with payload 1 and then b with 2 make
        // [["a",1],["b",2], and deliver_events adds the last bracket. The payload goes in
        // unchecked, so it must be whole JSON text; a broken one would spoil the batch for the
        // other events in it.
        pending_events_ += first ? "[" : ",";
        pending_events_ += "[" + js_string(event) + ",";
        pending_events_ += payload;
        pending_events_ += "]";
    }
    // From the main thread at once, as before the answer that may follow.
    if (std::this_thread::get_id() == main_thread_) {
        // Sends the whole batch, events from other threads that came earlier included, so their
        // order holds.
        deliver_events();
        return {};
    }
    // Only the event that opens a batch queues a step; those after it travel with the same batch.
    // Success here means queued, not delivered.
    if (first && !post_main([this] { events_due(); })) return std::unexpected(loop_gone);
    return {};
}

void GtkPlatform::events_due() {
    // Two of these steps can be waiting at once, since a delivery from the main thread may empty
    // the batch before the first has run and the next event then queues another. The timer already
    // set serves both.
    if (events_timer_) return;
    // What is left of the pause since the last delivery. If the batch time were 10000 and 4000 had
    // passed, 6000 would remain and the timer below would get 6000 / 1000 + 1 = 7 ms; the added
    // one makes up for the division rounding down.
    const gint64 wait_us = last_events_us_ + event_batch_us - g_get_monotonic_time();
    if (wait_us <= 0) {
        deliver_events();
        return;
    }
    events_timer_ = g_timeout_add(
        static_cast<guint>(wait_us / 1000 + 1),
        [](gpointer self) -> gboolean {
            auto* platform = static_cast<GtkPlatform*>(self);
            platform->events_timer_ = 0;
            platform->deliver_events();
            return G_SOURCE_REMOVE;
        },
        this);
}

void GtkPlatform::deliver_events() {
    if (events_timer_) {
        // This delivery takes everything, so the timer has nothing left to do. When the timer
        // itself calls, it has already set its id to 0 and is not removed twice.
        g_source_remove(events_timer_);
        events_timer_ = 0;
    }
    std::string batch;
    {
        std::lock_guard lock(events_mu_);
        // The swap keeps the lock short, so threads that emit do not wait while scripts are built.
        // It also leaves the batch empty, which makes the next event open a new one and queue its
        // step.
        batch.swap(pending_events_);
    }
    // Common, because channel messages call this whether or not events are waiting.
    if (batch.empty()) return;
    batch += "]";
    std::string scripts = "window.__DECK_EVENTS__ && window.__DECK_EVENTS__(";
    // Each quote in the batch gains a backslash when it is written as a string; a quarter more
    // leaves room for them, and the 2 is for the closing characters. It is only an estimate, and
    // the string grows if it falls short.
    scripts.reserve(scripts.size() + batch.size() + batch.size() / 4 + 2);
    // Built from texts the writers made, so always UTF-8.
    (void)json::append_string(scripts, batch);
    scripts += ");";
    last_events_us_ = g_get_monotonic_time();
    for (auto& [label, w] : windows_) exec_in(*w, scripts);
}

// The message goes into the script as it stands, so it must be JSON text: channel 5 with {"a":1}
// calls __DECK_CHANNEL__(5, {"a":1}). The script is built on the calling thread, and only the
// delivery goes to the main one.
Status GtkPlatform::send_channel(std::string_view window, uint32_t channel, std::string_view message) {
    std::string script = "window.__DECK_CHANNEL__ && window.__DECK_CHANNEL__(" + std::to_string(channel) + ", " +
                         std::string(message) + ");";
    // Channel ids are numbered per window: only the calling view hears it.
    auto deliver = [this, label = std::string(window), script = std::move(script)] {
        // Events emitted before this message go out first, so the page sees both in the order they
        // were sent.
        deliver_events();
        // Looked up when the step runs, as the window may have closed since it was queued; the
        // message is then dropped.
        if (Window* w = find(label)) exec_in(*w, script);
    };
    if (std::this_thread::get_id() == main_thread_) {
        // Only a call from the main thread learns that the window is missing. From other threads
        // success means no more than that the message was queued.
        if (!find(window)) return std::unexpected(not_found(window));
        deliver();
        return {};
    }
    if (!post_main(std::move(deliver))) return std::unexpected(loop_gone);
    return {};
}

// --- services ---------------------------------------------------------------------

void GtkPlatform::bridge_pick_folder(std::string title, std::function<void(std::optional<std::string>)> done) {
    // Main thread only. It returns as soon as the dialog is shown, and the answer comes later
    // through done, with none when the user cancels. The dialog may be open without a main window,
    // in which case it has no parent.
    Window* main = find("main");
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        title.empty() ? "Choose a folder" : title.c_str(), main ? GTK_WINDOW(main->window) : nullptr,
        GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Open", "_Cancel");
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    // Outlives this call on the heap, as the response comes later; on_folder_response deletes it.
    auto* callback = new std::function<void(std::optional<std::string>)>(std::move(done));
    g_signal_connect(dialog, "response", G_CALLBACK(on_folder_response), callback);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

// Blocks until the user has answered. On the main thread the dialog runs a loop of its own, for
// waiting on a future there would stop the loop the dialog needs; other threads post the dialog
// and wait for its answer. A cancelled dialog and an ended loop both give none.
std::optional<std::filesystem::path> GtkPlatform::pick_folder(std::optional<std::string> title) {
    if (std::this_thread::get_id() == main_thread_) {
        Window* main = find("main");
        GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
            title ? title->c_str() : "Choose a folder", main ? GTK_WINDOW(main->window) : nullptr,
            GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Open", "_Cancel");
        std::optional<std::filesystem::path> picked;
        if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
            if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
                picked = std::filesystem::path(name);
                g_free(name);
            }
        }
        g_object_unref(dialog);
        return picked;
    }
    // Shared because the callback is stored in a std::function, which has to be copyable, and a
    // promise is not.
    auto answer = std::make_shared<std::promise<std::optional<std::string>>>();
    auto picked = answer->get_future();
    // An empty title stands for none: bridge_pick_folder puts its default in for it.
    if (!post_main([this, answer, title = title.value_or("")] {
            bridge_pick_folder(title, [answer](std::optional<std::string> p) { answer->set_value(std::move(p)); });
        }))
        return std::nullopt;
    try {
        auto path = picked.get();
        if (!path) return std::nullopt;
        return std::filesystem::path(*path);
    } catch (const std::future_error&) {
        return std::nullopt;
    }
}

Status GtkPlatform::write_clipboard(std::string_view text) {
    return on_main(
        [&]() -> Status {
            GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
            // The length goes along because a view need not end in a zero byte. GTK makes its own
            // copy, so the text need not outlive the call.
            gtk_clipboard_set_text(clipboard, text.data(), static_cast<gint>(text.size()));
            return {};
        },
        Status(std::unexpected(loop_gone)));
}

// A Linux desktop asks no permission for notifications.
bool GtkPlatform::notifications_permitted() { return true; }
bool GtkPlatform::request_notification_permission() { return true; }

Status GtkPlatform::notify(std::string_view title, std::string_view body) {
    // The notification daemon answers over D-Bus; without one this fails,
    // which callers treat as best effort.
    std::lock_guard lock(notify_mu_);
    // This runs on the caller's thread, so the lock above keeps two callers from initialising the
    // library at once. A failed start is not remembered: the next notification tries again.
    if (!notify_is_initted() && !notify_init(std::string(app_config::product_name).c_str()))
        return std::unexpected(std::string("notifications are not available"));
    NotifyNotification* n =
        notify_notification_new(std::string(title).c_str(), std::string(body).c_str(), nullptr);
    GError* error = nullptr;
    const bool shown = notify_notification_show(n, &error);
    g_object_unref(n);
    if (!shown) return std::unexpected(gerror_text(error, "the notification could not be shown"));
    return {};
}

PortalShortcuts* GtkPlatform::portal() {
    // The session bus is tried once, and the outcome holds for good: after a failure each later
    // call returns null without trying again. The flag has no lock, so this is for the main thread
    // only; the first call waits for the bus.
    if (!portal_probed_) {
        portal_probed_ = true;
        if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
            portal_ = PortalShortcuts::connect(
                bus, [this](uint32_t id) { on_hotkey(id); },
                [this](const std::string& reason) { on_hotkeys_failed(reason); });
            g_object_unref(bus);
        }
    }
    return portal_.get();
}

void GtkPlatform::schedule_portal_bind() {
    // A bind already waiting will take this change along, since it reads portal_keys_ only when it
    // fires. Registering five keys in a row therefore leads to one bind with all five and not to
    // five binds.
    if (portal_bind_source_) return;
    portal_bind_source_ = g_timeout_add(
        100,
        [](gpointer p) -> gboolean {
            auto* self = static_cast<GtkPlatform*>(p);
            // Cleared before the bind, so a key registered afterwards can schedule the next one.
            self->portal_bind_source_ = 0;
            std::vector<PortalShortcuts::Shortcut> set;
            // The whole set is passed each time, not just the change; after unregister_all_hotkeys
            // it may be empty.
            for (const auto& [id, trigger] : self->portal_keys_)
                set.push_back({id, trigger, "Velmont Deck: Command Palette (" + trigger + ")"});
            if (PortalShortcuts* portal = self->portal()) portal->bind(std::move(set));
            return G_SOURCE_REMOVE;
        },
        this);
}

void GtkPlatform::on_hotkeys_failed(const std::string& reason) {
    platform::Handlers h;
    {
        std::lock_guard lock(handlers_mu_);
        h = handlers_;
    }
    if (h.hotkeys_failed) h.hotkeys_failed(reason);
}

bool GtkPlatform::hotkeys_available() {
    // keybinder is asked first, so where it works the portal is not contacted at all. Otherwise
    // this call may be the one that connects to it.
    return on_main([this] { return keybinder_supported() || portal() != nullptr; }, false);
}

// Takes one of two ways: keybinder where it is supported, which knows at once whether the key
// could be had, or else the desktop portal, which is told later. Either way a key counts as a
// duplicate by its id, not by its combination.
Status GtkPlatform::register_hotkey(const platform::HotKeyGrab& key) {
    return on_main(
        [&]() -> Status {
            if (!keybinder_supported()) {
                if (!portal()) return std::unexpected(std::string("global hot keys are not available in this session"));
                auto trigger = hotkey_names::portal_trigger(key);
                if (!trigger) return std::unexpected("the key " + key.key + " cannot be used as a global hot key here");
                if (!portal_keys_.emplace(key.id, *trigger).second)
                    return std::unexpected("the hot key " + *trigger + " is already registered");
                // Success here means only that the key will be part of the next bind; a later
                // failure is reported through on_hotkeys_failed.
                schedule_portal_bind();
                return {};
            }
            auto accel = hotkey_names::accelerator(key);
            if (!accel) return std::unexpected("the key " + key.key + " cannot be used as a global hot key here");
            if (hotkeys_.contains(key.id)) return std::unexpected("the hot key " + *accel + " is already registered");
            // Handed to the binding as its data: on_keybinder reads it at each press, and the
            // function passed with it deletes it when the key is unbound.
            auto* entry = new std::pair<GtkPlatform*, uint32_t>(this, key.id);
            if (!keybinder_bind_full(accel->c_str(), on_keybinder, entry,
                                     [](gpointer p) { delete static_cast<std::pair<GtkPlatform*, uint32_t>*>(p); })) {
                return std::unexpected("the hot key " + *accel + " could not be grabbed (another application may hold it)");
            }
            if (!lock_grabs::grab(*accel, [this, id = key.id] { on_hotkey(id); })) {
                // The key counts as registered only with both grabs, so the first is undone when
                // the second fails.
                keybinder_unbind_all(accel->c_str());
                return std::unexpected("the hot key " + *accel + " could not be grabbed (another application may hold it)");
            }
            // Recorded last, so unregister_all_hotkeys finds only keys for which both grabs are
            // held.
            hotkeys_.emplace(key.id, *accel);
            return {};
        },
        Status(std::unexpected(loop_gone)));
}

Status GtkPlatform::unregister_all_hotkeys() {
    return on_main(
        [this]() -> Status {
            for (const auto& [id, accel] : hotkeys_) {
                keybinder_unbind_all(accel.c_str());
                lock_grabs::ungrab(accel);
            }
            hotkeys_.clear();
            // With no portal keys there is nothing to take back, and the portal is left alone.
            // Otherwise the delay helps again: new keys registered before the timer fires go into
            // the same bind, so the empty set in between is not sent.
            if (!portal_keys_.empty()) {
                portal_keys_.clear();
                schedule_portal_bind();
            }
            return {};
        },
        Status(std::unexpected(loop_gone)));
}

// X has no permission for synthetic keystrokes.
bool GtkPlatform::paste_permitted(bool) { return true; }

void GtkPlatform::send_paste_keystroke() {
    on_main([] { paste_keystroke::send_ctrl_v(); return true; }, false);
}

// Not passed through on_main: the work is done on the calling thread, so the windows stay
// responsive only when the caller is not the main thread.
Result<std::optional<platform::UpdateInfo>> GtkPlatform::check_update() { return updater_->check(); }

Status GtkPlatform::install_update() { return updater_->install(); }

Status GtkPlatform::track_event(std::string_view name, const std::optional<json::Value>& props) {
    return analytics_->track(name, props);
}

void GtkPlatform::flush_analytics() { analytics_->flush(); }

Result<platform::HttpResponse> GtkPlatform::http_get(std::string_view url, std::size_t max_bytes,
                                                     std::chrono::seconds time_limit) {
    return http_client::platform_get(url, max_bytes, time_limit);
}

// --- menu's standard items ----------------------------------------------------------

WebKitWebView* GtkPlatform::active_view() {
    // Null when no window is active or the active one is not in windows_, so callers must test the
    // result.
    GtkWindow* active = gtk_application_get_active_window(app_);
    for (auto& [label, w] : windows_)
        if (GTK_WINDOW(w->window) == active) return w->view;
    return nullptr;
}

void GtkPlatform::toggle_maximize_active() {
    if (GtkWindow* active = gtk_application_get_active_window(app_)) {
        if (gtk_window_is_maximized(active)) gtk_window_unmaximize(active);
        else gtk_window_maximize(active);
    }
}

void GtkPlatform::iconify_active() {
    if (GtkWindow* active = gtk_application_get_active_window(app_)) gtk_window_iconify(active);
}

// Unlike close_window this goes through on_delete, so the shell may refuse and the main window may
// only hide.
void GtkPlatform::close_active() {
    // A close request, as if the window's own close button was used.
    if (GtkWindow* active = gtk_application_get_active_window(app_)) gtk_window_close(active);
}

void GtkPlatform::show_about() {
    Window* main = find("main");
    // The temporary strings last until the end of this statement, which covers the call that reads
    // them. The closing null ends the list of property names and values.
    gtk_show_about_dialog(main ? GTK_WINDOW(main->window) : nullptr, "program-name",
                          std::string(app_config::product_name).c_str(), "version",
                          std::string(app_config::version).c_str(), "logo-icon-name", gtk_window_get_default_icon_name(),
                          nullptr);
}

}  // namespace velmont_deck::gtk
