/*
 * Writes a message as JSON text and passes it to the platform; if writing fails, nothing is sent.
 */
#include "ipc/channel.hpp"

#include "json/write.hpp"

namespace velmont_deck {

platform::Status Channel::send(const velmont_core::json::Value& message) const {
    auto text = velmont_core::json::write(message);
    if (!text) return std::unexpected(text.error().message);
    return platform_->send_channel(window_, id_, *text);
}

}  // namespace velmont_deck
