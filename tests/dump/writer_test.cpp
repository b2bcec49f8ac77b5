// The dump writer against a descriptor that records each write: when it is written, with what,
// and how the session's bytes_written follows only the bytes that the descriptor accepted.
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "dump/dump_internal.h"
#include "memory_file.h"

namespace {

// One end of a packet socket pair is the writer's file: every write(2) arrives at the other end
// as one packet, so the calls are seen as they were made. The writing end does not block, so a
// test that left too much unread fails rather than hangs.
struct sink {
    int ends[2] = {-1, -1};
    std::vector<std::string> recorded;
    sink() {
        if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) == 0) {
            int size = 1 << 20;
            (void)setsockopt(ends[0], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
            (void)fcntl(ends[0], F_SETFL, O_NONBLOCK);
        }
    }
    ~sink() {
        close(ends[0]);
        close(ends[1]);
    }
    // Every write made so far, in order.
    const std::vector<std::string> &calls() {
        std::string packet(1 << 20, '\0');
        for (;;) {
            ssize_t n = recv(ends[1], packet.data(), packet.size(), MSG_DONTWAIT);
            if (n < 0) break;
            recorded.emplace_back(packet.data(), size_t(n));
        }
        return recorded;
    }
    std::string data() {
        std::string all;
        for (const auto &c : calls()) all += c;
        return all;
    }
};

struct writer_fixture {
    job_progress session{};
    std::vector<char> buffer;
    dump_writer w{};
    writer_fixture(int fd, size_t cap) : buffer(cap) {
        w.out_fd = fd;
        w.session = &session;
        w.buffer = buffer.data();
        w.capacity = cap;
    }
};

constexpr size_t CAP = 64;

}  // namespace

TEST(Writer, FlushOfNothingAndEmptyPutCallNoStream) {
    sink s;
    writer_fixture f(s.ends[0], CAP);
    EXPECT_EQ(dw_flush(&f.w), 0);
    EXPECT_EQ(dw_put(&f.w, "x", 0), 0);
    EXPECT_EQ(f.w.fill, 0u);
    EXPECT_TRUE(s.calls().empty());
}

TEST(Writer, ExactFillStaysInMemoryAndNextPutFlushesFirst) {
    sink s;
    writer_fixture f(s.ends[0], CAP);
    std::string full(CAP, 'a');
    ASSERT_EQ(dw_put(&f.w, full.data(), full.size()), 0);
    EXPECT_EQ(f.w.fill, CAP);
    EXPECT_TRUE(s.calls().empty());
    ASSERT_EQ(dw_put(&f.w, "b", 1), 0);
    ASSERT_EQ(s.calls().size(), 1u);
    EXPECT_EQ(s.calls()[0], full);
    EXPECT_EQ(f.w.fill, 1u);
    EXPECT_EQ(f.session.bytes_written, int64_t(CAP));
}

TEST(Writer, PiecesOfCapacityAndCapacityPlusOneWithTenPending) {
    sink s;
    writer_fixture f(s.ends[0], CAP);
    std::string ten(10, 'p'), cap(CAP, 'c'), over(CAP + 1, 'o');

    ASSERT_EQ(dw_put(&f.w, ten.data(), ten.size()), 0);
    ASSERT_EQ(dw_put(&f.w, cap.data(), cap.size()), 0);
    ASSERT_EQ(s.calls().size(), 1u);
    EXPECT_EQ(s.calls()[0], ten);
    EXPECT_EQ(f.w.fill, CAP);  // the piece went into the emptied buffer

    ASSERT_EQ(dw_flush(&f.w), 0);
    ASSERT_EQ(dw_put(&f.w, ten.data(), ten.size()), 0);
    ASSERT_EQ(dw_put(&f.w, over.data(), over.size()), 0);
    ASSERT_EQ(s.calls().size(), 4u);
    EXPECT_EQ(s.calls()[2], ten);
    EXPECT_EQ(s.calls()[3], over);  // written directly, in one call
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
        writer_fixture f(s.ends[0], CAP);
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
    writer_fixture f(s.ends[0], 1 << 20);
    const std::string long_text(3000, 'z');
    ASSERT_EQ(dw_printf(&f.w, "%s", long_text.c_str()), 0);
    ASSERT_EQ(dw_printf(&f.w, "[%d|%s]", 42, "ok"), 0);
    EXPECT_EQ(f.session.bytes_written, 0);  // nothing handed to the stream yet
    ASSERT_EQ(dw_flush(&f.w), 0);
    EXPECT_EQ(s.data(), long_text + "[42|ok]");
    EXPECT_EQ(f.session.bytes_written, int64_t(3000 + 7));
}

TEST(Writer, FullDiskKeepsPendingBytesAndCounter) {
    const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0);
    writer_fixture f(full, CAP);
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
    close(full);
}

namespace {

std::atomic<int> g_interruptions{0};
void count_interruption(int) { g_interruptions.fetch_add(1); }

// Whether the thread is blocked in write(2) now, from the system call that /proc shows for it.
bool blocked_in_write(long tid) {
    std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long number = -1;
    return f >> number && number == SYS_write;
}

}  // namespace

// A block written into a full pipe is interrupted by a signal (one whose handler does not ask for
// the call to be restarted): once after part of it went in, so that write(2) returns short, and
// once before any of it did, so that it fails with EINTR. Either way the writer goes on with the
// rest, and the reader gets every byte, in order.
TEST(Writer, InterruptedWritesGoOnWithTheRest) {
    struct interrupt_case {
        const char *what;
        bool full_before;  // the pipe is full before the block's first byte
    } cases[] = {
        {"part of the block went in: a short write", false},
        {"none of it went in: EINTR", true},
    };
    struct sigaction on_signal {}, before {};
    on_signal.sa_handler = count_interruption;
    sigemptyset(&on_signal.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &on_signal, &before), 0);
    for (const interrupt_case &c : cases) {
        SCOPED_TRACE(c.what);
        int ends[2];
        ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
        const int room = fcntl(ends[1], F_GETPIPE_SZ);
        ASSERT_GT(room, 0);
        const std::string earlier(c.full_before ? size_t(room) : 0, 'e');
        ASSERT_EQ(write_whole(ends[1], earlier.data(), earlier.size()), 0);
        std::string block(size_t(room) * 2 + 123, '\0');
        for (size_t i = 0; i < block.size(); i++) block[i] = char('a' + i % 26);

        writer_fixture f(ends[1], CAP);
        std::atomic<long> tid{0};
        int rc = 1;
        const int seen = g_interruptions.load();
        std::thread writer([&] {
            tid = long(syscall(SYS_gettid));
            rc = dw_put(&f.w, block.data(), block.size());
            close(ends[1]);
        });
        // Bounded waits on conditions: the writer blocked in write with the pipe full, then its
        // handler run (so the write call returned).
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        int queued = 0;
        while ((tid == 0 || !blocked_in_write(tid) || ioctl(ends[0], FIONREAD, &queued) != 0 ||
                queued < room) &&
               std::chrono::steady_clock::now() < until)
            std::this_thread::yield();
        EXPECT_EQ(queued, room) << "the writer never filled the pipe";
        ASSERT_EQ(pthread_kill(writer.native_handle(), SIGUSR1), 0);
        while (g_interruptions.load() == seen && std::chrono::steady_clock::now() < until)
            std::this_thread::yield();
        EXPECT_GT(g_interruptions.load(), seen) << "the signal never reached the writer";

        std::string got;
        char chunk[65536];
        for (ssize_t n; (n = read(ends[0], chunk, sizeof chunk)) != 0;) {
            if (n < 0 && errno == EINTR) continue;
            ASSERT_GT(n, 0) << strerror(errno);
            got.append(chunk, size_t(n));
        }
        writer.join();
        close(ends[0]);
        EXPECT_EQ(rc, 0);
        EXPECT_TRUE(got == earlier + block) << "read " << got.size() << " of "
                                            << earlier.size() + block.size() << " bytes";
        EXPECT_EQ(f.session.bytes_written, int64_t(block.size()));
    }
    sigaction(SIGUSR1, &before, nullptr);
}

// A file that takes the first part of a block and then refuses the rest, as a disk that fills in
// the middle of a write does: the write is not taken for whole, and nothing of it is counted. A
// file size limit makes write(2) return short at the limit and fail after it; it is set in a
// child process, which reports what it saw by its exit status.
TEST(Writer, WriteCutShortAndThenRefusedFails) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const size_t page = size_t(sysconf(_SC_PAGESIZE));
    auto child = [page] {
        memory_file out;
        writer_fixture f(out.fd, CAP);
        const std::string block(page * 3, 'b');
        const rlimit limit{rlim_t(page + 100), rlim_t(page + 100)};
        signal(SIGXFSZ, SIG_IGN);
        if (out.fd < 0 || setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(2);
        const int rc = dw_put(&f.w, block.data(), block.size());
        const int fs_errno = errno;
        if (out.text() != block.substr(0, page + 100)) _exit(3);  // no first part taken
        if (rc != -1 || fs_errno != EFBIG) _exit(4);
        _exit(f.session.bytes_written == 0 ? 0 : 5);
    };
    EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
}
