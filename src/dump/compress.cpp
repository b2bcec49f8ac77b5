// Compression of the script: the document's method and level, a block compressor that turns one
// block into one complete gzip member or zstd frame, and the stage below the writer that sends
// every block through it into the output file. Blocks never share codec state, so any sequence
// of them, compressed by any number of callers, concatenates into one valid stream.
#include <zlib.h>
#include <zstd.h>

#include <cassert>
#include <cstdlib>

#include "dump/dump_internal.h"

namespace {

// zstd's level 1 by default: on dump scripts it compresses several times faster than level 3
// (random bytea as hex, over five times) and its files come out no larger.
enum { GZIP_DEFAULT_LEVEL = 6, ZSTD_DEFAULT_LEVEL = 1, GZIP_WINDOW_BITS = 15 + 16 };

struct method_entry {
    const char *name;
    int32_t method;
    int32_t default_level;
    int32_t max_level;
};

const method_entry k_methods[] = {
    {"none", COMPRESS_NONE, 0, 0},
    {"gzip", COMPRESS_GZIP, GZIP_DEFAULT_LEVEL, 9},
    {"zstd", COMPRESS_ZSTD, ZSTD_DEFAULT_LEVEL, 19},
};

// A level of one or two digits: a longer text could only have been made valid by the cut of
// the document's field.
bool level_value(const char *text, int32_t max, int32_t *level) {
    size_t n = strlen(text);
    if (n == 0 || n > 2) return false;
    int32_t v = 0;
    for (size_t i = 0; i < n; i++) {
        if (text[i] < '0' || text[i] > '9') return false;
        v = v * 10 + (text[i] - '0');
    }
    if (v < 1 || v > max) return false;
    *level = v;
    return true;
}

}  // namespace

int compression_parse(const char *text, compress_spec *spec, char *err, size_t cap) {
    const char *colon = strchr(text, ':');
    size_t name_len = colon ? size_t(colon - text) : strlen(text);
    *spec = compress_spec{COMPRESS_NONE, 0};
    if (name_len == 0 && !colon) return 0;
    for (const method_entry &m : k_methods) {
        if (strlen(m.name) != name_len || memcmp(m.name, text, name_len) != 0) continue;
        int32_t level = m.default_level;
        if (colon && !level_value(colon + 1, m.max_level, &level)) break;
        *spec = compress_spec{m.method, level};
        return 0;
    }
    snprintf(err, cap,
             "invalid config json: \"compression\" must be none, gzip, gzip:1 to gzip:9, zstd or "
             "zstd:1 to zstd:19");
    return -1;
}

int compressor_open(block_compressor *c, compress_spec spec) {
    *c = block_compressor{spec, nullptr};
    if (spec.method == COMPRESS_GZIP) {
        auto *z = static_cast<z_stream *>(calloc(1, sizeof(z_stream)));
        if (z && deflateInit2(z, spec.level, Z_DEFLATED, GZIP_WINDOW_BITS, 8,
                              Z_DEFAULT_STRATEGY) != Z_OK) {
            free(z);
            z = nullptr;
        }
        c->state = z;
    } else if (spec.method == COMPRESS_ZSTD) {
        ZSTD_CCtx *z = ZSTD_createCCtx();
        // Each frame carries a checksum of its content, as each gzip member carries its CRC.
        if (z && (ZSTD_isError(ZSTD_CCtx_setParameter(z, ZSTD_c_compressionLevel, spec.level)) ||
                  ZSTD_isError(ZSTD_CCtx_setParameter(z, ZSTD_c_checksumFlag, 1)))) {
            ZSTD_freeCCtx(z);
            z = nullptr;
        }
        c->state = z;
    } else {
        return 0;
    }
    return c->state ? 0 : -1;
}

void compressor_close(block_compressor *c) {
    if (c->state && c->spec.method == COMPRESS_GZIP) {
        deflateEnd(static_cast<z_stream *>(c->state));
        free(c->state);
    } else if (c->state && c->spec.method == COMPRESS_ZSTD) {
        ZSTD_freeCCtx(static_cast<ZSTD_CCtx *>(c->state));
    }
    c->state = nullptr;
}

size_t compress_bound(const block_compressor *c, size_t len) {
    if (c->spec.method == COMPRESS_GZIP)
        return deflateBound(static_cast<z_stream *>(c->state), uLong(len));
    if (c->spec.method == COMPRESS_ZSTD) return ZSTD_compressBound(len);
    return len;
}

int compress_block(block_compressor *c, const void *in, size_t len, void *out, size_t cap,
                   size_t *out_len) {
    if (c->spec.method == COMPRESS_ZSTD) {
        size_t n = ZSTD_compress2(static_cast<ZSTD_CCtx *>(c->state), out, cap, in, len);
        if (ZSTD_isError(n)) return -1;
        *out_len = n;
        return 0;
    }
    if (c->spec.method == COMPRESS_GZIP) {
        // One call with all the input and Z_FINISH makes a whole member. The stream is reset
        // after every block, so that it is always fresh between blocks: deflateBound counts
        // the gzip wrapper only on a stream that has not finished a member.
        if (len > UINT32_MAX || cap > UINT32_MAX) return -1;
        auto *z = static_cast<z_stream *>(c->state);
        assert(z->total_in == 0 && z->total_out == 0);  // fresh: reset after the last block
        z->next_in = static_cast<Bytef *>(const_cast<void *>(in));
        z->avail_in = uInt(len);
        z->next_out = static_cast<Bytef *>(out);
        z->avail_out = uInt(cap);
        int r = deflate(z, Z_FINISH);
        *out_len = cap - z->avail_out;
        return deflateReset(z) == Z_OK && r == Z_STREAM_END ? 0 : -1;
    }
    if (len > cap) return -1;
    if (len) memcpy(out, in, len);
    *out_len = len;
    return 0;
}

int compress_sink_open(compress_sink *k, compress_spec spec) {
    *k = compress_sink{};
    if (compressor_open(&k->codec, spec) != 0) return -1;
    k->block_cap = compress_bound(&k->codec, COMPRESS_BLOCK_MAX);
    k->block = static_cast<char *>(malloc(k->block_cap));
    if (k->block) return 0;
    compressor_close(&k->codec);
    return -1;
}

void compress_sink_close(compress_sink *k) {
    compressor_close(&k->codec);
    free(k->block);
    k->block = nullptr;
}

int compress_sink_write(compress_sink *k, job_progress *s, int out_fd, const void *bytes,
                        size_t len) {
    const char *p = static_cast<const char *>(bytes);
    while (len > 0) {
        size_t take = len < COMPRESS_BLOCK_MAX ? len : COMPRESS_BLOCK_MAX, n = 0;
        assert(compress_bound(&k->codec, take) <= k->block_cap);
        if (compress_block(&k->codec, p, take, k->block, k->block_cap, &n) != 0) return -1;
        if (write_whole(out_fd, k->block, n) != 0) return -1;
        // Only the worker adds to the counter; the host reads it whole.
        store_relaxed(s->compressed_bytes, load_relaxed(s->compressed_bytes) + int64_t(n));
        p += take;
        len -= take;
    }
    return 0;
}
