// The dump's byte sink: gathers the emitters' small pieces in one large buffer and hands them in
// big blocks down to the output file, with write(2) and through the compressing stage when there
// is one. Every script byte handed down whole, and only those, is added to the session's
// bytes_written; a failed write keeps the pending bytes and reports -1, no text.
#include <errno.h>
#include <unistd.h>

#include <cassert>
#include <cstdarg>
#include <cstdlib>

#include "dump/dump_internal.h"

int write_whole(int fd, const void *bytes, size_t len) {
    const char *p = static_cast<const char *>(bytes);
    while (len > 0) {
        const ssize_t n = write(fd, p, len);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) {
            // No progress and no reason given: said as a full disk, which it is in practice.
            errno = ENOSPC;
            return -1;
        }
        p += n;
        len -= size_t(n);
    }
    return 0;
}

static void count_written(dump_writer *w, uint64_t n) {
    // Only the thread that writes the output adds to the counter; the host reads it whole. A
    // sink counts for itself.
    if (!w->sink)
        store_relaxed(w->session->bytes_written, load_relaxed(w->session->bytes_written) + int64_t(n));
}

// A plain piece at least this long is written from where it is rather than copied into the
// buffer first.
enum { DIRECT_PIECE_MIN = 65536 };

// 0 once the stage below took all len bytes, -1 otherwise.
static int hand_down(dump_writer *w, const void *bytes, size_t len) {
    if (w->sink) return w->sink(w->sink_ctx, bytes, len);
    return w->compress ? compress_sink_write(w->compress, w->session, w->out_fd, bytes, len)
                       : write_whole(w->out_fd, bytes, len);
}

int dw_flush(dump_writer *w) {
    assert(w->fill <= w->capacity);
    if (w->fill == 0) return 0;
    if (hand_down(w, w->buffer, w->fill) != 0) return -1;
    count_written(w, w->fill);
    w->fill = 0;
    return 0;
}

int dw_put(dump_writer *w, const void *bytes, size_t len) {
    if (len <= w->capacity - w->fill) {
        if (len) memcpy(w->buffer + w->fill, bytes, len);
        w->fill += len;
        return 0;
    }
    if (dw_flush(w) != 0) return -1;
    if (len > w->capacity) {
        // Too big even for the empty buffer: handed down at once, without a copy.
        if (hand_down(w, bytes, len) != 0) return -1;
        count_written(w, len);
        return 0;
    }
    memcpy(w->buffer, bytes, len);
    w->fill = len;
    return 0;
}

int dw_puts(dump_writer *w, const char *text) { return dw_put(w, text, strlen(text)); }

int dw_printf(dump_writer *w, const char *fmt, ...) {
    va_list ap, again;
    va_start(ap, fmt);
    va_copy(again, ap);
    // Formatted in place when the text and vsnprintf's NUL fit in the room left; otherwise the
    // length it measured formats the text whole on the heap, whatever its length.
    const size_t room = size_t(w->capacity - w->fill);
    const int n = vsnprintf(w->buffer + w->fill, room, fmt, ap);
    va_end(ap);
    int rc = -1;
    if (n >= 0 && size_t(n) < room) {
        w->fill += uint64_t(n);
        rc = 0;
    } else if (n >= 0) {
        char *text = static_cast<char *>(malloc(size_t(n) + 1));
        if (text && vsnprintf(text, size_t(n) + 1, fmt, again) == n)
            rc = dw_put(w, text, size_t(n));
        free(text);
    }
    va_end(again);
    return rc;
}

int dw_put_final(dump_writer *w, const void *bytes, size_t len, size_t script_len,
                 bool compressed) {
    if (!compressed && (w->compress || len < DIRECT_PIECE_MIN)) return dw_put(w, bytes, len);
    // Compressed pieces come only to a compressed output, and only the writer of the output
    // file (not a reader's, which has a sink) takes pieces directly.
    assert(!compressed || w->compress);
    assert(!w->sink && w->out_fd >= 0);
    if (dw_flush(w) != 0 || write_whole(w->out_fd, bytes, len) != 0) return -1;
    count_written(w, script_len);
    if (compressed)
        store_relaxed(w->session->compressed_bytes,
                      load_relaxed(w->session->compressed_bytes) + int64_t(len));
    return 0;
}
