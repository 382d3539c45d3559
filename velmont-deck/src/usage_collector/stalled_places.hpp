#pragma once
// Where a file system has stopped answering, as the collector's own work
// there shows it: the places (workspace folders, files read) of work that
// has looked at them for longer than its bound and not come back. Work at
// or under one of them would be caught as well, so it is not begun while
// that work is out: its post waits, kept, as one past its bound does, and
// no more of the resolver's threads are caught there. It holds nothing once
// the caught work comes back (the file system answered, or the mount went).
//
// Only what the collector looked at counts, never a guess from the paths:
// another folder of a mount that stopped answering costs one more caught
// thread before its work too is set aside. Held by shared pointer: what a
// caught thread looks at is let go of whenever it comes back.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "usage/usage_attribution.hpp"

namespace velmont_deck::usage_collector {

class StalledPlaces : public std::enable_shared_from_this<StalledPlaces> {
public:
    using Clock = std::chrono::steady_clock;

    explicit StalledPlaces(std::chrono::milliseconds bound) : bound_(bound) {}
    StalledPlaces(const StalledPlaces&) = delete;
    StalledPlaces& operator=(const StalledPlaces&) = delete;

    // The folders a batch's work looks into: its workspace folders and the
    // folder of each file it names.
    static std::vector<std::filesystem::path> of(const velmont_core::usage_attribution::NormalizedBatch& batch);

    // Work at `places` from its beginning to its end (the guard's).
    // `sets_aside`: work whose overrun leaves what it did to be tried again
    // (a kept post's settling, a spooled pair's replay), not a post's own,
    // which its look settles.
    class Looking {
    public:
        Looking(Looking&&) noexcept = default;
        Looking& operator=(Looking&&) = delete;
        ~Looking();

    private:
        friend class StalledPlaces;
        Looking(std::shared_ptr<StalledPlaces> places, uint64_t id) : places_(std::move(places)), id_(id) {}
        std::shared_ptr<StalledPlaces> places_;
        uint64_t id_;
    };
    [[nodiscard]] Looking looking_at(std::vector<std::filesystem::path> places, bool sets_aside = false);

    // Whether work at `places` would look where work has been caught; what
    // is passed over for it is tried again once that work comes back.
    bool caught_at(const std::vector<std::filesystem::path>& places, Clock::time_point now = Clock::now());

    // How many works are out past their bound: each holds a thread.
    std::size_t caught(Clock::time_point now = Clock::now()) const;

    // Told, on the thread that comes back, each time work caught past its
    // bound comes back after something was set aside for it (by it, or
    // passed over at its places): that may be tried again now. One
    // listener; it holds no lock of ours while it runs.
    void when_answered(std::function<void()> told);

private:
    struct Work {
        uint64_t id;
        Clock::time_point began;
        std::vector<std::filesystem::path> places;
        bool sets_aside;
    };

    const std::chrono::milliseconds bound_;
    mutable std::mutex mu_;
    std::vector<Work> out_;
    uint64_t next_id_ = 0;
    std::shared_ptr<const std::function<void()>> told_;
};

}  // namespace velmont_deck::usage_collector
