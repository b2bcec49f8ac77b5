// The scan before anything is sent. Its larger cost on a plain script is reading the file (a copy
// out of the page cache), more than the lexer's own, and it all comes before the first statement
// goes. So reader threads read the file in pieces side by side, a few pieces ahead of the lexer,
// which takes the pieces in order on the restore's own thread. The pieces go to the lexer as they
// are (it keeps what it needs of the bytes it has seen), with no window to copy them into: the
// scan sends nothing, so no event's bytes are needed again. The readers use pread, so the file's
// offset, which the apply pass reads from, stays where it is. A compressed script, or a small one,
// is scanned on the restore's thread alone, by the apply pass's own loop.
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "restore/restore_internal.h"

namespace {

constexpr size_t PIECE = SCAN_PIECE;
constexpr uint32_t SLOTS = 8;
// Past three readers the lexer, not the reading, sets the pace.
constexpr long READERS_MAX = 3;
// Below this, starting threads costs more than they save.
constexpr uint64_t AHEAD_MIN = 8 * PIECE;
// Reads into page-aligned memory run several times faster than into memory that is not: the
// kernel's copy out of the page cache then moves whole aligned lines.
constexpr size_t ROOM_ALIGN = 4096;

// Piece i of the file goes through slot i % SLOTS. Its len and failed are written by the reader
// before the turn says the piece is in, and read by the lexer after, so the turn orders them.
struct scan_slot {
    uint32_t turn;   // 2i: free for piece i; 2i + 1: piece i is in it
    int32_t failed;  // its read failed
    size_t len;      // bytes read: fewer than PIECE only at the file's end
    uint8_t *data;
};

struct read_ahead {
    int fd;
    uint64_t pieces;    // of the file's size when it was opened
    uint64_t next;      // the next piece a reader takes
    uint32_t stop;
    // Every change of a turn (and the stop) bumps gen; whoever waits sleeps on gen, so a change
    // made after it last looked cannot be missed.
    uint32_t gen;
    uint32_t sleepers;
    scan_slot slots[SLOTS];
    uint8_t *room;
    pthread_t readers[READERS_MAX];
    long started;
};

void changed(read_ahead *a) {
    std::atomic_ref<uint32_t>(a->gen).fetch_add(1);
    if (std::atomic_ref<uint32_t>(a->sleepers).load() != 0) futex_wake(a->gen);
}

// Waits until the slot's turn is `want`: true, or false once the scan stops.
bool wait_turn(read_ahead *a, scan_slot *s, uint32_t want) {
    for (;;) {
        uint32_t seen = std::atomic_ref<uint32_t>(a->gen).load();
        if (load_acquire(s->turn) == want) return true;
        if (load_relaxed(a->stop) != 0) return false;
        std::atomic_ref<uint32_t>(a->sleepers).fetch_add(1);
        futex_wait(a->gen, seen);
        std::atomic_ref<uint32_t>(a->sleepers).fetch_sub(1);
    }
}

// One piece, whole unless the file ends in it: 0, or -1 when the read fails.
int read_piece(int fd, uint8_t *dst, uint64_t offset, size_t *len) {
    size_t got = 0;
    while (got < PIECE) {
        ssize_t n = pread(fd, dst + got, PIECE - got, off_t(offset + got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        got += size_t(n);
    }
    *len = got;
    return 0;
}

void *reader_main(void *arg) {
    auto *a = static_cast<read_ahead *>(arg);
    while (load_relaxed(a->stop) == 0) {
        uint64_t i = std::atomic_ref<uint64_t>(a->next).fetch_add(1, std::memory_order_relaxed);
        if (i >= a->pieces) break;
        scan_slot *s = &a->slots[i % SLOTS];
        if (!wait_turn(a, s, uint32_t(2 * i))) break;
        s->failed = read_piece(a->fd, s->data, i * PIECE, &s->len);
        store_release(s->turn, uint32_t(2 * i + 1));
        changed(a);
    }
    return nullptr;
}

void stop_readers(read_ahead *a) {
    store_relaxed(a->stop, uint32_t(1));
    changed(a);
    for (long i = 0; i < a->started; i++) pthread_join(a->readers[i], nullptr);
    a->started = 0;
}

long readers_wanted() {
    long cpus = sysconf(_SC_NPROCESSORS_ONLN);
    long n = cpus - 1;
    return n < 0 ? 0 : n > READERS_MAX ? READERS_MAX : n;
}

void ahead_free(read_ahead *a) {
    stop_readers(a);
    free(a->room);
    free(a);
}

// The readers, started on the file; null when none could start (the scan then reads on its own
// thread).
read_ahead *ahead_start(int fd, uint64_t size) {
    long want = readers_wanted();
    if (want == 0) return nullptr;
    auto *a = static_cast<read_ahead *>(calloc(1, sizeof(read_ahead)));
    uint8_t *room = static_cast<uint8_t *>(aligned_alloc(ROOM_ALIGN, size_t(SLOTS) * PIECE));
    if (a == nullptr || room == nullptr) {
        free(a);
        free(room);
        return nullptr;
    }
    a->fd = fd;
    a->pieces = (size + PIECE - 1) / PIECE;
    a->room = room;
    for (uint32_t i = 0; i < SLOTS; i++) {
        a->slots[i].turn = 2 * i;
        a->slots[i].data = room + size_t(i) * PIECE;
    }
    while (a->started < want &&
           start_quiet_thread(&a->readers[a->started], reader_main, a) == 0)
        a->started++;
    if (a->started == 0) {
        ahead_free(a);
        return nullptr;
    }
    return a;
}

// Bytes [base, base + len) of the script through the lexer.
int lex_piece(restore_run *r, const uint8_t *data, uint64_t base, size_t len) {
    ends_take(&r->ends, data, len);
    for (;;) {
        lex_event ev;
        if (lex_next(&r->lx, data, base, len, &ev) == LEX_MORE) break;
        if (script_check(r, &ev) != 0) return -1;
    }
    return script_check_held(r, base + len);
}

int lex_end(restore_run *r) {
    for (;;) {
        lex_event ev;
        if (lex_finish(&r->lx, &ev) == LEX_END) return 0;
        if (script_check(r, &ev) != 0) return -1;
    }
}

// The pieces in order, as the readers bring them; *at ends where they ended, *eof when the file
// ended in them.
int lex_ahead(restore_run *r, read_ahead *a, uint64_t *at, bool *eof) {
    for (uint64_t k = 0; k < a->pieces; k++) {
        if (run_cancel_asked(r)) return run_fail(r, "cancelled");
        scan_slot *s = &a->slots[k % SLOTS];
        (void)wait_turn(a, s, uint32_t(2 * k + 1));  // only this thread stops the readers
        if (s->failed) return run_fail(r, "input read failed");
        int rc = lex_piece(r, s->data, *at, s->len);
        *at += s->len;
        *eof = s->len < PIECE;
        store_release(s->turn, uint32_t(2 * (k + SLOTS)));
        changed(a);
        if (rc != 0) return -1;
        if (*eof) break;
    }
    return 0;
}

// What the file gained since it was measured, read on this thread to its end.
int lex_rest(restore_run *r, uint8_t *buf, uint64_t at) {
    for (;;) {
        if (run_cancel_asked(r)) return run_fail(r, "cancelled");
        size_t len = 0;
        if (read_piece(r->in->fd, buf, at, &len) != 0) return run_fail(r, "input read failed");
        if (len == 0) return 0;
        if (lex_piece(r, buf, at, len) != 0) return -1;
        at += len;
    }
}

}  // namespace

int script_scan(restore_run *r) {
    read_ahead *a = nullptr;
    if (r->in->format == INPUT_PLAIN && r->in->size >= AHEAD_MIN)
        a = ahead_start(r->in->fd, r->in->size);
    if (a == nullptr) return script_pass(r);
    lex_init(&r->lx, r->standard_strings, r->one_transaction);
    r->ends = script_ends{};
    uint64_t at = 0;
    bool eof = false;
    int rc = lex_ahead(r, a, &at, &eof);
    stop_readers(a);
    if (rc == 0 && !eof) rc = lex_rest(r, a->slots[0].data, at);
    if (rc == 0) rc = script_check_complete(r);
    if (rc == 0) rc = lex_end(r);
    ahead_free(a);
    return rc;
}
