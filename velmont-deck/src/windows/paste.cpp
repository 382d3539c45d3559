#include "windows/paste.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <memory>

#include "palette/panel.hpp"

namespace velmont_deck::paste::imp {

PasteOutcome paste_to_frontmost(const palette::Services& s, WorkPool& timers) {
    platform::Platform& p = s.platform;
    if (!p.paste_permitted(false)) {
        (void)p.paste_permitted(true);
        return {false, true};
    }
    palette::imp::hide_palette(s);
    // A timer on the handler pool rather than a thread of its own: it is
    // dropped with the application instead of outliving it.
    auto timer = std::make_shared<boost::asio::steady_timer>(timers.context(), keystroke_delay);
    timer->async_wait([&p, timer](const boost::system::error_code& ec) {
        if (ec) return;
        (void)p.post_main([&p] { p.send_paste_keystroke(); });
    });
    return {true, false};
}

}  // namespace velmont_deck::paste::imp
