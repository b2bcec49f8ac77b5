// The dump's byte sink: gathers the emitters' small pieces in one large buffer and hands them in
// big blocks down to the output stream, through the compressing stage when there is one. Every
// script byte handed down whole, and only those, is added to the session's bytes_written; a
// failed write keeps the pending bytes and reports -1, no text.
#include <cstdarg>

#include "dump/dump_internal.h"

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
    if (w->compress) return compress_sink_write(w->compress, w->session, w->out_file, bytes, len);
    return fwrite(bytes, 1, len, w->out_file) < len ? -1 : 0;
}

int dw_flush(dump_writer *w) {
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
    char local[2048];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(local, sizeof local, fmt, ap);
    va_end(ap);
    if (n < 0) return -1;
    size_t len = size_t(n) < sizeof local ? size_t(n) : sizeof local - 1;
    return dw_put(w, local, len);
}

int dw_put_final(dump_writer *w, const void *bytes, size_t len, size_t script_len,
                 bool compressed) {
    if (!compressed && (w->compress || len < DIRECT_PIECE_MIN)) return dw_put(w, bytes, len);
    if (dw_flush(w) != 0 || fwrite(bytes, 1, len, w->out_file) < len) return -1;
    count_written(w, script_len);
    if (compressed)
        store_relaxed(w->session->compressed_bytes,
                      load_relaxed(w->session->compressed_bytes) + int64_t(len));
    return 0;
}
