#pragma once
// A channel argument: the caller passes {"__channel": <id>} and the handler
// streams messages back to the calling window. Copies may be used from any
// thread while the application lives.

#include <cstdint>
#include <string>

#include "json/value.hpp"
#include "platform/platform.hpp"

namespace velmont_deck {

class Channel {
public:
    Channel(platform::Platform& platform, std::string window, uint32_t id)
        : platform_(&platform), window_(std::move(window)), id_(id) {}

    uint32_t id() const { return id_; }
    const std::string& window() const { return window_; }

    // Sends the message as compact JSON; callers may ignore a failure.
    platform::Status send(const velmont_core::json::Value& message) const;

private:
    platform::Platform* platform_;
    std::string window_;
    uint32_t id_;
};

}  // namespace velmont_deck
