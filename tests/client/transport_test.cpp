// The message transport against a scripted peer: framing and length words, buffer growth, reads
// that span the receive buffer, closes mid-message, the cancel flag and the bytes that msg_write
// and pg_close put on the wire. ErrorResponse and ParameterStatus decoding on byte strings.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "client/client_internal.h"
#include "fake_server.h"

namespace {

// A connection record on a plain socket to the fake server, with no start-up exchange, so the
// transport is seen alone (nothing allocated yet).
struct peer {
    fake_server fs;
    // Zeroed by the constructor, so the buffer pointers, capacities and cancel flag all start out
    // null or zero.
    pg_conn conn;

    explicit peer(std::function<void(int)> handler) {
        // Zeroing comes first because 0 is a valid descriptor; socket_fd is then set to -1, which
        // is what pg_close in the destructor finds if start-up returns early.
        memset(&conn, 0, sizeof conn);
        conn.socket_fd = -1;
        if (fake_server_start(&fs, std::move(handler)) != 0) return;
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(uint16_t(fs.port));
        // The descriptor goes into the record only once connected, so tests can check for
        // socket_fd >= 0.
        if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) conn.socket_fd = fd;
        else close(fd);
    }
    ~peer() {
        // The client end closes first, so a handler that reads until end of stream gets its end
        // before the server is stopped.
        pg_close(&conn);
        fake_server_stop(&fs);
    }
};

// Builds a bare header: the type byte and a length word that counts its own four bytes but not the
// type. So 4 means an empty payload, and 14 promises ten bytes. The caller picks the length
// freely, which lets a test send one that does not match what follows.
std::string head(char type, uint32_t len) { return std::string(1, type) + be32(len); }

TEST(Transport, LengthWords) {
    // type is the expected return of msg_read, -1 for failure. len is compared only on success. A
    // cap of 0 also means that no message buffer may exist, while "close mid-payload" expects
    // 65536 because the buffer is taken before the payload arrives.
    struct row {
        const char *what;
        std::string wire;
        int type;
        const char *error;
        uint64_t len, cap;
    } rows[] = {
        {"empty payload", head('Z', 4), 'Z', "", 0, 65536},
        {"type 0xFF", head('\xff', 6) + "ab", 255, "", 2, 65536},
        {"length 0", head('D', 0), -1, "bad message length", 0, 0},
        {"length 3", head('D', 3), -1, "bad message length", 0, 0},
        // Refused before any message buffer is taken.
        {"length 1 GiB + 1", head('D', 0x40000001u), -1, "bad message length", 0, 0},
        {"close mid-payload", head('D', 14) + "abc", -1, "socket read failed", 10, 65536},
        {"close mid-header", std::string("D\0\0", 3), -1, "socket read failed", 0, 0},
        {"close before anything", "", -1, "socket read failed", 0, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        std::string wire = r.wire;
        // The handler returns right after sending, and the rows that end in "socket read failed"
        // depend on the stream ending there.
        peer p([wire](int fd) { fake_send_raw(fd, wire); });
        ASSERT_GE(p.conn.socket_fd, 0);
        // The type byte comes back unsigned, so 0xFF is 255 and cannot be confused with the -1 of
        // a failure.
        EXPECT_EQ(msg_read(&p.conn), r.type);
        EXPECT_STREQ(p.conn.error, r.error);
        EXPECT_EQ(p.conn.msg_cap, r.cap);
        if (r.type >= 0) {
            EXPECT_EQ(p.conn.msg_len, r.len);
            // One byte more than the payload is compared, to cover the NUL that msg_read puts
            // after it. substr(5) skips the type and the length word.
            EXPECT_EQ(std::string(reinterpret_cast<char *>(p.conn.msg_buf), r.len + 1),
                      r.wire.substr(5) + std::string(1, '\0'));
        }
        if (r.cap == 0) {
            EXPECT_EQ(p.conn.msg_buf, nullptr);
        }
    }
}

// 1 GiB is the largest length word accepted; the buffer for its payload (1 GiB - 4, and the
// NUL) is taken before the payload is read.
TEST(Transport, OneGibibyteIsAccepted) {
    // The payload would be 1073741820 bytes, 1073741821 with the NUL, which doubling from 65536
    // rounds up to 1 GiB. Only the header is sent, so the read fails after the buffer has been
    // taken.
    peer p([](int fd) { fake_send_raw(fd, head('D', 0x40000000u)); });
    EXPECT_EQ(msg_read(&p.conn), -1);
    EXPECT_STREQ(p.conn.error, "socket read failed");
    EXPECT_EQ(p.conn.msg_cap, uint64_t(1) << 30);
}

TEST(Transport, BufferGrowsByDoublingAndNeverShrinks) {
    std::string big(65536, 'x');
    // The period of 26 divides no power of two, so a block copied to an offset wrong by a power of
    // two would show in the memcmp.
    for (size_t i = 0; i < big.size(); i++) big[i] = char('a' + i % 26);
    peer p([big](int fd) {
        // 65535 bytes and the NUL fill the first buffer exactly. The next payload is one byte
        // longer, needs 65537 and so forces one doubling to 131072.
        fake_send(fd, 'D', std::string(65535, 'y'));
        fake_send(fd, 'D', big);
        fake_send(fd, 'C', "tag");
    });
    ASSERT_EQ(msg_read(&p.conn), 'D');
    EXPECT_EQ(p.conn.msg_cap, 65536u);
    ASSERT_EQ(msg_read(&p.conn), 'D');
    EXPECT_EQ(p.conn.msg_cap, 131072u);
    ASSERT_EQ(p.conn.msg_len, 65536u);
    EXPECT_EQ(memcmp(p.conn.msg_buf, big.data(), big.size()), 0);
    EXPECT_EQ(p.conn.msg_buf[65536], 0);
    ASSERT_EQ(msg_read(&p.conn), 'C');
    EXPECT_EQ(p.conn.msg_cap, 131072u);
    // The large payload was in this buffer before, so the string ends after "tag" only because a
    // fresh NUL is written for each message.
    EXPECT_STREQ(reinterpret_cast<char *>(p.conn.msg_buf), "tag");
}

// Many messages in one write, of sizes chosen so that headers and payloads straddle the edge of
// the receive buffer; every one arrives whole and in order.
TEST(Transport, StreamSpanningTheReceiveBuffer) {
    std::string wire;
    std::vector<std::string> sent;
    for (int i = 0; i < 400; i++) {
        // Sizes run from 0 to 3000 and jump about: 0, 1917, 833 and so on. Since 3001 is prime and
        // does not divide 7919, no two of the 400 sizes are equal.
        std::string payload(size_t((i * 7919) % 3001), char('A' + i % 26));
        // The first byte carries the index, cut to eight bits. At i = 256 it is a zero byte, so
        // payloads must be compared by length and not as C strings.
        if (!payload.empty()) payload[0] = char(i);
        sent.push_back(payload);
        wire += fake_frame(char('a' + i % 26), payload);
    }
    wire += fake_frame('Z', std::string(200000, 'z'));
    peer p([wire](int fd) { fake_send_raw(fd, wire); });
    for (int i = 0; i < 400; i++) {
        ASSERT_EQ(msg_read(&p.conn), 'a' + i % 26) << i << ": " << p.conn.error;
        ASSERT_EQ(std::string(reinterpret_cast<char *>(p.conn.msg_buf), p.conn.msg_len), sent[i])
            << i;
        ASSERT_EQ(p.conn.msg_buf[p.conn.msg_len], 0);
    }
    ASSERT_EQ(msg_read(&p.conn), 'Z');
    EXPECT_EQ(p.conn.msg_len, 200000u);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(p.conn.msg_buf), 200000),
              std::string(200000, 'z'));
    // 200001 bytes with the NUL: 65536 doubles to 131072, then to 262144.
    EXPECT_EQ(p.conn.msg_cap, 262144u);
}

TEST(Transport, CancelFlagStopsTheNextReadEvenWhenBuffered) {
    peer p([](int fd) {
        // Both frames go out in a single send, so that the first msg_read can pull the second into
        // the receive buffer along with its own.
        fake_send_raw(fd, fake_frame('A', "one") + fake_frame('B', "two"));
        char c;
        fake_read_exact(fd, &c, 1);  // hold the connection open until the client is done
    });
    int32_t flag = 0;
    p.conn.cancel_flag = &flag;
    ASSERT_EQ(msg_read(&p.conn), 'A');
    ASSERT_GT(p.conn.rx_end, p.conn.rx_pos) << "the second message should be buffered already";
    flag = 1;
    // The cancelled read must consume nothing: once the flag is cleared, the next call still finds
    // 'B' whole.
    EXPECT_EQ(msg_read(&p.conn), -1);
    EXPECT_STREQ(p.conn.error, "cancelled");
    flag = 0;
    ASSERT_EQ(msg_read(&p.conn), 'B');
    EXPECT_STREQ(reinterpret_cast<char *>(p.conn.msg_buf), "two");
    // This byte is what the handler is waiting for; it lets the handler return.
    uint8_t one = 1;
    ASSERT_EQ(io_write_full(&p.conn, &one, 1), 0);
}

TEST(Transport, CancelFlagBeforeAnythingIsRead) {
    peer p([](int fd) { fake_send(fd, 'A', "one"); });
    // Any nonzero value should cancel, not just 1. The null buffers checked below show that the
    // flag is looked at before either one is allocated.
    int32_t flag = 7;
    p.conn.cancel_flag = &flag;
    EXPECT_EQ(msg_read(&p.conn), -1);
    EXPECT_STREQ(p.conn.error, "cancelled");
    EXPECT_EQ(p.conn.msg_buf, nullptr);
    EXPECT_EQ(p.conn.rx_buf, nullptr);
    EXPECT_EQ(io_read_full(&p.conn, nullptr, 0), 0);  // zero bytes ask nothing, not even the flag
}

TEST(Transport, BytesOnTheWire) {
    std::string got;
    std::string big(5000, 'q');
    {
        // The peer lives in an inner block so that its destructor stops the server before got is
        // compared.
        peer p([&got](int fd) {
            fake_send_raw(fd, "!");  // the client waits for this, so the handler is running
            char buf[4096];
            ssize_t n;
            while ((n = recv(fd, buf, sizeof buf, 0)) > 0) got.append(buf, size_t(n));
        });
        uint8_t ready = 0;
        ASSERT_EQ(io_read_full(&p.conn, &ready, 1), 0);
        const uint8_t eight[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        // Type 0 writes no type byte, only the length word and the payload: 8 + 4 gives the
        // be32(12) expected below.
        ASSERT_EQ(msg_write(&p.conn, 0, eight, 8), 0);
        ASSERT_EQ(msg_write(&p.conn, 'Q', reinterpret_cast<const uint8_t *>("x"), 1), 0);
        ASSERT_EQ(msg_write(&p.conn, 'H', nullptr, 0), 0);
        // Larger than the handler's 4096-byte buffer, so its loop has to gather the bytes over
        // several reads.
        ASSERT_EQ(msg_write(&p.conn, 'd', reinterpret_cast<const uint8_t *>(big.data()),
                            big.size()),
                  0);
        // Planted so that a pg_close that overwrote the error text would be noticed.
        snprintf(p.conn.error, sizeof p.conn.error, "kept");
        // Sends the closing 'X' message and sets socket_fd to -1. The destructor calls pg_close
        // again, and the single 'X' in want shows that the second call writes nothing.
        pg_close(&p.conn);
        EXPECT_STREQ(p.conn.error, "kept");
        EXPECT_EQ(p.conn.socket_fd, -1);
    }
    std::string want = be32(12) + std::string("\1\2\3\4\5\6\7\x8", 8) + "Q" + be32(5) + "x" +
                       "H" + be32(4) + "d" + be32(5004) + big + "X" + be32(4);
    EXPECT_EQ(got, want);
}

// A peer that has gone away: sends fail with a text, and no SIGPIPE ends the test program.
TEST(Transport, WriteToAClosedPeer) {
    peer p([](int) {});
    fake_server_stop(&p.fs);
    std::string chunk(65536, 'w');
    int rc = 0;
    // The first writes may still succeed, as the kernel can accept bytes before it learns that the
    // peer is gone. The loop goes on until one fails, with 100 chunks as the limit.
    for (int i = 0; i < 100 && rc == 0; i++) {
        rc = msg_write(&p.conn, 'd', reinterpret_cast<const uint8_t *>(chunk.data()), chunk.size());
    }
    EXPECT_EQ(rc, -1);
    EXPECT_STREQ(p.conn.error, "socket write failed");
}

// --- decoders ---

std::string field(char code, const std::string &text) { return std::string(1, code) + text + '\0'; }

TEST(TransportDecode, ErrorResponseFields) {
    // These sit on the edges: a severity of 63 bytes is kept, one of 64 is ignored as a whole
    // rather than cut, and a message is cut to 399 bytes.
    std::string s63(63, 's'), s64(64, 's'), m500(500, 'm');
    for (size_t i = 0; i < m500.size(); i++) m500[i] = char('a' + i % 26);
    struct row {
        const char *what;
        std::string payload;
        // The expected "severity: message". Without a usable S field the severity is ERROR, and
        // without M the text ends after the colon and space.
        std::string text;
    } rows[] = {
        {"S and M", field('S', "FATAL") + field('M', "no such role") + '\0',
         "FATAL: no such role"},
        {"no S", field('C', "28000") + field('M', "boom") + '\0', "ERROR: boom"},
        {"no M", field('S', "FATAL") + '\0', "FATAL: "},
        {"nothing", "", "ERROR: "},
        {"only the end", std::string(1, '\0'), "ERROR: "},
        {"63-byte severity", field('S', s63) + field('M', "x") + '\0', s63 + ": x"},
        {"64-byte severity", field('S', s64) + field('M', "x") + '\0', "ERROR: x"},
        {"long severity keeps an earlier one", field('S', "PANIC") + field('S', s64) + '\0',
         "PANIC: "},
        {"500-byte message", field('S', "ERROR") + field('M', m500) + '\0',
         "ERROR: " + m500.substr(0, 399)},
        {"later fields replace earlier", field('M', "a") + field('S', "LOG") + field('M', "b") +
                                             field('S', "FATAL") + '\0',
         "FATAL: b"},
        {"other codes ignored",
         field('V', "FATAL") + field('D', "detail") + field('H', "hint") + field('M', "m") + '\0',
         "ERROR: m"},
        {"last field without NUL", field('S', "FATAL") + "Mcut off", "FATAL: cut off"},
        {"stops at the 0 code", field('S', "FATAL") + '\0' + field('M', "after"), "FATAL: "},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        // The longest text is 63 + 2 + 399 bytes and a NUL, 465 in all, so the cuts seen here come
        // from the decoder's own limits and not from this buffer.
        char out[512];
        decode_error_response(reinterpret_cast<const uint8_t *>(r.payload.data()),
                              r.payload.size(), out, sizeof out);
        EXPECT_EQ(std::string(out), r.text);
    }
    // Room for five characters and the NUL, so "FATAL: long" is cut right after the severity.
    char small[6];
    std::string p = field('S', "FATAL") + field('M', "long") + '\0';
    decode_error_response(reinterpret_cast<const uint8_t *>(p.data()), p.size(), small,
                          sizeof small);
    EXPECT_STREQ(small, "FATAL");
}

// SQLSTATE, DETAIL and HINT beside the text, each cut to its room.
TEST(TransportDecode, ErrorResponseCodeDetailAndHint) {
    const std::string d600(600, 'd');
    struct row {
        const char *what;
        std::string payload;
        // Room is 7 characters for the code and 511 for the detail, each followed by a NUL. Unlike
        // an overlong severity, an overlong value here is cut and kept.
        std::string sqlstate, detail, hint;
    } rows[] = {
        {"all three", field('S', "ERROR") + field('C', "42P01") + field('M', "m") +
                          field('D', "the detail") + field('H', "the hint") + '\0',
         "42P01", "the detail", "the hint"},
        {"none", field('S', "ERROR") + field('M', "m") + '\0', "", "", ""},
        {"later fields replace earlier", field('C', "11111") + field('C', "22012") + '\0', "22012",
         "", ""},
        {"long code cut", field('C', "123456789") + '\0', "1234567", "", ""},
        {"long detail cut", field('D', d600) + '\0', "", d600.substr(0, 511), ""},
        {"last field without NUL", field('C', "XX000") + "Hcut off", "XX000", "", "cut off"},
        {"stops at the 0 code", field('C', "XX000") + '\0' + field('D', "after"), "XX000", "", ""},
        {"nothing", "", "", "", ""},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        pg_error_fields f;
        // Filled with a nonzero byte so that a field the decoder failed to set or terminate would
        // show; absent fields must come out as empty strings.
        memset(&f, 'x', sizeof f);
        decode_error_fields(reinterpret_cast<const uint8_t *>(r.payload.data()), r.payload.size(),
                            &f);
        EXPECT_EQ(std::string(f.sqlstate), r.sqlstate);
        EXPECT_EQ(std::string(f.detail), r.detail);
        EXPECT_EQ(std::string(f.hint), r.hint);
    }
}

TEST(TransportDecode, ParameterStatus) {
    std::string v80(80, 'v');
    struct row {
        std::string payload;
        // 1 when the name matches and a value follows, even an empty one or one without its NUL. 0
        // when the name differs, lacks its NUL or has nothing after it, and then out must stay as
        // it was. Names match only as a whole, so neither "server_version_num" nor "server_versio"
        // counts.
        int rc;
        std::string out;
    } rows[] = {
        {std::string("server_version") + '\0' + "16.2" + '\0', 1, "16.2"},
        {std::string("server_version") + '\0' + v80 + '\0', 1, v80.substr(0, 63)},
        {std::string("server_version") + '\0', 0, "untouched"},
        {"server_version", 0, "untouched"},
        {std::string("server_version_num") + '\0' + "160002" + '\0', 0, "untouched"},
        {std::string("server_versio") + '\0' + "1" + '\0', 0, "untouched"},
        {std::string("TimeZone") + '\0' + "UTC" + '\0', 0, "untouched"},
        {std::string("server_version") + '\0' + "no-nul", 1, "no-nul"},
        {std::string("server_version") + '\0' + '\0', 1, ""},
        {"", 0, "untouched"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(testing::PrintToString(r.payload));
        // The starting text reveals any write on a 0 return. The size of 64 is why the 80-byte
        // value comes back as 63 characters.
        char out[64] = "untouched";
        EXPECT_EQ(decode_parameter_status(reinterpret_cast<const uint8_t *>(r.payload.data()),
                                          r.payload.size(), "server_version", out, sizeof out),
                  r.rc);
        EXPECT_EQ(std::string(out), r.out);
    }
}

TEST(TransportDecode, ParseErrorReadsTheMessageBuffer) {
    pg_conn c;
    memset(&c, 0, sizeof c);
    c.socket_fd = -1;
    std::string p = field('S', "ERROR") + field('M', std::string(600, 'e')) + '\0';
    // 610 bytes of payload and one for a NUL; the request is rounded up to the smallest capacity,
    // 65536.
    ASSERT_EQ(buf_reserve(&c, p.size() + 1), 0);
    EXPECT_EQ(c.msg_cap, 65536u);
    memcpy(c.msg_buf, p.data(), p.size());
    // parse_error takes its input from msg_buf and msg_len, so the test fills both by hand in
    // place of msg_read.
    c.msg_len = p.size();
    parse_error(&c);
    EXPECT_EQ(std::string(c.error), "ERROR: " + std::string(399, 'e'));
    // The error text holds 511 characters and the NUL; longer text is cut.
    set_err(&c, std::string(700, 'k').c_str());
    EXPECT_EQ(std::string(c.error), std::string(511, 'k'));
    // One byte over the capacity doubles it, while the smaller request that follows leaves it
    // alone.
    ASSERT_EQ(buf_reserve(&c, 65537), 0);
    EXPECT_EQ(c.msg_cap, 131072u);
    ASSERT_EQ(buf_reserve(&c, 10), 0);
    EXPECT_EQ(c.msg_cap, 131072u);
    // No peer owns this record, so the test frees the buffer itself; the pointer and capacity must
    // both be reset.
    transport_release(&c);
    EXPECT_EQ(c.msg_buf, nullptr);
    EXPECT_EQ(c.msg_cap, 0u);
}

} // namespace
