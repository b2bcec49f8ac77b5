// The dump writer against a counting stream: when the stream is called, with what, and how the
// session's bytes_written follows only the bytes that the stream accepted.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dump/dump_internal.h"

namespace {

// An unbuffered stream that records each write call.
struct sink {
    std::vector<std::string> calls;
    std::string data() const {
        std::string all;
        for (const auto &c : calls) all += c;
        return all;
    }
};

ssize_t sink_write(void *cookie, const char *buf, size_t size) {
    static_cast<sink *>(cookie)->calls.emplace_back(buf, size);
    return ssize_t(size);
}

struct writer_fixture {
    job_progress session{};
    std::vector<char> buffer;
    dump_writer w{};
    writer_fixture(FILE *f, size_t cap) : buffer(cap) {
        setvbuf(f, nullptr, _IONBF, 0);
        w.out_file = f;
        w.session = &session;
        w.buffer = buffer.data();
        w.capacity = cap;
    }
    ~writer_fixture() { fclose(w.out_file); }
};

FILE *open_sink(sink *s) {
    cookie_io_functions_t io{};
    io.write = sink_write;
    return fopencookie(s, "w", io);
}

constexpr size_t CAP = 64;

}  // namespace

TEST(Writer, FlushOfNothingAndEmptyPutCallNoStream) {
    sink s;
    writer_fixture f(open_sink(&s), CAP);
    EXPECT_EQ(dw_flush(&f.w), 0);
    EXPECT_EQ(dw_put(&f.w, "x", 0), 0);
    EXPECT_EQ(f.w.fill, 0u);
    EXPECT_TRUE(s.calls.empty());
}

TEST(Writer, ExactFillStaysInMemoryAndNextPutFlushesFirst) {
    sink s;
    writer_fixture f(open_sink(&s), CAP);
    std::string full(CAP, 'a');
    ASSERT_EQ(dw_put(&f.w, full.data(), full.size()), 0);
    EXPECT_EQ(f.w.fill, CAP);
    EXPECT_TRUE(s.calls.empty());
    ASSERT_EQ(dw_put(&f.w, "b", 1), 0);
    ASSERT_EQ(s.calls.size(), 1u);
    EXPECT_EQ(s.calls[0], full);
    EXPECT_EQ(f.w.fill, 1u);
    EXPECT_EQ(f.session.bytes_written, int64_t(CAP));
}

TEST(Writer, PiecesOfCapacityAndCapacityPlusOneWithTenPending) {
    sink s;
    writer_fixture f(open_sink(&s), CAP);
    std::string ten(10, 'p'), cap(CAP, 'c'), over(CAP + 1, 'o');

    ASSERT_EQ(dw_put(&f.w, ten.data(), ten.size()), 0);
    ASSERT_EQ(dw_put(&f.w, cap.data(), cap.size()), 0);
    ASSERT_EQ(s.calls.size(), 1u);
    EXPECT_EQ(s.calls[0], ten);
    EXPECT_EQ(f.w.fill, CAP);  // the piece went into the emptied buffer

    ASSERT_EQ(dw_flush(&f.w), 0);
    ASSERT_EQ(dw_put(&f.w, ten.data(), ten.size()), 0);
    ASSERT_EQ(dw_put(&f.w, over.data(), over.size()), 0);
    ASSERT_EQ(s.calls.size(), 4u);
    EXPECT_EQ(s.calls[2], ten);
    EXPECT_EQ(s.calls[3], over);  // written directly, in one call
    EXPECT_EQ(f.w.fill, 0u);
    EXPECT_EQ(f.session.bytes_written, int64_t(10 + CAP + 10 + CAP + 1));
}

// A formatted text is written whole whatever its length: one that fits in the room left is
// formatted there, a longer one (the room exactly, the whole capacity and more, or far more than
// any fixed buffer) goes down whole after the pending bytes, and only what went down counts.
TEST(Writer, PrintfWritesTheWholeTextAndCountsOnlyFlushedBytes) {
    const std::string pending(10, 'p');
    const size_t room = CAP - pending.size();
    for (size_t len : {size_t(0), room - 4, room - 3, room - 2, CAP, CAP + 1, size_t(3000),
                       size_t(100000)}) {
        SCOPED_TRACE(len);
        sink s;
        writer_fixture f(open_sink(&s), CAP);
        const std::string text(len, 'z');
        ASSERT_EQ(dw_put(&f.w, pending.data(), pending.size()), 0);
        ASSERT_EQ(dw_printf(&f.w, "%s|%d", text.c_str(), 7), 0);
        ASSERT_EQ(dw_puts(&f.w, "tail"), 0);
        ASSERT_EQ(dw_flush(&f.w), 0);
        const std::string want = pending + text + "|7" + "tail";
        EXPECT_EQ(s.data(), want);
        EXPECT_EQ(f.session.bytes_written, int64_t(want.size()));
    }

    sink s;
    writer_fixture f(open_sink(&s), 1 << 20);
    const std::string long_text(3000, 'z');
    ASSERT_EQ(dw_printf(&f.w, "%s", long_text.c_str()), 0);
    ASSERT_EQ(dw_printf(&f.w, "[%d|%s]", 42, "ok"), 0);
    EXPECT_EQ(f.session.bytes_written, 0);  // nothing handed to the stream yet
    ASSERT_EQ(dw_flush(&f.w), 0);
    EXPECT_EQ(s.data(), long_text + "[42|ok]");
    EXPECT_EQ(f.session.bytes_written, int64_t(3000 + 7));
}

TEST(Writer, FullDiskKeepsPendingBytesAndCounter) {
    writer_fixture f(fopen("/dev/full", "wb"), CAP);
    ASSERT_NE(f.w.out_file, nullptr);
    std::string ten(10, 'p'), big(CAP, 'b'), huge(CAP + 1, 'h');
    ASSERT_EQ(dw_put(&f.w, ten.data(), ten.size()), 0);
    EXPECT_EQ(dw_flush(&f.w), -1);
    EXPECT_EQ(dw_put(&f.w, big.data(), big.size()), -1);  // needs the failing flush first
    EXPECT_EQ(f.w.fill, 10u);
    EXPECT_EQ(memcmp(f.w.buffer, ten.data(), 10), 0);
    EXPECT_EQ(f.session.bytes_written, 0);

    f.w.fill = 0;  // an empty buffer: the oversized piece goes straight to the full disk
    EXPECT_EQ(dw_put(&f.w, huge.data(), huge.size()), -1);
    EXPECT_EQ(f.session.bytes_written, 0);
}
