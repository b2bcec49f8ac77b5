// The scan before anything is sent: the whole script through the lexer, so that what would stop
// the run is found before the first statement goes. A plain script is read piece after piece on
// the restore's own thread, each piece given to the lexer as it is (it keeps what it needs of the
// bytes it has seen), with no window to copy it into: the scan sends nothing, so no event's bytes
// are needed again. The reads use pread, so the file's offset, which the apply pass reads from,
// stays where it is. A compressed script is scanned by the apply pass's own loop.
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "restore/restore_internal.h"

namespace {

constexpr size_t PIECE = SCAN_PIECE;
// Reads into page-aligned memory run several times faster than into memory that is not: the
// kernel's copy out of the page cache then moves whole aligned lines.
constexpr size_t ROOM_ALIGN = 4096;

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
        if (lex_finish(&r->lx, &ev) == LEX_END) return script_check(r, &ev);
        if (script_check(r, &ev) != 0) return -1;
    }
}

// The file from at on, read to its end.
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
    if (r->in->format != INPUT_PLAIN) return script_pass(r);
    auto *buf = static_cast<uint8_t *>(aligned_alloc(ROOM_ALIGN, PIECE));
    if (buf == nullptr) return run_fail(r, "out of memory");
    lex_init(&r->lx, r->standard_strings, r->one_transaction);
    r->ends = script_ends{};
    r->block_line = 0;
    int rc = lex_rest(r, buf, 0);
    if (rc == 0) rc = script_check_complete(r);
    if (rc == 0) rc = lex_end(r);
    free(buf);
    return rc;
}
