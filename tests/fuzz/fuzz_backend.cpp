// Fuzzes the backend side of the protocol: the fuzzer's bytes are what a server sends to
// pg_connect, and then to pg_query, pg_read_row and pg_query_single on the same connection.
// The first byte picks how the stand-in server plays the rest:
//   0  raw: everything after the start-up packet is the input's bytes;
//   1  a trusting start-up, then the input's bytes as the answers to the client's queries;
//   2  a SCRAM exchange whose server-first message carries the client's real nonce (so the
//      client gets past its nonce check), with the mechanism list, the server-first attributes,
//      the server-final message and everything after it taken from the input.
// Checked on every input: no crash, leak or hang; a failure always carries an error text; a
// failed connect leaves nothing open; every value view lies inside the message just read; and
// under SCRAM the client never succeeds without the server's right signature.
// Replaying one input with FUZZ_BACKEND_TRACE=1 prints the outcome of pg_connect.
#include <fuzzer/FuzzedDataProvider.h>

#include <atomic>
#include <cstdio>
#include <vector>

#include "client/client.h"
#include "fake_scram.h"
#include "fuzz_peer.h"

namespace {

using namespace fuzz_peer;

const char PASSWORD[] = "pencil";
// Iteration counts above this would only make the input slow, never reach new code.
constexpr long MAX_ITERATIONS = 4096;

std::atomic<bool> g_verified_final{false};

void require(bool ok, const char *what) {
    if (!ok) {
        fprintf(stderr, "fuzz_backend: %s\n", what);
        abort();
    }
}

std::string replace_marker(const std::string &tmpl, const std::string &with) {
    std::string out;
    for (char c : tmpl) {
        if (c == '\x01')
            out += with;
        else
            out += c;
    }
    return out;
}

// atoi's reading, saturated so that a long run of digits does not overflow.
long read_count(const std::string &s, size_t at) {
    size_t i = at;
    while (i < s.size() && (s[i] == ' ' || (s[i] >= '\t' && s[i] <= '\r'))) i++;
    bool neg = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
    long v = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; i++) v = v < 100000000000L ? v * 10 + (s[i] - '0') : v;
    return neg ? -v : v;
}

// True when some "i=" anywhere in the text reads as a count the input should not make the
// client compute.
bool too_many_iterations(const std::string &text) {
    for (size_t at = text.find("i="); at != std::string::npos; at = text.find("i=", at + 1))
        if (read_count(text, at + 2) > MAX_ITERATIONS) return true;
    return false;
}

// The server signature the client must expect: computed from the server-first message as the
// client keeps it (cut at a NUL and to 511 bytes; the last of each attribute counts).
std::string expected_verifier(const std::string &bare, const std::string &server_first,
                              const std::string &final_without_proof) {
    std::string copy = server_first.substr(0, server_first.find('\0'));
    if (copy.size() > 511) copy.resize(511);
    std::string salt_text;
    long iterations = 0;
    size_t pos = 0;
    for (;;) {
        size_t comma = copy.find(',', pos);
        std::string attr = copy.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        if (attr.size() >= 2 && attr[1] == '=') {
            if (attr[0] == 's') salt_text = attr.substr(2, 255);
            if (attr[0] == 'i') iterations = read_count(attr, 2);
        }
        if (comma == std::string::npos) break;
        pos = comma + 1;
    }
    if (iterations < 1 || iterations > MAX_ITERATIONS || salt_text.empty()) return "";
    std::string salt = fake_unb64(salt_text);
    return fake_scram_compute(PASSWORD, salt, int(iterations), bare + "," + copy + "," + final_without_proof)
        .server_signature;
}

void play_raw(int fd, const std::string &prefix, const std::string &bytes) {
    std::string body;
    if (read_startup(fd, &body)) write_all(fd, prefix + bytes);
    finish(fd);
}

void play_scram(int fd, const std::string &mechanisms, const std::string &first_tmpl,
                const std::string &final_tmpl, const std::string &rest) {
    std::string body, initial, client_final;
    char type = 0;
    std::string mechs = mechanisms.empty() ? std::string("SCRAM-SHA-256\0\0", 15) : mechanisms;
    if (!read_startup(fd, &body) || !write_all(fd, frame('R', be32(10) + mechs))) return finish(fd);
    // SASLInitialResponse: "SCRAM-SHA-256\0", the length word, "n,," and the bare message.
    if (!read_msg(fd, &type, &initial) || type != 'p' || initial.size() < 26) return finish(fd);
    std::string bare = initial.substr(18 + 3);
    std::string nonce = initial.substr(26);
    std::string server_first = replace_marker(first_tmpl, nonce);
    if (too_many_iterations(server_first)) {
        write_all(fd, frame('E', std::string("SFATAL\0Mtoo many iterations\0\0", 30)));
        return finish(fd);
    }
    if (!write_all(fd, frame('R', be32(11) + server_first))) return finish(fd);
    if (!read_msg(fd, &type, &client_final) || type != 'p') return finish(fd);
    size_t proof_at = client_final.rfind(",p=");
    std::string verifier =
        expected_verifier(bare, server_first, client_final.substr(0, proof_at));
    std::string final_payload = replace_marker(final_tmpl, verifier);
    if (!verifier.empty() && final_payload.size() >= 4) {
        std::string data = final_payload.substr(4);
        if (data.substr(0, data.find('\0')) == "v=" + verifier) g_verified_final = true;
    }
    write_all(fd, frame('R', final_payload) + rest);
    finish(fd);
}

void check_texts(const pg_conn &c) {
    require(memchr(c.error, 0, sizeof c.error) != nullptr, "error text not terminated");
    require(memchr(c.server_version, 0, sizeof c.server_version) != nullptr,
            "server_version not terminated");
}

void check_values(const pg_conn &c, const pg_meta &m, const pg_value *v) {
    require(c.msg_buf != nullptr && c.msg_buf[c.msg_len] == 0, "payload not NUL-terminated");
    const char *lo = reinterpret_cast<const char *>(c.msg_buf);
    const char *hi = lo + c.msg_len;
    volatile unsigned sum = 0;
    for (int32_t i = 0; i < m.column_count; i++) {
        if (v[i].data == nullptr) {
            require(v[i].len == 0, "NULL value with a length");
            continue;
        }
        require(v[i].data >= lo && v[i].len <= uint64_t(hi - v[i].data), "value outside the message");
        for (uint64_t k = 0; k < v[i].len; k++) sum = sum + uint8_t(v[i].data[k]);
    }
}

void check_meta(const pg_meta &m) {
    // A result may have no columns, and then has no descriptors.
    require(m.column_count >= 0 && m.column_count <= 4096 &&
                (m.columns != nullptr) == (m.column_count > 0),
            "bad meta");
    for (int32_t i = 0; i < m.column_count; i++)
        require(memchr(m.columns[i].name, 0, sizeof m.columns[i].name) != nullptr,
                "column name not terminated");
}

void check_empty(const pg_meta &m) {
    require(m.columns == nullptr && m.column_count == 0, "meta not empty");
}

// One query read to its end, as the catalog listings and the dump read theirs.
void stream_query(pg_conn *c, const char *sql) {
    pg_meta m;
    c->error[0] = 0;
    int r = pg_query(c, sql, &m);
    check_texts(*c);
    require(r >= -1 && r <= 1, "pg_query result");
    if (r == -1) require(c->error[0] != 0, "pg_query failed without a text");
    if (r != 1) {
        check_empty(m);
        pg_meta_free(&m);
        return;
    }
    check_meta(m);
    std::vector<pg_value> values(size_t(m.column_count));
    for (int rows = 0; rows < 100000; rows++) {
        c->error[0] = 0;
        int rr = pg_read_row(c, &m, values.data());
        check_texts(*c);
        require(rr >= -1 && rr <= 1, "pg_read_row result");
        if (rr == -1) require(c->error[0] != 0, "pg_read_row failed without a text");
        if (rr != 1) break;
        check_values(*c, m, values.data());
    }
    pg_meta_free(&m);
    check_empty(m);
    pg_meta_free(&m);
}

void single_query(pg_conn *c, size_t cap) {
    // Exactly cap bytes, so that a write past the end is seen.
    std::vector<char> out(cap, 'x');
    c->error[0] = 0;
    int r = pg_query_single(c, "SELECT 2", out.data(), cap);
    check_texts(*c);
    require(r == 0 || r == -1, "pg_query_single result");
    if (r == 0) require(memchr(out.data(), 0, cap) != nullptr, "single value not terminated");
}

void drive_client(int mode, int port) {
    pg_conn c;
    int rc = pg_connect(&c, "127.0.0.1", port, "fuzz", PASSWORD, "fuzzdb");
    check_texts(c);
    if (getenv("FUZZ_BACKEND_TRACE")) fprintf(stderr, "pg_connect=%d error=\"%s\"\n", rc, c.error);
    if (rc != 0) {
        require(rc == -1 && c.error[0] != 0, "connect failed without a text");
        require(c.socket_fd == -1 && c.msg_buf == nullptr && c.rx_buf == nullptr && c.msg_cap == 0,
                "failed connect left something open");
        pg_close(&c);
        return;
    }
    if (mode == 2) require(g_verified_final.load(), "SCRAM login without the server's signature");
    require(c.socket_fd >= 0, "connected without a socket");
    stream_query(&c, "SELECT 1");
    single_query(&c, 1 + size_t(c.msg_len % 7));
    stream_query(&c, "SELECT 3");
    pg_close(&c);
    require(c.socket_fd == -1 && c.msg_buf == nullptr && c.rx_buf == nullptr, "close left something");
    pg_close(&c);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    server &srv = server::get();
    int mode = data[0] % 3;
    g_verified_final = false;
    if (mode == 2) {
        FuzzedDataProvider in(data + 1, size - 1);
        std::string mechanisms = in.ConsumeRandomLengthString();
        std::string first = in.ConsumeRandomLengthString();
        std::string final_tmpl = in.ConsumeRandomLengthString();
        std::string rest = in.ConsumeRemainingBytesAsString();
        srv.run([=](int fd) { play_scram(fd, mechanisms, first, final_tmpl, rest); });
    } else {
        std::string bytes(reinterpret_cast<const char *>(data + 1), size - 1);
        std::string prefix = mode == 1 ? trust_answer() : "";
        srv.run([=](int fd) { play_raw(fd, prefix, bytes); });
    }
    drive_client(mode, srv.port());
    srv.wait();
    return 0;
}
