// Loopback listener and framing helpers for the scripted fake server used by tests.
#include "fake_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

// Gives a test a listening loopback socket and the message framing to play a PostgreSQL server on
// it. fake_server_start puts one accepted connection on a background thread, and
// fake_server_start_each builds on it by using that first connection's handler to run an accept
// loop for the rest. The stopping flag and listen_fd in fake_server are shared with those threads,
// so the struct must stay in place until fake_server_stop has joined them. Handlers read and write
// through the blocking helpers, whose length words count themselves but not the type byte.
int fake_server_start(fake_server *fs, std::function<void(int fd)> handler) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port; getsockname below then reads the choice back into
    // addr.
    addr.sin_port = 0;
    socklen_t alen = sizeof addr;
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || listen(fd, 4) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &alen) != 0) {
        close(fd);
        return -1;
    }
    // Set before the thread starts, because the handler made by fake_server_start_each reads
    // listen_fd from it.
    fs->listen_fd = fd;
    fs->port = ntohs(addr.sin_port);
    fs->stopping = false;
    std::atomic<bool> *stopping = &fs->stopping;
    fs->thread = std::thread([fd, stopping, handler = std::move(handler)] {
        // Polls rather than blocking in accept, so that stop never discards a client that has
        // connected (and perhaps already written and closed) but was not accepted yet.
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            int r = poll(&p, 1, 50);
            if (r > 0) break;
            if (r < 0 && errno != EINTR) return;
            // Looked at only when no client is waiting, so a stop with no connection takes effect
            // within about 50 ms.
            if (*stopping) return;
        }
        int c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        handler(c);
        close(c);
    });
    return 0;
}

int fake_server_start_each(fake_server *fs, std::function<void(int fd, int index)> handler) {
    // The first connection starts the accept loop for the later ones on the same listener.
    std::atomic<bool> *stopping = &fs->stopping;
    return fake_server_start(fs, [fs, stopping, handler = std::move(handler)](int first) {
        // Only the loop thread adds to this, and it is read after loop.join(), so it needs no
        // lock.
        std::vector<std::thread> more;
        int listen_fd = fs->listen_fd;
        std::thread loop([&] {
            for (int index = 1;; index++) {
                int c = -1;
                while (c < 0) {
                    pollfd p{listen_fd, POLLIN, 0};
                    int r = poll(&p, 1, 50);
                    // A failed accept leaves c at -1, and the inner loop polls again unless a stop
                    // was asked for.
                    if (r > 0) c = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
                    if (r < 0 && errno != EINTR) return;
                    if (c < 0 && *stopping) return;
                }
                // c and index are copied because they change with the next connection; handler can
                // be a reference because the enclosing lambda joins these threads before it
                // returns.
                more.emplace_back([c, index, &handler] {
                    handler(c, index);
                    close(c);
                });
            }
        });
        // Connection 0 is served on this thread while loop takes the others. Its descriptor is
        // closed by fake_server_start after this lambda returns, hence not before the stop.
        handler(first, 0);
        loop.join();
        for (auto &t : more) t.join();
    });
}

void fake_server_stop(fake_server *fs) {
    fs->stopping = true;
    // Joining before the close keeps the descriptor number from being reused while a thread still
    // polls it. A handler blocked in a read holds this up until its client sends or closes.
    if (fs->thread.joinable()) fs->thread.join();
    if (fs->listen_fd >= 0) close(fs->listen_fd);
    fs->listen_fd = -1;
}

bool fake_read_exact(int fd, void *dst, size_t n) {
    auto *p = static_cast<char *>(dst);
    while (n > 0) {
        // One recv may return only part of what was asked for, so it repeats until n bytes are in;
        // 0 means that the peer has closed.
        ssize_t r = recv(fd, p, n, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

bool fake_write_all(int fd, const void *src, size_t n) {
    auto *p = static_cast<const char *>(src);
    while (n > 0) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a
        // SIGPIPE that would end the test process.
        ssize_t r = send(fd, p, n, MSG_NOSIGNAL);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

static uint32_t get_be32(const unsigned char *b) {
    return (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3];
}

bool fake_read_startup(int fd, std::string *body) {
    for (;;) {
        unsigned char len[4];
        if (!fake_read_exact(fd, len, 4)) return false;
        uint32_t n = get_be32(len);
        // The length includes its own 4 bytes, so less than 4 would make n - 4 wrap round; the
        // upper limit bounds the allocation.
        if (n < 4 || n > 10000) return false;
        body->assign(n - 4, '\0');
        if (!fake_read_exact(fd, body->data(), n - 4)) return false;
        // An SSLRequest is declined, as a server without TLS does; the start-up packet follows.
        if (*body != std::string("\x04\xd2\x16\x2f", 4)) return true;
        if (!fake_write_all(fd, "N", 1)) return false;
    }
}

bool fake_read_msg(int fd, char *type, std::string *payload) {
    unsigned char head[5];
    if (!fake_read_exact(fd, head, 5)) return false;
    *type = static_cast<char>(head[0]);
    // For a length word of 00 00 00 0d, n is 13 and 9 payload bytes follow.
    uint32_t n = get_be32(head + 1);
    if (n < 4 || n > (64u << 20)) return false;
    payload->assign(n - 4, '\0');
    return fake_read_exact(fd, payload->data(), n - 4);
}

std::string be32(uint32_t v) {
    std::string s(4, '\0');
    s[0] = char(v >> 24);
    s[1] = char(v >> 16);
    s[2] = char(v >> 8);
    s[3] = char(v);
    return s;
}

std::string be16(uint16_t v) {
    std::string s(2, '\0');
    s[0] = char(v >> 8);
    s[1] = char(v);
    return s;
}

bool fake_send(int fd, char type, const std::string &payload) {
    std::string m(1, type);
    // A payload of "I" gets length 5 and makes a message of 6 bytes.
    m += be32(uint32_t(payload.size() + 4));
    m += payload;
    return fake_write_all(fd, m.data(), m.size());
}

std::string fake_frame(char type, const std::string &payload) {
    return std::string(1, type) + be32(uint32_t(payload.size() + 4)) + payload;
}

bool fake_send_raw(int fd, const std::string &bytes) {
    return fake_write_all(fd, bytes.data(), bytes.size());
}

std::string auth_request(uint32_t code, const std::string &rest) { return be32(code) + rest; }

std::string error_fields(const std::string &severity, const std::string &message) {
    std::string p;
    p += 'S';
    p += severity;
    p += '\0';
    p += 'M';
    p += message;
    p += '\0';
    // A zero byte where a field code would stand ends the list.
    p += '\0';
    return p;
}

bool fake_trust_startup(int fd, const std::string &version) {
    std::string body;
    if (!fake_read_startup(fd, &body)) return false;
    std::string ps = std::string("server_version") + '\0' + version + '\0';
    return fake_send(fd, 'R', auth_request(0)) && fake_send(fd, 'S', ps) &&
           fake_send(fd, 'Z', std::string("I"));
}

std::string row_description(const std::vector<std::string> &names,
                            const std::vector<uint32_t> &oids) {
    std::string p = be16(uint16_t(names.size()));
    for (size_t i = 0; i < names.size(); i++) {
        p += names[i];
        p += '\0';
        p += be32(0);                                // table OID
        p += be16(0);                                // attribute number
        // A column beyond the end of oids falls back to 25, text.
        p += be32(i < oids.size() ? oids[i] : 25);  // type OID
        p += be16(0xffff);                           // type size
        p += be32(0xffffffff);                       // type modifier
        p += be16(0);                                // format: text
    }
    return p;
}

std::string data_row(const std::vector<std::string> &values, const std::vector<bool> &nulls) {
    std::string p = be16(uint16_t(values.size()));
    for (size_t i = 0; i < values.size(); i++) {
        if (i < nulls.size() && nulls[i]) {
            // Length -1 marks NULL and no bytes follow; an empty string has length 0 instead.
            p += be32(0xffffffff);
        } else {
            p += be32(uint32_t(values[i].size()));
            p += values[i];
        }
    }
    return p;
}

bool fake_read_query(int fd, std::string *sql) {
    char type;
    while (fake_read_msg(fd, &type, sql)) {
        if (type != 'Q') return false;
        // The match is case-sensitive and needs the space. Each SET is answered and the loop reads
        // on, reusing sql as its buffer, so after a false return sql may hold an earlier message.
        if (sql->compare(0, 4, "SET ") != 0) return true;
        if (!fake_send(fd, 'C', std::string("SET") + '\0') || !fake_send(fd, 'Z', "I")) return false;
    }
    return false;
}
