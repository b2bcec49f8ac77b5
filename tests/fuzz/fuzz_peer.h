// The fuzz targets' stand-in server: one loopback listener and one thread for the whole process,
// which plays one script per input on the one connection the input's client makes. Every read
// and write of the peer is bounded by poll(), and every script ends by closing the connection,
// so a client that waits for more bytes always gets an end of stream instead of a hang.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace fuzz_peer {

// How long the peer waits for the client between two of its own steps. The client answers at
// once; the bound only matters when it does not, and then ends the input instead of hanging.
constexpr int STEP_MS = 2000;

inline bool wait_fd(int fd, short events, int ms) {
    pollfd p{fd, events, 0};
    for (;;) {
        int r = poll(&p, 1, ms);
        if (r > 0) return true;
        if (r == 0) return false;
        if (errno != EINTR) return false;
    }
}

inline bool read_exact(int fd, void *dst, size_t n) {
    auto *p = static_cast<char *>(dst);
    while (n > 0) {
        if (!wait_fd(fd, POLLIN, STEP_MS)) return false;
        ssize_t r = recv(fd, p, n, 0);
        if (r <= 0) return false;
        p += r;
        n -= size_t(r);
    }
    return true;
}

inline bool write_all(int fd, const void *src, size_t n) {
    auto *p = static_cast<const char *>(src);
    while (n > 0) {
        if (!wait_fd(fd, POLLOUT, STEP_MS)) return false;
        ssize_t r = send(fd, p, n, MSG_NOSIGNAL);
        if (r <= 0) return false;
        p += r;
        n -= size_t(r);
    }
    return true;
}

inline bool write_all(int fd, const std::string &bytes) { return write_all(fd, bytes.data(), bytes.size()); }

inline uint32_t get_be32(const unsigned char *b) {
    return (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3];
}

// A connection whose first 8 bytes are a CancelRequest's length and code.
inline bool is_cancel_request(int fd) {
    unsigned char head[8];
    for (int i = 0; i < 100; i++) {
        ssize_t r = recv(fd, head, sizeof head, MSG_PEEK | MSG_DONTWAIT);
        if (r == 8) return get_be32(head) == 16 && get_be32(head + 4) == 80877102;
        if (r == 0) return true;
        pollfd p{fd, POLLIN, 0};
        poll(&p, 1, 10);
    }
    return false;
}

// The untyped start-up packet; the client's is never longer than 282 bytes.
inline bool read_startup(int fd, std::string *body) {
    for (;;) {
        unsigned char len[4];
        if (!read_exact(fd, len, 4)) return false;
        uint32_t n = get_be32(len);
        if (n < 8 || n > 1024) return false;
        body->assign(n - 4, '\0');
        if (!read_exact(fd, body->data(), n - 4)) return false;
        // An SSLRequest is declined; the start-up packet follows.
        if (*body != std::string("\x04\xd2\x16\x2f", 4)) return true;
        if (send(fd, "N", 1, MSG_NOSIGNAL) != 1) return false;
    }
}

// One typed frontend message of at most 64 KiB.
inline bool read_msg(int fd, char *type, std::string *payload) {
    unsigned char head[5];
    if (!read_exact(fd, head, 5)) return false;
    *type = char(head[0]);
    uint32_t n = get_be32(head + 1);
    if (n < 4 || n > 65536) return false;
    payload->assign(n - 4, '\0');
    return read_exact(fd, payload->data(), n - 4);
}

// Reads frontend messages until one of the given type has come (others, such as a refused
// COPY's answer, are dropped); false when the client stops first.
inline bool await_msg(int fd, char want, std::string *payload) {
    for (int i = 0; i < 16; i++) {
        char type = 0;
        if (!read_msg(fd, &type, payload)) return false;
        if (type == want) return true;
    }
    return false;
}

// Ends the script: no more bytes from the peer, then whatever the client still sends is read
// until it closes (so the close is a clean end of stream, never a reset that could swallow the
// peer's last bytes), and the socket is closed.
inline void finish(int fd) {
    shutdown(fd, SHUT_WR);
    char sink[4096];
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(STEP_MS);
    while (std::chrono::steady_clock::now() < deadline) {
        if (!wait_fd(fd, POLLIN, STEP_MS)) break;
        if (recv(fd, sink, sizeof sink, 0) <= 0) break;
    }
}

inline std::string be32(uint32_t v) {
    std::string s(4, '\0');
    s[0] = char(v >> 24);
    s[1] = char(v >> 16);
    s[2] = char(v >> 8);
    s[3] = char(v);
    return s;
}
inline std::string be16(uint16_t v) { return std::string{char(v >> 8), char(v)}; }
inline std::string frame(char type, const std::string &payload) {
    return std::string(1, type) + be32(uint32_t(payload.size() + 4)) + payload;
}

// A trusting server's answer to the start-up packet.
inline std::string trust_answer() {
    return frame('R', be32(0)) + frame('S', std::string("server_version\0" "15.0-fuzz\0", 25)) +
           frame('K', be32(4242) + be32(99)) + frame('Z', "I");
}

// The process-wide listener and its thread. run() hands it the script for the next connection;
// wait() returns once that script has closed its connection.
class server {
  public:
    static server &get() {
        static server *s = new server();  // never destroyed: the thread lives as long as the process
        return *s;
    }
    int port() const { return port_; }

    void run(std::function<void(int fd)> script) {
        std::lock_guard<std::mutex> lock(mu_);
        script_ = std::move(script);
        pending_ = true;
        done_ = false;
        cv_.notify_all();
    }

    void wait() {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [this] { return done_; });
    }

  private:
    server() {
        listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
            listen(listen_fd_, 8) != 0 ||
            getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&a), &len) != 0)
            abort();
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { loop(); });
        thread_.detach();
    }

    void loop() {
        for (;;) {
            std::function<void(int)> script;
            {
                std::unique_lock<std::mutex> lock(mu_);
                cv_.wait(lock, [this] { return pending_; });
                pending_ = false;
                script = std::move(script_);
            }
            // A CancelRequest from the previous input's session arrives as a connection of its
            // own: it is dropped, so that the script meets the session it is meant for.
            while (wait_fd(listen_fd_, POLLIN, STEP_MS)) {
                int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd < 0) break;
                if (is_cancel_request(fd)) {
                    close(fd);
                    continue;
                }
                script(fd);
                close(fd);
                break;
            }
            // Released before the input counts as done, so that libFuzzer sees every allocation
            // of the input freed when it returns.
            script = nullptr;
            std::lock_guard<std::mutex> lock(mu_);
            done_ = true;
            cv_.notify_all();
        }
    }

    int listen_fd_ = -1;
    int port_ = 0;
    std::thread thread_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::function<void(int)> script_;
    bool pending_ = false;
    bool done_ = true;
};

}  // namespace fuzz_peer
