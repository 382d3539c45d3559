#pragma once
// One desktop instance per user. A second launch hands over to the running
// one, which then behaves as if its dock icon had been clicked, and exits.
// This works without a session bus: the running instance holds a lock file
// and answers on a socket, both in a folder of the user's own that nobody
// else may enter: the private runtime folder ($XDG_RUNTIME_DIR), or, where
// there is none to use (a root shell, xvfb-run from one), the state folder's
// "run", so that such a start still finds the running instance. The socket's
// peer is checked to be the same user.
//
// Protocol: the second launch sends "activate\n"; the running instance calls
// its activation and answers "ok\n".

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "base/fd_io.hpp"

namespace velmont_deck::single_instance {

namespace fs = std::filesystem;

inline constexpr const char* lock_name = "velmont-deck.lock";
inline constexpr const char* socket_name = "velmont-deck.sock";

// The running instance: holds the lock for the life of the process and
// answers second launches on a thread of its own.
class Primary {
public:
    // Takes the descriptors: the locked file, the listening socket and the
    // two ends of the pipe that wakes the answering thread to stop.
    Primary(int lock_fd, int listen_fd, int wake_read, int wake_write);
    // Stops answering and lets the lock go.
    ~Primary();
    Primary(const Primary&) = delete;
    Primary& operator=(const Primary&) = delete;

    // Starts answering; `activate` runs on the answering thread, once per
    // second launch. Call once.
    void serve(std::function<void()> activate);

private:
    void answer_loop();
    void answer(int client);

    velmont_core::fd_io::UniqueFd lock_;
    velmont_core::fd_io::UniqueFd listener_;
    velmont_core::fd_io::UniqueFd wake_read_;
    velmont_core::fd_io::UniqueFd wake_write_;
    std::function<void()> activate_;
    std::thread thread_;
};

struct Claim {
    enum class Outcome {
        // This process is the running instance: `primary` is set.
        Primary,
        // Another instance runs and was told to come forward.
        HandedOver,
        // Another instance holds the lock but did not answer in time.
        NoAnswer,
        // No private place for the lock and socket: this process runs on
        // its own, without hand-over. `message` says why.
        Unavailable,
    };
    Outcome outcome = Outcome::Unavailable;
    std::unique_ptr<Primary> primary;
    std::string message;
};

// Becomes the running instance or hands over to the one there is, with
// the lock and socket in `dir`. A running instance that is still starting
// gets `patience` to answer.
Claim claim(const fs::path& dir, std::chrono::milliseconds patience = std::chrono::seconds(10));

// The same in the user's folder for it: $XDG_RUNTIME_DIR when it names a
// private folder of this user, else ~/.velmont-deck/run, made (0700) when
// missing. The second is one per home: a start with a usable runtime folder
// and one without it do not find each other.
Claim claim_for_user(std::chrono::milliseconds patience = std::chrono::seconds(10));

}  // namespace velmont_deck::single_instance
