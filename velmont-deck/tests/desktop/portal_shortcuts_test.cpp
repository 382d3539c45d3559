// The shortcuts portal client against a stand-in for the desktop's portal on
// a private session bus of the test's own.

#include "platform/gtk/portal_shortcuts.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/gtk/hotkey_names.hpp"

using velmont_deck::gtk::PortalShortcuts;
namespace mod = velmont_deck::platform::modifier;

namespace {

// GDBus checks a call's arguments against these types before it reaches on_call(), which can
// therefore unpack them with fixed formats. The signals are not declared, as emitting one does not
// consult this text.
const char* const portal_xml = R"xml(<node>
  <interface name="org.freedesktop.portal.GlobalShortcuts">
    <method name="CreateSession"><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
    <method name="BindShortcuts">
      <arg type="o" direction="in"/><arg type="a(sa{sv})" direction="in"/><arg type="s" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="o" direction="out"/>
    </method>
    <property name="version" type="u" access="read"/>
  </interface>
</node>)xml";

// Turns a unique bus name into the form that portal object paths use: ":1.42" becomes "1_42",
// since a path may hold neither colons nor dots.
std::string escaped(std::string sender) {
    if (!sender.empty() && sender[0] == ':') sender.erase(0, 1);
    for (char& c : sender)
        if (c == '.') c = '_';
    return sender;
}

// A missing key, or a value that is not a string, gives an empty text. "&s" only borrows from the
// variant; the returned string is a copy that outlives it.
std::string option(GVariant* options, const char* key) {
    const gchar* text = nullptr;
    return g_variant_lookup(options, key, "&s", &text) ? text : "";
}

// What the desktop's portal does, as far as the client relies on it: a
// session per CreateSession, the bound set per BindShortcuts, each answered
// by a Response signal on the request path that the call's token names. It
// answers on a thread of its own, as another process would: the client's
// first question waits on the main thread.
struct FakePortal {
    // These four are set on the portal's thread before the constructor returns, so the main thread
    // can use them later without `mu`.
    GDBusConnection* bus = nullptr;
    unsigned object = 0;
    GMainContext* context = nullptr;
    GMainLoop* loop = nullptr;
    std::thread thread;
    std::mutex mu;
    // Under `mu`.
    uint32_t bind_answer = 0;
    // The unique name of the latest caller. Responses are addressed to it, and its escaped form is
    // part of their path.
    std::string client;
    // The path of the newest session; an older one is not remembered here.
    std::string session;
    std::vector<std::pair<std::string, std::string>> bound;  // (id, trigger)
    int binds = 0;

    // Returns only after start() has made its request for the portal's name, so that a connect()
    // right afterwards can find it. `answer` is the code for each BindShortcuts response.
    explicit FakePortal(std::string address, uint32_t answer = 0) : bind_answer(answer) {
        std::promise<void> ready;
        auto started = ready.get_future();
        thread = std::thread([this, address, &ready] {
            context = g_main_context_new();
            // GDBus runs an object's handlers in the thread-default context of the thread that
            // registered it. Pushed before start(), this context makes on_call() run on the
            // portal's thread; otherwise the calls would wait for the main thread.
            g_main_context_push_thread_default(context);
            loop = g_main_loop_new(context, FALSE);
            start(address.c_str());
            ready.set_value();
            g_main_loop_run(loop);
            g_dbus_connection_unregister_object(bus, object);
            g_dbus_connection_close_sync(bus, nullptr, nullptr);
            g_object_unref(bus);
            g_main_loop_unref(loop);
            g_main_context_pop_thread_default(context);
            g_main_context_unref(context);
        });
        started.wait();
    }
    ~FakePortal() {
        // The quit is queued on the portal's context instead of being called directly. A direct
        // quit that came before g_main_loop_run() would be lost, and the join below would wait
        // forever.
        g_main_context_invoke(
            context,
            [](gpointer l) {
                g_main_loop_quit(static_cast<GMainLoop*>(l));
                return G_SOURCE_REMOVE;
            },
            loop);
        thread.join();
    }

    void start(const char* address) {
        // A connection of its own gives the portal a unique name apart from the client's. The
        // message bus flag makes GDBus say hello to the bus, which is what assigns that name.
        bus = g_dbus_connection_new_for_address_sync(
            address,
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(portal_xml, nullptr);
        // Lambdas without captures can serve as C callbacks, so the portal comes in through the
        // user data. Each property read answers 1, as version is the only property declared.
        static const GDBusInterfaceVTable vtable = {
            [](GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
               GVariant* params, GDBusMethodInvocation* call, gpointer self) {
                static_cast<FakePortal*>(self)->on_call(sender, method, params, call);
            },
            [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GError**, gpointer) {
                return g_variant_new_uint32(1);
            },
            nullptr,
            {}};
        // Registered before the name is requested, so whoever sees the name finds the object
        // already there.
        object = g_dbus_connection_register_object(bus, "/org/freedesktop/portal/desktop", node->interfaces[0],
                                                   &vtable, this, nullptr, nullptr);
        // The registration keeps its own reference to the interface description.
        g_dbus_node_info_unref(node);
        GVariant* owned = g_dbus_connection_call_sync(
            bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
            g_variant_new("(su)", "org.freedesktop.portal.Desktop", 0u), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
            nullptr);
        if (owned) g_variant_unref(owned);
    }

    // Like the two readers below, takes `mu` and returns a copy, as on_call() writes these fields
    // on another thread.
    int bind_count() {
        std::lock_guard lock(mu);
        return binds;
    }
    std::string current_session() {
        std::lock_guard lock(mu);
        return session;
    }
    std::vector<std::pair<std::string, std::string>> bound_set() {
        std::lock_guard lock(mu);
        return bound;
    }

    // Needs `mu` held, since it reads `client`. For client ":1.3" and token "t1" the path ends in
    // request/1_3/t1. The "@a{sv}" format takes over a floating `results`, so the caller does not
    // release it.
    void respond(const std::string& token, uint32_t code, GVariant* results) {
        const std::string path = "/org/freedesktop/portal/desktop/request/" + escaped(client) + "/" + token;
        g_dbus_connection_emit_signal(bus, client.c_str(), path.c_str(), "org.freedesktop.portal.Request", "Response",
                                      g_variant_new("(u@a{sv})", code, results), nullptr);
    }

    // Runs on the portal's thread and holds `mu` throughout, so a test never sees a new bind count
    // with a half-filled set. Anything but CreateSession is handled as BindShortcuts, the only
    // other method in the XML.
    void on_call(const gchar* sender, const gchar* method, GVariant* params, GDBusMethodInvocation* call) {
        std::lock_guard lock(mu);
        client = sender;
        GVariantDict results;
        g_variant_dict_init(&results, nullptr);
        if (g_strcmp0(method, "CreateSession") == 0) {
            GVariant* options = g_variant_get_child_value(params, 0);
            const std::string token = option(options, "handle_token");
            session = "/org/freedesktop/portal/desktop/session/" + escaped(client) + "/" +
                      option(options, "session_handle_token");
            g_variant_unref(options);
            // The call's own reply carries a fixed path. The real result follows as a signal on
            // the path made from the token, so the client has to listen there.
            g_dbus_method_invocation_return_value(call, g_variant_new("(o)", "/org/freedesktop/portal/desktop/r"));
            g_variant_dict_insert(&results, "session_handle", "s", session.c_str());
            respond(token, 0, g_variant_dict_end(&results));
            return;
        }
        const gchar* session_path = nullptr;
        GVariantIter* list = nullptr;
        const gchar* parent = nullptr;
        GVariant* options = nullptr;
        // The "&" texts are borrowed from `params` and must not be freed, while the iterator and
        // the options are owned and released below.
        g_variant_get(params, "(&oa(sa{sv})&s@a{sv})", &session_path, &list, &parent, &options);
        // A bind replaces the recorded set; it does not add to it.
        bound.clear();
        const gchar* id = nullptr;
        GVariant* props = nullptr;
        // Each round gives a new reference to `props`, released at its end. `id` is only borrowed,
        // so the set stores a copy.
        while (g_variant_iter_next(list, "(&s@a{sv})", &id, &props)) {
            bound.emplace_back(id, option(props, "preferred_trigger"));
            g_variant_unref(props);
        }
        g_variant_iter_free(list);
        ++binds;
        const std::string token = option(options, "handle_token");
        g_variant_unref(options);
        g_dbus_method_invocation_return_value(call, g_variant_new("(o)", "/org/freedesktop/portal/desktop/r"));
        // The set and the count are recorded even when bind_answer declines the binding.
        respond(token, bind_answer, g_variant_dict_end(&results));
    }

    // Sent to the whole bus without a destination, so the client itself has to tell its own
    // session from others. Taking the session as an argument lets a test press a key in an old or
    // foreign one.
    void press(const std::string& in_session, const char* id) {
        g_dbus_connection_emit_signal(bus, nullptr, "/org/freedesktop/portal/desktop",
                                      "org.freedesktop.portal.GlobalShortcuts", "Activated",
                                      g_variant_new("(ost@a{sv})", in_session.c_str(), id, guint64(0),
                                                    g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)),
                                      nullptr);
    }
};

// Runs the main context until `done` or five seconds have passed.
bool pump_until(const std::function<bool()>& done) {
    // The condition is tested before the clock, so one that already holds returns at once. The
    // iterations do not block, because a blocking one could wait past the deadline for an event
    // that never comes; the short sleep keeps the loop from spinning.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// A short while of bus traffic, for what must not happen.
void pump_briefly() {
    // The full 200 ms is always spent: that nothing arrives can only be seen by waiting.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
    while (std::chrono::steady_clock::now() < until)
        if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

// Gives each test a bus daemon of its own, so names and sessions do not carry over. `client_`
// belongs to the client under test; the fake portal opens a second connection from `address_`.
class PortalShortcutsTest : public testing::Test {
protected:
    void SetUp() override {
        bus_ = g_test_dbus_new(G_TEST_DBUS_NONE);
        g_test_dbus_up(bus_);
        address_ = g_test_dbus_get_bus_address(bus_);
        client_ = g_dbus_connection_new_for_address_sync(
            address_.c_str(),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        ASSERT_NE(client_, nullptr);
    }
    void TearDown() override {
        // TearDown also runs when the assertion in SetUp failed, and then there is no connection
        // to close.
        if (client_) {
            g_dbus_connection_close_sync(client_, nullptr, nullptr);
            g_object_unref(client_);
        }
        g_test_dbus_down(bus_);
        g_object_unref(bus_);
    }

    // The callbacks write into this fixture's vectors, so the returned client must not outlive the
    // fixture. The result is null when no portal is on the bus.
    std::unique_ptr<PortalShortcuts> connect() {
        return PortalShortcuts::connect(
            client_, [this](uint32_t id) { pressed_.push_back(id); },
            [this](const std::string& reason) { failures_.push_back(reason); });
    }

    GTestDBus* bus_ = nullptr;
    std::string address_;
    GDBusConnection* client_ = nullptr;
    std::vector<uint32_t> pressed_;
    std::vector<std::string> failures_;
};

TEST_F(PortalShortcutsTest, NoPortalOnTheBusMeansNoPortalHotKeys) { EXPECT_EQ(connect(), nullptr); }

TEST_F(PortalShortcutsTest, TheSetIsBoundInASessionAndItsPressesComeBack) {
    // Declared before the client, so it is destroyed after it and the client still has its portal
    // while it shuts down.
    FakePortal portal(address_);
    auto shortcuts = connect();
    ASSERT_NE(shortcuts, nullptr);

    shortcuts->bind({{7, "LOGO+ALT+a", "main"}, {9, "LOGO+ALT+CTRL+s", "skills"}});
    // bind() returns nothing to check; the portal's count shows when the set has arrived.
    ASSERT_TRUE(pump_until([&] { return portal.bind_count() == 1; }));
    EXPECT_EQ(portal.bound_set(), (std::vector<std::pair<std::string, std::string>>{{"7", "LOGO+ALT+a"},
                                                                               {"9", "LOGO+ALT+CTRL+s"}}));
    // The response goes out after the set is recorded, so a wrongly reported failure needs time to
    // arrive.
    pump_briefly();
    EXPECT_TRUE(failures_.empty());

    portal.press(portal.current_session(), "9");
    ASSERT_TRUE(pump_until([&] { return !pressed_.empty(); }));
    EXPECT_EQ(pressed_, std::vector<uint32_t>{9});

    // Another session's press, or an id that is not ours, is no press.
    portal.press("/org/freedesktop/portal/desktop/session/other/x", "7");
    // Only 7 and 9 are bound, so 8 is unknown even in the right session.
    portal.press(portal.current_session(), "8");
    pump_briefly();
    EXPECT_EQ(pressed_, std::vector<uint32_t>{9});

    // A new set replaces the old one in a new session; the old one is dead.
    const std::string old_session = portal.current_session();
    // The session path is saved first, because the portal overwrites it when the new session is
    // created.
    shortcuts->bind({{11, "CTRL+1", "main"}});
    ASSERT_TRUE(pump_until([&] { return portal.bind_count() == 2; }));
    EXPECT_NE(portal.current_session(), old_session);
    // The dead session's press goes first. If it were heard, 9 would come in ahead of 11 and the
    // checks below would fail.
    portal.press(old_session, "9");
    portal.press(portal.current_session(), "11");
    ASSERT_TRUE(pump_until([&] { return pressed_.size() == 2; }));
    EXPECT_EQ(pressed_.back(), 11u);

    // Nothing bound: presses are no longer heard.
    const std::string last = portal.current_session();
    shortcuts->bind({});
    portal.press(last, "11");
    pump_briefly();
    EXPECT_EQ(pressed_.size(), 2u);
}

TEST_F(PortalShortcutsTest, ADeclinedBindingIsReported) {
    // Only the bind is answered with 1; creating the session still succeeds, so the failure comes
    // from the second step.
    FakePortal portal(address_, 1);
    auto shortcuts = connect();
    ASSERT_NE(shortcuts, nullptr);
    shortcuts->bind({{7, "LOGO+ALT+a", "main"}});
    ASSERT_TRUE(pump_until([&] { return !failures_.empty(); }));
    EXPECT_EQ(failures_, std::vector<std::string>{"the desktop's shortcuts were declined"});
}

TEST(PortalTriggers, HotKeysBecomeThePortalsTriggerTexts) {
    namespace names = velmont_deck::gtk::hotkey_names;
    using velmont_deck::platform::HotKeyGrab;
    // Shift comes before Ctrl and Alt before Logo, whatever order the bits are joined in. A key
    // without a known name gives no trigger at all, rather than its modifiers alone.
    EXPECT_EQ(names::portal_trigger(HotKeyGrab{1, mod::super | mod::alt, "A"}), "ALT+LOGO+a");
    EXPECT_EQ(names::portal_trigger(HotKeyGrab{1, mod::shift | mod::control, "Comma"}), "SHIFT+CTRL+comma");
    EXPECT_EQ(names::portal_trigger(HotKeyGrab{1, 0, "F5"}), "F5");
    EXPECT_EQ(names::portal_trigger(HotKeyGrab{1, mod::alt, "NoSuchKey"}), std::nullopt);
}

}  // namespace
