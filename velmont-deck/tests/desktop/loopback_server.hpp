/*
 * Listens on a loopback port from construction and answers from one background thread until the
 * destructor stops and joins it. A request is read until its head and body are complete, recorded,
 * then matched by its exact path to an answer. The test thread sets answers and reads the record
 * under the same mutex as the serving thread, so answers can change while the server runs.
 */
#pragma once
// A tiny HTTP/1.1 server on 127.0.0.1 for the updater, analytics and skills
// directory tests: fixed answers per path (the query included), every
// request recorded. One connection at a time, closed after each answer.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class LoopbackServer {
public:
    struct Request {
        std::string method, path, headers, body;
    };
    struct Answer {
        int status = 200;
        std::string body;
        // Never answers: holds the connection until the client gives up.
        bool hang = false;
    };

    LoopbackServer() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        // The zeroed port lets the kernel pick a free one; getsockname reads back which.
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        ::listen(fd_, 8);
        thread_ = std::thread([this] { serve(); });
    }
    ~LoopbackServer() {
        // The join must come before the close, so that the thread never polls a closed descriptor.
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }

    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

    void answer(const std::string& path, Answer a) {
        std::lock_guard lock(mu_);
        answers_[path] = std::move(a);
    }
    std::vector<Request> requests() const {
        std::lock_guard lock(mu_);
        return requests_;
    }

private:
    void serve() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            // A timeout goes back to the loop's test, so stop_ is seen within about 50 ms when no
            // client comes.
            if (::poll(&p, 1, 50) <= 0) continue;
            int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) continue;
            handle(c);
            ::close(c);
        }
    }

    void handle(int c) {
        std::string data;
        char buf[8192];
        std::size_t head_end = std::string::npos, need = 0;
        while (true) {
            pollfd p{c, POLLIN, 0};
            // A client that stays silent for two seconds is dropped, with no answer and no record.
            if (::poll(&p, 1, 2000) <= 0) return;
            ssize_t n = ::read(c, buf, sizeof buf);
            if (n <= 0) return;
            data.append(buf, static_cast<std::size_t>(n));
            // The whole buffer is searched, since the blank line may be split across two reads.
            if (head_end == std::string::npos && (head_end = data.find("\r\n\r\n")) != std::string::npos) {
                auto cl = data.find("Content-Length: ");
                // 16 is the length of "Content-Length: ". A match beyond the head belongs to the
                // body and does not count.
                need = cl != std::string::npos && cl < head_end ? std::stoul(data.substr(cl + 16)) : 0;
            }
            // The 4 is the blank line itself: a head ending at 100 with a length of 20 is complete
            // at 124 bytes.
            if (head_end != std::string::npos && data.size() >= head_end + 4 + need) break;
        }
        Request r;
        auto line_end = data.find("\r\n");
        auto sp1 = data.find(' ');
        auto sp2 = data.find(' ', sp1 + 1);
        r.method = data.substr(0, sp1);
        r.path = data.substr(sp1 + 1, sp2 - sp1 - 1);
        r.headers = data.substr(line_end + 2, head_end - line_end - 2);
        r.body = data.substr(head_end + 4, need);
        Answer a{404, "not found"};
        {
            // The answer is copied out under the lock, so a slow or hanging client does not block
            // the test thread.
            std::lock_guard lock(mu_);
            requests_.push_back(r);
            if (auto it = answers_.find(r.path); it != answers_.end()) a = it->second;
        }
        if (a.hang) {
            while (!stop_) {
                pollfd p{c, POLLIN, 0};
                if (::poll(&p, 1, 50) > 0 && ::read(c, buf, sizeof buf) <= 0) return;
            }
            return;
        }
        std::string out = "HTTP/1.1 " + std::to_string(a.status) + " X\r\nContent-Length: " +
                          std::to_string(a.body.size()) + "\r\nConnection: close\r\n\r\n" + a.body;
        // A write may take only part of the answer, so the rest is sent in further rounds.
        for (std::size_t sent = 0; sent < out.size();) {
            ssize_t n = ::write(c, out.data() + sent, out.size() - sent);
            if (n <= 0) return;
            sent += static_cast<std::size_t>(n);
        }
    }

    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    mutable std::mutex mu_;
    std::map<std::string, Answer> answers_;
    std::vector<Request> requests_;
    std::thread thread_;
};
