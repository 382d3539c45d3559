#pragma once
// Whole reads and writes on file descriptors, and the descriptor's owner.
#include <string>
#include <string_view>

namespace velmont_core::fd_io {

// Closes its descriptor when it goes; release() hands it back for a close
// whose result matters.
class UniqueFd {
public:
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd();
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
    UniqueFd& operator=(UniqueFd&& o) noexcept;
    int get() const { return fd_; }
    int release() {
        int f = fd_;
        fd_ = -1;
        return f;
    }

private:
    int fd_;
};

// Every byte written, retrying interrupted and short writes; false with
// errno set on failure.
bool write_all(int fd, std::string_view bytes);

// Appends everything up to the end of the file; false with errno set.
bool read_all(int fd, std::string& out);
// The same for a regular file whose size is known: it is read in one call
// when it still holds exactly that many bytes (a call asking one byte more
// and getting exactly the size has met the end), else as above.
bool read_all(int fd, std::string& out, std::size_t size);

}  // namespace velmont_core::fd_io
