#pragma once
// Global hot keys through the desktop's GlobalShortcuts portal
// (org.freedesktop.portal.GlobalShortcuts), for sessions where keybinder
// cannot grab keys (Wayland). The portal binds a whole set at once, in a
// session of its own, and may ask the user first; so a new set replaces the
// old one by closing its session and binding the new set in a fresh one,
// and the answer comes later: a refusal is reported through `Failed`.
//
// Main thread only: the bus's replies and signals arrive on the main
// context, where the callbacks run.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

typedef struct _GDBusConnection GDBusConnection;
typedef struct _GVariant GVariant;

namespace velmont_deck::gtk {

class PortalShortcuts {
public:
    struct Shortcut {
        uint32_t id = 0;
        // The portal's trigger text, such as "CTRL+ALT+a".
        std::string trigger;
        std::string description;
    };
    using Activated = std::function<void(uint32_t id)>;
    using Failed = std::function<void(const std::string& reason)>;

    // None when nobody on `bus` offers the portal. Asks the bus and waits
    // for its answer (a second at most).
    static std::unique_ptr<PortalShortcuts> connect(GDBusConnection* bus, Activated activated, Failed failed);
    ~PortalShortcuts();
    PortalShortcuts(const PortalShortcuts&) = delete;
    PortalShortcuts& operator=(const PortalShortcuts&) = delete;

    // Replaces the bound set; an empty one leaves nothing bound.
    void bind(std::vector<Shortcut> shortcuts);

private:
    PortalShortcuts(GDBusConnection* bus, Activated activated, Failed failed);
    void close_session(const std::string& session);
    // The portal's request path for a call that names `token`.
    std::string request_path(const std::string& token) const;
    // Calls `method` with `params`, whose options name `token`, and hands
    // the portal's answer (response code and results) to `answered`.
    void request(const char* method, GVariant* params, const std::string& token,
                 std::function<void(uint32_t code, GVariant* results)> answered);
    void on_session(uint64_t generation, uint32_t code, GVariant* results);
    void on_bound(uint64_t generation, uint32_t code);
    void on_activated(GVariant* params);

    GDBusConnection* bus_;
    Activated activated_;
    Failed failed_;
    unsigned activated_subscription_ = 0;
    // Each bind takes the next number; answers for an older one are dropped.
    uint64_t generation_ = 0;
    uint64_t tokens_ = 0;
    std::vector<Shortcut> wanted_;
    std::string session_;
    // Shared with the calls in flight, so an answer after this object has
    // gone finds it gone.
    std::shared_ptr<PortalShortcuts*> self_;
};

}  // namespace velmont_deck::gtk
