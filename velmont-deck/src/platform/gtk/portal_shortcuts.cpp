/*
 * Binds a set of hot keys through the portal in two asynchronous steps: bind() asks for a session,
 * on_session() binds the wanted set in it, and on_bound() reports a refusal. Each step goes
 * through request(), which pairs the method call with the Response signal that carries the real
 * answer. Key presses arrive apart from this, as Activated signals matched against the current
 * session and set. A generation number drops answers meant for a replaced set, and a shared
 * pointer to the object, nulled on destruction, drops those that come too late.
 */
#include "platform/gtk/portal_shortcuts.hpp"

#include <gio/gio.h>

#include <charconv>
#include <utility>

namespace velmont_deck::gtk {

namespace {

constexpr const char* portal_name = "org.freedesktop.portal.Desktop";
constexpr const char* portal_path = "/org/freedesktop/portal/desktop";
constexpr const char* shortcuts_interface = "org.freedesktop.portal.GlobalShortcuts";

// One portal request: the call and the Response signal that answers it.
struct Wait {
    // Points to null once the PortalShortcuts is gone. The deliver callbacks capture that object
    // raw, so this must be checked before they run.
    std::shared_ptr<PortalShortcuts*> self;
    GDBusConnection* bus = nullptr;
    unsigned subscription = 0;
    bool answered = false;
    std::function<void(uint32_t, GVariant*)> deliver;

    // Runs at most once in effect, whether the signal or a failed call comes first. The
    // subscription ends before the answer is delivered, as delivering may start the next request.
    void finish(uint32_t code, GVariant* results) {
        if (answered) return;
        answered = true;
        g_dbus_connection_signal_unsubscribe(bus, subscription);
        if (*self) deliver(code, results);
    }
};
using WaitRef = std::shared_ptr<Wait>;

void on_response(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
                 gpointer data) {
    // Held by the subscription, which finish() ends: keep the wait alive.
    WaitRef wait = *static_cast<WaitRef*>(data);
    // Response codes are 0 for success, 1 for cancelled by the user and 2 for ended in some other
    // way.
    guint32 code = 2;
    GVariant* results = nullptr;
    g_variant_get(params, "(u@a{sv})", &code, &results);
    wait->finish(code, results);
    g_variant_unref(results);
}

// A good reply only carries the request's handle, which is not needed: request() already listens
// on the path worked out beforehand. The reference made for this call is released here either way.
void on_called(GObject* source, GAsyncResult* result, gpointer data) {
    auto* held = static_cast<WaitRef*>(data);
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (reply) g_variant_unref(reply);
    // A refused call gets no Response: it is answered here.
    if (error) {
        (*held)->finish(2, nullptr);
        g_error_free(error);
    }
    delete held;
}

// The text of a string or object-path member of a vardict.
std::string lookup_text(GVariant* dict, const char* key) {
    if (!dict) return {};
    GVariant* v = g_variant_lookup_value(dict, key, nullptr);
    if (!v) return {};
    std::string text;
    // Accepts the session handle as either type; a missing member or another type gives an empty
    // text, which on_session() treats as no session.
    if (g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(v, G_VARIANT_TYPE_OBJECT_PATH))
        text = g_variant_get_string(v, nullptr);
    g_variant_unref(v);
    return text;
}

}  // namespace

std::unique_ptr<PortalShortcuts> PortalShortcuts::connect(GDBusConnection* bus, Activated activated, Failed failed) {
    if (!bus) return nullptr;
    // Reading the interface's version serves as a probe: the number is dropped, and only whether
    // an answer came within the second counts.
    GVariant* version = g_dbus_connection_call_sync(
        bus, portal_name, portal_path, "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", shortcuts_interface, "version"), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 1000,
        nullptr, nullptr);
    if (!version) return nullptr;
    g_variant_unref(version);
    return std::unique_ptr<PortalShortcuts>(new PortalShortcuts(bus, std::move(activated), std::move(failed)));
}

PortalShortcuts::PortalShortcuts(GDBusConnection* bus, Activated activated, Failed failed)
    : bus_(G_DBUS_CONNECTION(g_object_ref(bus))),
      activated_(std::move(activated)),
      failed_(std::move(failed)),
      self_(std::make_shared<PortalShortcuts*>(this)) {
    // The subscription holds a raw pointer to this object, so the destructor has to end it.
    activated_subscription_ = g_dbus_connection_signal_subscribe(
        bus_, portal_name, shortcuts_interface, "Activated", portal_path, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params, gpointer p) {
            static_cast<PortalShortcuts*>(p)->on_activated(params);
        },
        this, nullptr);
}

PortalShortcuts::~PortalShortcuts() {
    *self_ = nullptr;
    // The shared pointer is cleared first, so pending answers find no object. The bus reference
    // goes last, since ending the subscription and closing the session both use it.
    g_dbus_connection_signal_unsubscribe(bus_, activated_subscription_);
    close_session(session_);
    g_object_unref(bus_);
}

// The path has to be known before the call is made, so that request() can subscribe to it. Sender
// "1_42" and token "vdeck3" give "/org/freedesktop/portal/desktop/request/1_42/vdeck3". The token
// must be the one sent as handle_token, or the Response would go unheard.
std::string PortalShortcuts::request_path(const std::string& token) const {
    // ":1.42" becomes "1_42".
    std::string sender = g_dbus_connection_get_unique_name(bus_) ? g_dbus_connection_get_unique_name(bus_) : "";
    if (!sender.empty() && sender[0] == ':') sender.erase(0, 1);
    for (char& c : sender)
        if (c == '.') c = '_';
    return std::string(portal_path) + "/request/" + sender + "/" + token;
}

void PortalShortcuts::request(const char* method, GVariant* params, const std::string& token,
                              std::function<void(uint32_t, GVariant*)> answered) {
    // The wait has two heap-held references: one belongs to the subscription and is deleted by its
    // free function, the other to the call and is deleted in on_called().
    auto wait = std::make_shared<Wait>();
    wait->self = self_;
    wait->bus = bus_;
    wait->deliver = std::move(answered);
    // Listening before calling: the answer may come before the call returns.
    wait->subscription = g_dbus_connection_signal_subscribe(
        bus_, portal_name, "org.freedesktop.portal.Request", "Response", request_path(token).c_str(), nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE, on_response, new WaitRef(wait), [](gpointer p) { delete static_cast<WaitRef*>(p); });
    g_dbus_connection_call(bus_, portal_name, portal_path, shortcuts_interface, method, params, G_VARIANT_TYPE("(o)"),
                           G_DBUS_CALL_FLAGS_NONE, -1, nullptr, on_called, new WaitRef(wait));
}

void PortalShortcuts::bind(std::vector<Shortcut> shortcuts) {
    // The number is raised even for an empty set, so a session still being opened for the old set
    // is closed when it arrives. Say bind(A) takes 1 and bind(B) takes 2 before A's answer:
    // on_session(1) closes A's session, and on_session(2) binds B.
    const uint64_t generation = ++generation_;
    // Clearing the session at once also makes on_activated() ignore presses until the new session
    // is there.
    close_session(std::exchange(session_, {}));
    wanted_ = std::move(shortcuts);
    if (wanted_.empty()) return;
    const std::string token = "vdeck" + std::to_string(++tokens_);
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    g_variant_builder_add(&options, "{sv}", "session_handle_token", g_variant_new_string(token.c_str()));
    request("CreateSession", g_variant_new("(a{sv})", &options), token,
            [this, generation](uint32_t code, GVariant* results) { on_session(generation, code, results); });
}

void PortalShortcuts::on_session(uint64_t generation, uint32_t code, GVariant* results) {
    std::string session = code == 0 ? lookup_text(results, "session_handle") : std::string();
    // Checked before the empty session, so the failure of a replaced set is not reported.
    if (generation != generation_) {
        // A newer set is on its way: this session is not needed.
        close_session(session);
        return;
    }
    if (session.empty()) {
        failed_("the desktop opened no shortcuts session");
        return;
    }
    session_ = session;
    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE("a(sa{sv})"));
    for (const Shortcut& s : wanted_) {
        GVariantBuilder props;
        g_variant_builder_init(&props, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&props, "{sv}", "description", g_variant_new_string(s.description.c_str()));
        g_variant_builder_add(&props, "{sv}", "preferred_trigger", g_variant_new_string(s.trigger.c_str()));
        // The id travels as decimal text, 7 as "7", and on_activated() parses it back. Adding the
        // props builder also ends it, so each shortcut needs a fresh one.
        g_variant_builder_add(&list, "(sa{sv})", std::to_string(s.id).c_str(), &props);
    }
    const std::string token = "vdeck" + std::to_string(++tokens_);
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    request("BindShortcuts", g_variant_new("(oa(sa{sv})sa{sv})", session_.c_str(), &list, "", &options), token,
            [this, generation](uint32_t answer, GVariant*) { on_bound(generation, answer); });
}

// On failure the session stays recorded; the next bind() or the destructor closes it.
void PortalShortcuts::on_bound(uint64_t generation, uint32_t code) {
    if (generation != generation_) return;
    if (code == 0) return;
    failed_(code == 1 ? "the desktop's shortcuts were declined" : "the desktop refused to bind them");
}

// Sent without waiting, and the result is ignored. An empty path is accepted so that callers need
// not check for a session.
void PortalShortcuts::close_session(const std::string& session) {
    if (session.empty()) return;
    g_dbus_connection_call(bus_, portal_name, session.c_str(), "org.freedesktop.portal.Session", "Close", nullptr,
                           nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
}

void PortalShortcuts::on_activated(GVariant* params) {
    const gchar* session = nullptr;
    const gchar* shortcut = nullptr;
    // The "&" forms borrow the texts from the params, so they are valid only during this call; the
    // timestamp and options are skipped.
    g_variant_get(params, "(&o&sta{sv})", &session, &shortcut, nullptr, nullptr);
    if (session_.empty() || session_ != session) return;
    const std::string_view text(shortcut);
    uint32_t id = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
    // The whole text must be a number that fits: "7" passes, while "7x", an empty text or a value
    // above 4294967295 is dropped.
    if (ec != std::errc() || end != text.data() + text.size()) return;
    for (const Shortcut& s : wanted_)
        if (s.id == id) {
            // Returning at once matters: a callback that calls bind() replaces the list this loop
            // is walking.
            activated_(id);
            return;
        }
}

}  // namespace velmont_deck::gtk
