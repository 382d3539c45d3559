/*
 * Implements the platform interface in memory, without a display. Windows are records in a map,
 * and calls to services such as the clipboard, notifications and URL opening are appended to lists
 * that accessors return as copies. Setters choose the answers and failures that later calls give.
 * Events and channel messages are kept as shared JSON text, listed for the whole platform and per
 * receiving window, and handed to the printer if there is one. mu_ guards this state; a separate
 * mutex guards the queue of steps that one thread runs in order.
 */
#include "platform/headless/headless_platform.hpp"

#include <cmath>
#include <cstdlib>
#include <future>

#include "json/parse.hpp"
#include "json/write.hpp"

namespace velmont_deck::platform {

namespace json = velmont_core::json;

namespace {

// A screen size for centring; nothing depends on its value.
constexpr double screen_width = 1920;
// Centring subtracts the window from the screen and halves the rest: a 1280 by 860 window lands at
// x 320, y 110.
constexpr double screen_height = 1080;

std::string not_found(std::string_view label) { return "window not found: " + std::string(label); }

}  // namespace

// Starts with one window, "main", already present, so callers need not create it. The thread
// starts last, when the members it uses are constructed and set.
HeadlessPlatform::HeadlessPlatform(Printer printer) : printer_(std::move(printer)) {
    WindowRecord main;
    main.config.label = "main";
    main.config.title = "Velmont Deck";
    main.config.width = 1280;
    main.config.height = 860;
    main.config.min_width = 880;
    main.config.min_height = 560;
    windows_.emplace("main", std::move(main));
    // A non-empty DECK_IPC_PICK becomes the first answer of pick_folder; set_pick can replace it
    // later.
    if (const char* pick = std::getenv("DECK_IPC_PICK"); pick && *pick) pick_ = std::filesystem::path(pick);
    main_thread_ = std::thread([this] { run_main(); });
}

// Stops the queue and waits for the thread to finish the steps it had already accepted. It must
// not run on that thread, which cannot join itself.
HeadlessPlatform::~HeadlessPlatform() {
    {
        // The flag is set under the lock so that the thread cannot miss it between testing its
        // condition and going to sleep.
        std::lock_guard lock(main_mu_);
        main_stop_ = true;
    }
    main_cv_.notify_all();
    main_thread_.join();
}

// Runs posted steps one at a time, in the order they were posted. A step must not throw, since an
// exception leaving the thread function ends the program.
void HeadlessPlatform::run_main() {
    for (;;) {
        std::function<void()> step;
        {
            std::unique_lock lock(main_mu_);
            main_cv_.wait(lock, [&] { return main_stop_ || !main_queue_.empty(); });
            // The wait ends on stop or on work, so an empty queue here means stop. Testing the
            // queue and not the flag lets steps accepted before the stop still run.
            if (main_queue_.empty()) return;
            step = std::move(main_queue_.front());
            main_queue_.pop_front();
        }
        // Runs with the lock released, so a step may itself call post_main.
        step();
    }
}

// True means that the step is queued and will run; false means that the platform is stopping and
// the step was dropped.
bool HeadlessPlatform::post_main(std::function<void()> step) {
    {
        std::lock_guard lock(main_mu_);
        if (main_stop_) return false;
        main_queue_.push_back(std::move(step));
    }
    main_cv_.notify_one();
    return true;
}

// Waits until the steps queued before the call have run, by posting a marker behind them. On the
// main thread it returns at once, because waiting there for a later step would never end. If the
// marker is refused, there is no wait.
void HeadlessPlatform::drain_main() {
    if (std::this_thread::get_id() == main_thread_.get_id()) return;
    std::promise<void> done;
    auto ran = done.get_future();
    if (post_main([&done] { done.set_value(); })) ran.wait();
}

void HeadlessPlatform::set_handlers(Handlers) {
    // Nothing here ever produces a window, run or hot-key event.
}

// Callers hold mu_, and the pointer is good only while they do, since another thread could close
// the window afterwards.
HeadlessPlatform::WindowRecord* HeadlessPlatform::find(std::string_view label) {
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : &it->second;
}

// Looks the window up and runs f on it under mu_, or returns the "not found" error without calling
// f. f must not call methods that lock mu_ again.
template <class F>
Status HeadlessPlatform::with_window(std::string_view label, F f) {
    std::lock_guard lock(mu_);
    WindowRecord* w = find(label);
    if (!w) return std::unexpected(not_found(label));
    f(*w);
    return {};
}

// Turns a stored message into the form the accessors return, parsing its text anew at each
// reading. The Sent entries share one text, so a message heard by several windows is not copied
// for each.
HeadlessPlatform::Delivery HeadlessPlatform::delivery(const Sent& sent) {
    // The text was written from a value, so it always reads back.
    return Delivery{sent.kind, sent.name, sent.window, sent.channel, json::parse(*sent.payload).value_or(nullptr)};
}

std::optional<HeadlessPlatform::WindowRecord> HeadlessPlatform::window(std::string_view label) const {
    std::lock_guard lock(mu_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return std::nullopt;
    // Messages are stored apart from the window records, so they are added to this copy. The
    // caller gets a snapshot that later calls do not change.
    WindowRecord copy = it->second;
    if (auto heard = received_.find(label); heard != received_.end())
        for (const Sent& sent : heard->second) copy.received.push_back(delivery(sent));
    return copy;
}

std::vector<HeadlessPlatform::Delivery> HeadlessPlatform::emitted() const {
    std::lock_guard lock(mu_);
    std::vector<Delivery> out;
    out.reserve(emitted_.size());
    for (const Sent& sent : emitted_) out.push_back(delivery(sent));
    return out;
}
std::vector<HeadlessPlatform::Opened> HeadlessPlatform::opened() const {
    std::lock_guard lock(mu_);
    return opened_;
}
std::vector<std::string> HeadlessPlatform::clipboard() const {
    std::lock_guard lock(mu_);
    return clipboard_;
}
std::vector<std::pair<std::string, std::string>> HeadlessPlatform::notifications() const {
    std::lock_guard lock(mu_);
    return notifications_;
}
std::vector<HotKeyGrab> HeadlessPlatform::hotkeys() const {
    std::lock_guard lock(mu_);
    return hotkeys_;
}
std::vector<std::pair<std::string, std::optional<json::Value>>> HeadlessPlatform::analytics() const {
    std::lock_guard lock(mu_);
    return analytics_;
}
int HeadlessPlatform::paste_keystrokes() const {
    std::lock_guard lock(mu_);
    return paste_keystrokes_;
}
ThemeOverride HeadlessPlatform::theme() const {
    std::lock_guard lock(mu_);
    return theme_;
}

// Sets what every later pick_folder call returns; nullopt makes it return no folder.
void HeadlessPlatform::set_pick(std::optional<std::filesystem::path> answer) {
    std::lock_guard lock(mu_);
    pick_ = std::move(answer);
}

// Takes physical pixels and stores logical units: 2560 by 1720 at scale 2 becomes 1280 by 860. The
// scale must not be zero. An unknown label is ignored.
void HeadlessPlatform::set_physical_geometry(std::string_view label, PhysicalSize inner, PhysicalPosition outer,
                                             double scale) {
    (void)with_window(label, [&](WindowRecord& w) {
        w.scale = scale;
        w.config.width = inner.width / scale;
        w.config.height = inner.height / scale;
        w.x = outer.x / scale;
        w.y = outer.y / scale;
    });
}

// Replaces the whole set of failures, so a default-made one ends those set earlier only as far as
// its own flags are clear. The theme, size, position and scale queries each test their own flag.
void HeadlessPlatform::set_query_failures(std::string_view label, QueryFailures failures) {
    (void)with_window(label, [&](WindowRecord& w) { w.failures = failures; });
}

// Shows through window_theme only while the application's theme override is System.
void HeadlessPlatform::set_system_theme(std::string_view label, Theme theme) {
    (void)with_window(label, [&](WindowRecord& w) { w.system_theme = theme; });
}

// Makes register_hotkey fail with this message for this id; a second call for the same id replaces
// the message.
void HeadlessPlatform::refuse_hotkey(uint32_t id, std::string message) {
    std::lock_guard lock(mu_);
    refused_hotkeys_[id] = std::move(message);
}

// While a message is set, unregister_all_hotkeys fails with it and the grabbed keys stay; nullopt
// lets it work again.
void HeadlessPlatform::fail_unregister(std::optional<std::string> message) {
    std::lock_guard lock(mu_);
    unregister_failure_ = std::move(message);
}

// Affects only later make_panel calls; windows that are already panels stay so.
void HeadlessPlatform::refuse_panels(bool refuse) {
    std::lock_guard lock(mu_);
    refuse_panels_ = refuse;
}

// Affects later registrations only; keys already in the list stay there.
void HeadlessPlatform::set_hotkeys_available(bool available) {
    std::lock_guard lock(mu_);
    hotkeys_available_ = available;
}

void HeadlessPlatform::set_paste_permitted(bool permitted) {
    std::lock_guard lock(mu_);
    paste_permitted_ = permitted;
}

int HeadlessPlatform::paste_prompts() const {
    std::lock_guard lock(mu_);
    return paste_prompts_;
}

void HeadlessPlatform::refuse_analytics(bool refuse) {
    std::lock_guard lock(mu_);
    refuse_analytics_ = refuse;
}

// --- windows ------------------------------------------------------------------

std::vector<std::string> HeadlessPlatform::window_labels() {
    std::lock_guard lock(mu_);
    std::vector<std::string> labels;
    for (const auto& [label, w] : windows_) labels.push_back(label);
    return labels;
}

bool HeadlessPlatform::window_exists(std::string_view label) {
    std::lock_guard lock(mu_);
    return find(label) != nullptr;
}

Status HeadlessPlatform::create_window(const WindowConfig& config) {
    std::lock_guard lock(mu_);
    // Labels are the map's keys, so a second window with the same label is an error and the first
    // stays as it was.
    if (find(config.label)) return std::unexpected("a window labelled " + config.label + " already exists");
    WindowRecord w;
    w.config = config;
    w.visible = config.visible;
    // An 800 by 600 window is placed at x 560, y 240. Without centring, the record keeps its
    // default position.
    if (config.centered) {
        w.x = (screen_width - config.width) / 2;
        w.y = (screen_height - config.height) / 2;
    }
    windows_.emplace(config.label, std::move(w));
    return {};
}

Status HeadlessPlatform::close_window(std::string_view label) {
    std::lock_guard lock(mu_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return std::unexpected(not_found(label));
    windows_.erase(it);
    // What the window heard goes with it, so a new window under the same label starts with an
    // empty list. The platform-wide list keeps those messages.
    if (auto heard = received_.find(label); heard != received_.end()) received_.erase(heard);
    return {};
}

Status HeadlessPlatform::show_window(std::string_view label) {
    return with_window(label, [&](WindowRecord& w) {
        w.visible = true;
        // Showing one window also ends the hidden state of the application, but windows hidden by
        // hide_app stay invisible until they are shown themselves. An unknown label changes
        // nothing.
        app_hidden_ = false;
    });
}

Status HeadlessPlatform::hide_window(std::string_view label) {
    return with_window(label, [](WindowRecord& w) {
        w.visible = false;
        // A hidden window gives up focus, and no other window receives it.
        w.focused = false;
    });
}

Status HeadlessPlatform::focus_window(std::string_view label) {
    std::lock_guard lock(mu_);
    WindowRecord* target = find(label);
    // Checked before the loop, so an unknown label leaves the focus where it was. Clearing all
    // windows first then keeps at most one focused.
    if (!target) return std::unexpected(not_found(label));
    for (auto& [l, w] : windows_) w.focused = false;
    target->focused = true;
    return {};
}

Status HeadlessPlatform::center_window(std::string_view label) {
    return with_window(label, [](WindowRecord& w) {
        w.x = (screen_width - w.config.width) / 2;
        w.y = (screen_height - w.config.height) / 2;
    });
}

Result<bool> HeadlessPlatform::window_visible(std::string_view label) {
    bool visible = false;
    auto st = with_window(label, [&](WindowRecord& w) { visible = w.visible; });
    if (!st) return std::unexpected(st.error());
    return visible;
}

Result<bool> HeadlessPlatform::window_focused(std::string_view label) {
    bool focused = false;
    auto st = with_window(label, [&](WindowRecord& w) { focused = w.focused; });
    if (!st) return std::unexpected(st.error());
    return focused;
}

Result<Theme> HeadlessPlatform::window_theme(std::string_view label) {
    std::lock_guard lock(mu_);
    WindowRecord* w = find(label);
    if (!w) return std::unexpected(not_found(label));
    // A set failure comes before everything else. After that a Light or Dark override wins over
    // the window's own system theme.
    if (w->failures.theme) return std::unexpected(std::string("theme unavailable"));
    switch (theme_) {
        case ThemeOverride::Light:
            return Theme::Light;
        case ThemeOverride::Dark:
            return Theme::Dark;
        case ThemeOverride::System:
            break;
    }
    return w->system_theme;
}

Status HeadlessPlatform::set_window_background(std::string_view label, Rgba colour) {
    return with_window(label, [&](WindowRecord& w) { w.window_background = colour; });
}

Status HeadlessPlatform::set_webview_background(std::string_view label, Rgba colour) {
    return with_window(label, [&](WindowRecord& w) { w.webview_background = colour; });
}

Result<PhysicalSize> HeadlessPlatform::inner_size(std::string_view label) {
    std::lock_guard lock(mu_);
    WindowRecord* w = find(label);
    if (!w) return std::unexpected(not_found(label));
    if (w->failures.inner_size) return std::unexpected(std::string("size unavailable"));
    // Stored sizes are logical, so they are multiplied by the scale: 1280.5 at scale 2 gives 2561.
    // Rounding recovers whole pixels where dividing and multiplying back leaves a value slightly
    // below them.
    return PhysicalSize{static_cast<uint32_t>(std::lround(w->config.width * w->scale)),
                        static_cast<uint32_t>(std::lround(w->config.height * w->scale))};
}

// These windows have no frame, so both sizes agree, and a failure set for the inner size shows
// here too.
Result<PhysicalSize> HeadlessPlatform::outer_size(std::string_view label) { return inner_size(label); }

Result<PhysicalPosition> HeadlessPlatform::outer_position(std::string_view label) {
    std::lock_guard lock(mu_);
    WindowRecord* w = find(label);
    if (!w) return std::unexpected(not_found(label));
    if (w->failures.outer_position) return std::unexpected(std::string("position unavailable"));
    // lround rounds halves away from zero, also left of or above the origin: -10.5 becomes -11.
    return PhysicalPosition{static_cast<int32_t>(std::lround(w->x * w->scale)),
                            static_cast<int32_t>(std::lround(w->y * w->scale))};
}

Result<double> HeadlessPlatform::scale_factor(std::string_view label) {
    std::lock_guard lock(mu_);
    WindowRecord* w = find(label);
    if (!w) return std::unexpected(not_found(label));
    if (w->failures.scale_factor) return std::unexpected(std::string("scale factor unavailable"));
    return w->scale;
}

// Takes logical units, unlike set_physical_geometry, and leaves the scale alone: 1000 wide at
// scale 1.5 reads back as 1500 from inner_size.
Status HeadlessPlatform::set_inner_size(std::string_view label, double width, double height) {
    return with_window(label, [&](WindowRecord& w) {
        w.config.width = width;
        w.config.height = height;
    });
}

Status HeadlessPlatform::set_outer_position(std::string_view label, double x, double y) {
    return with_window(label, [&](WindowRecord& w) {
        w.x = x;
        w.y = y;
    });
}

Status HeadlessPlatform::make_panel(std::string_view label) {
    {
        // The lock is held only for this test, because with_window takes mu_ itself. While panels
        // are refused, an unknown label gets this error too.
        std::lock_guard lock(mu_);
        if (refuse_panels_) return std::unexpected(std::string("panels are not available"));
    }
    return with_window(label, [](WindowRecord& w) { w.panel = true; });
}

bool HeadlessPlatform::is_panel(std::string_view label) {
    std::lock_guard lock(mu_);
    WindowRecord* w = find(label);
    return w && w->panel;
}

Status HeadlessPlatform::present_panel(std::string_view label) {
    std::lock_guard lock(mu_);
    WindowRecord* target = find(label);
    // A missing window and a window that was never made a panel give the same error, and nothing
    // changes in either case.
    if (!target || !target->panel) return std::unexpected("no panel labelled " + std::string(label));
    for (auto& [l, w] : windows_) w.focused = false;
    target->visible = true;
    target->focused = true;
    return {};
}

// --- application --------------------------------------------------------------

bool HeadlessPlatform::app_hidden() {
    std::lock_guard lock(mu_);
    return app_hidden_;
}

Status HeadlessPlatform::hide_app() {
    std::lock_guard lock(mu_);
    app_hidden_ = true;
    // Visibility is cleared window by window and the former state is not kept, so each window has
    // to be shown again by its label.
    for (auto& [l, w] : windows_) {
        w.visible = false;
        w.focused = false;
    }
    return {};
}

void HeadlessPlatform::set_theme(ThemeOverride theme) {
    std::lock_guard lock(mu_);
    theme_ = theme;
}

// There is no event loop to end and no process to start again.
void HeadlessPlatform::quit() {}
void HeadlessPlatform::restart() {}

// --- events and channels --------------------------------------------------------

Status HeadlessPlatform::emit(std::string_view event, const json::Value& payload) {
    // The value is turned into text first; if that fails, nothing is recorded or printed.
    auto text = json::write(payload);
    if (!text) return std::unexpected(text.error().message);
    return emit_text(event, std::move(*text));
}

Status HeadlessPlatform::emit_text(std::string_view event, std::string payload) {
    std::string name;
    // Writes the event name as a JSON string for the printed line. It is done before anything is
    // stored, so a name with invalid UTF-8 leaves no trace.
    if (!json::append_string(name, event)) return std::unexpected(json::invalid_utf8_error().message);
    auto shared = std::make_shared<const std::string>(std::move(payload));
    std::lock_guard lock(mu_);
    Sent sent{Delivery::Kind::Event, std::string(event), {}, 0, shared};
    // Only windows that exist now hear the event; one created later does not get it. The list is
    // made at a window's first message.
    for (const auto& [label, w] : windows_) {
        auto heard = received_.find(label);
        if (heard == received_.end()) heard = received_.emplace(label, std::vector<Sent>{}).first;
        heard->second.push_back(sent);
    }
    emitted_.push_back(std::move(sent));
    // Called with mu_ held, so lines come out in the order of emitted_. The printer must not call
    // back into methods that lock mu_.
    if (printer_) printer_("{\"event\":" + name + ",\"payload\":" + *shared + "}");
    return {};
}

Status HeadlessPlatform::send_channel(std::string_view window, uint32_t channel, std::string_view message) {
    // Only JSON goes to a window; the text is kept as written.
    if (auto value = json::parse(message); !value) return std::unexpected(value.error().text());
    auto shared = std::make_shared<const std::string>(message);
    std::lock_guard lock(mu_);
    Sent sent{Delivery::Kind::Channel, {}, std::string(window), channel, shared};
    // A message for an unknown window still counts as sent: it is recorded and printed and the
    // call succeeds, but no received list is made for it.
    if (find(window)) received_[std::string(window)].push_back(sent);
    emitted_.push_back(std::move(sent));
    if (printer_) {
        printer_("{\"channel\":" + std::to_string(channel) + ",\"message\":" + std::string(message) + "}");
    }
    return {};
}

// --- services -------------------------------------------------------------------

std::optional<std::filesystem::path> HeadlessPlatform::pick_folder(std::optional<std::string>) {
    // Answers at once from the stored pick, and the same answer serves repeated calls.
    std::lock_guard lock(mu_);
    return pick_;
}

Status HeadlessPlatform::open_url(std::string_view url) {
    std::lock_guard lock(mu_);
    opened_.push_back({Opened::Kind::Url, std::string(url), std::nullopt});
    return {};
}

Status HeadlessPlatform::open_path(std::string_view path, std::optional<std::string_view> app) {
    std::lock_guard lock(mu_);
    // The application name is copied into an owned string, since the caller's view may not outlast
    // the call.
    opened_.push_back({Opened::Kind::Path, std::string(path), app ? std::optional<std::string>(*app) : std::nullopt});
    return {};
}

Status HeadlessPlatform::reveal_path(const std::filesystem::path& path) {
    std::lock_guard lock(mu_);
    opened_.push_back({Opened::Kind::Reveal, path.string(), std::nullopt});
    return {};
}

Status HeadlessPlatform::write_clipboard(std::string_view text) {
    std::lock_guard lock(mu_);
    // Writes are appended and do not replace each other, so the last entry is the current
    // clipboard text.
    clipboard_.emplace_back(text);
    return {};
}

bool HeadlessPlatform::notifications_permitted() { return true; }
bool HeadlessPlatform::request_notification_permission() { return true; }

Status HeadlessPlatform::notify(std::string_view title, std::string_view body) {
    std::lock_guard lock(mu_);
    notifications_.emplace_back(std::string(title), std::string(body));
    return {};
}

bool HeadlessPlatform::hotkeys_available() {
    std::lock_guard lock(mu_);
    return hotkeys_available_;
}

Status HeadlessPlatform::register_hotkey(const HotKeyGrab& key) {
    std::lock_guard lock(mu_);
    // Availability is tested before the refusals by id, so its message wins when both apply. A key
    // that fails either test does not enter the list.
    if (!hotkeys_available_) return std::unexpected(std::string("global hot keys are not available in this session"));
    if (auto refused = refused_hotkeys_.find(key.id); refused != refused_hotkeys_.end())
        return std::unexpected(refused->second);
    hotkeys_.push_back(key);
    return {};
}

Status HeadlessPlatform::unregister_all_hotkeys() {
    std::lock_guard lock(mu_);
    if (unregister_failure_) return std::unexpected(*unregister_failure_);
    hotkeys_.clear();
    return {};
}

bool HeadlessPlatform::paste_permitted(bool prompt) {
    std::lock_guard lock(mu_);
    // Counts the times a prompt would have been shown: only when one is asked for and permission
    // is missing. Granting it stays with set_paste_permitted.
    if (prompt && !paste_permitted_) ++paste_prompts_;
    return paste_permitted_;
}

void HeadlessPlatform::send_paste_keystroke() {
    std::lock_guard lock(mu_);
    ++paste_keystrokes_;
}

Result<std::optional<UpdateInfo>> HeadlessPlatform::check_update() { return std::optional<UpdateInfo>{}; }

Status HeadlessPlatform::install_update() { return std::unexpected(std::string("no update available")); }

Status HeadlessPlatform::track_event(std::string_view name, const std::optional<json::Value>& props) {
    std::lock_guard lock(mu_);
    // A refused event is not recorded, so analytics() lists only accepted ones.
    if (refuse_analytics_) return std::unexpected(std::string("analytics client refused the event"));
    analytics_.emplace_back(std::string(name), props);
    return {};
}

// Events are recorded as they are tracked, so nothing waits to be sent.
void HeadlessPlatform::flush_analytics() {}

void HeadlessPlatform::set_http_get(HttpGet get) {
    std::lock_guard lock(mu_);
    http_get_ = std::move(get);
}

Result<HttpResponse> HeadlessPlatform::http_get(std::string_view url, std::size_t max_bytes,
                                                std::chrono::seconds time_limit) {
    HttpGet get;
    {
        std::lock_guard lock(mu_);
        // Copies the function under the lock and calls it without, so that a slow request does not
        // block other calls and the function may use the platform itself.
        get = http_get_;
    }
    // No function was set, or an empty one was.
    if (!get) return std::unexpected(std::string("no HTTP client on this platform"));
    return get(url, max_bytes, time_limit);
}

}  // namespace velmont_deck::platform
