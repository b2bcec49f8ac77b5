// The restore's input: a script file read as it is, or decoded from gzip (members one after
// another) or zstd (frames one after another), told apart by the file's first bytes. Plain bytes
// are read straight into the caller's buffer; compressed ones pass through one read-ahead buffer.
// A compressed file must end at the end of a member or frame: a cut file is an error, not a
// shorter script.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <cassert>
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>

#include "restore/restore_internal.h"

namespace {

constexpr size_t RAW_CAP = 262144;

const char k_read_failed[] = "input read failed";
const char k_no_memory[] = "out of memory";

int format_of(const uint8_t *head, ssize_t n) {
    if (n >= 2 && head[0] == 0x1f && head[1] == 0x8b) return INPUT_GZIP;
    if (n >= 4 && head[0] == 0x28 && head[1] == 0xb5 && head[2] == 0x2f && head[3] == 0xfd)
        return INPUT_ZSTD;
    return INPUT_PLAIN;
}

// The archive forms of PostgreSQL's dump tool, which only its restore tool reads: the custom
// format (a file that begins with "PGDMP"), the tar format (a ustar archive whose first member
// is toc.dat) and the directory format (a directory that holds toc.dat). Their name, or NULL.
constexpr size_t TAR_HEAD = 512;

const char *archive_kind(const uint8_t *head, size_t n) {
    if (n >= 5 && memcmp(head, "PGDMP", 5) == 0) return "custom-format";
    if (n >= 262 && memcmp(head + 257, "ustar", 5) == 0 && memcmp(head, "toc.dat", 8) == 0)
        return "tar-format";
    return nullptr;
}

const char *directory_kind(int dir_fd) {
    struct stat st;
    return fstatat(dir_fd, "toc.dat", &st, 0) == 0 && S_ISREG(st.st_mode) ? "directory-format"
                                                                           : nullptr;
}

ssize_t read_some(int fd, uint8_t *dst, size_t cap) {
    for (;;) {
        ssize_t r = read(fd, dst, cap);
        if (r >= 0 || errno != EINTR) return r;
    }
}

// Makes compressed bytes available unless the file is at its end; -1 on a read failure.
int raw_refill(restore_input *in) {
    assert(in->raw_at <= in->raw_len);  // the decoders take no more than they were given
    if (in->raw_at < in->raw_len || in->raw_eof) return 0;
    ssize_t r = read_some(in->fd, in->raw, RAW_CAP);
    if (r < 0) return -1;
    in->raw_at = 0;
    in->raw_len = size_t(r);
    if (r == 0) in->raw_eof = 1;
    return 0;
}

bool raw_more(restore_input *in) { return in->raw_at < in->raw_len; }

// At the end of the file an open member may still hold output, so the decoder is called once
// more without input; when that yields nothing, the file was cut.
int64_t read_gzip(restore_input *in, uint8_t *dst, size_t cap, const char **err) {
    auto *z = static_cast<z_stream *>(in->codec);
    z->next_out = dst;
    z->avail_out = uInt(cap > 0x40000000u ? 0x40000000u : cap);
    while (z->avail_out > 0) {
        if (raw_refill(in) != 0) {
            *err = k_read_failed;
            return -1;
        }
        bool have = raw_more(in);
        if (!in->frame_open) {
            if (!have) break;
            // A member begins (the first, or one after the member that ended).
            if (inflateReset(z) != Z_OK) {
                *err = "corrupt gzip input";
                return -1;
            }
            in->frame_open = 1;
        }
        z->next_in = in->raw + in->raw_at;
        z->avail_in = uInt(in->raw_len - in->raw_at);
        uInt room = z->avail_out;
        int zr = inflate(z, Z_NO_FLUSH);
        size_t used = (in->raw_len - in->raw_at) - z->avail_in;
        in->raw_at += used;
        in->raw_pos += used;
        if (zr == Z_STREAM_END) {
            in->frame_open = 0;
        } else if (zr == Z_MEM_ERROR) {
            *err = k_no_memory;
            return -1;
        } else if (!have && (zr == Z_OK || zr == Z_BUF_ERROR) && z->avail_out == room) {
            *err = "truncated gzip input";
            return -1;
        } else if (zr != Z_OK) {
            *err = "corrupt gzip input";
            return -1;
        }
    }
    return int64_t(cap - z->avail_out);
}

int64_t read_zstd(restore_input *in, uint8_t *dst, size_t cap, const char **err) {
    auto *dctx = static_cast<ZSTD_DCtx *>(in->codec);
    ZSTD_outBuffer out{dst, cap, 0};
    while (out.pos < out.size) {
        if (raw_refill(in) != 0) {
            *err = k_read_failed;
            return -1;
        }
        bool have = raw_more(in);
        if (!have && !in->frame_open) break;
        ZSTD_inBuffer src{in->raw + in->raw_at, in->raw_len - in->raw_at, 0};
        size_t room = out.pos;
        size_t zr = ZSTD_decompressStream(dctx, &out, &src);
        in->raw_at += src.pos;
        in->raw_pos += src.pos;
        if (ZSTD_isError(zr)) {
            *err = ZSTD_getErrorCode(zr) == ZSTD_error_memory_allocation ? k_no_memory
                                                                         : "corrupt zstd input";
            return -1;
        }
        // 0: a frame is decoded and flushed whole.
        in->frame_open = zr != 0;
        if (!have && in->frame_open && out.pos == room) {
            *err = "truncated zstd input";
            return -1;
        }
    }
    return int64_t(out.pos);
}

void codec_free(restore_input *in) {
    if (in->codec == nullptr) return;
    if (in->format == INPUT_GZIP) {
        inflateEnd(static_cast<z_stream *>(in->codec));
        free(in->codec);
    } else {
        ZSTD_freeDCtx(static_cast<ZSTD_DCtx *>(in->codec));
    }
    in->codec = nullptr;
}

int codec_new(restore_input *in) {
    if (in->format == INPUT_GZIP) {
        auto *z = static_cast<z_stream *>(calloc(1, sizeof(z_stream)));
        if (z == nullptr) return -1;
        // 16 + window bits: gzip wrapping only.
        if (inflateInit2(z, 16 + MAX_WBITS) != Z_OK) {
            free(z);
            return -1;
        }
        in->codec = z;
    } else {
        in->codec = ZSTD_createDCtx();
        if (in->codec == nullptr) return -1;
    }
    in->raw = static_cast<uint8_t *>(malloc(RAW_CAP));
    return in->raw != nullptr ? 0 : -1;
}

}  // namespace

int input_open(restore_input *in, const char *path, const char **err) {
    memset(in, 0, sizeof *in);
    // Non-blocking, so that opening a pipe does not wait for a writer before it is refused.
    in->fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (in->fd < 0) {
        snprintf(in->error, sizeof in->error, "could not open input file \"%s\": %s", path,
                 strerror_r(errno, in->error + sizeof in->error / 2, sizeof in->error / 2));
        *err = in->error;
        return -1;
    }
    // The script is read twice (scanned, then applied), so it must be a file one can go back in.
    struct stat st{};
    uint8_t head[TAR_HEAD];
    bool regular = fstat(in->fd, &st) == 0 && S_ISREG(st.st_mode);
    ssize_t n = regular ? pread(in->fd, head, sizeof head, 0) : -1;
    const char *archive = regular && n > 0 ? archive_kind(head, size_t(n))
                          : S_ISDIR(st.st_mode) ? directory_kind(in->fd)
                                                : nullptr;
    if (n < 0 || archive != nullptr) {
        if (archive != nullptr) {
            snprintf(in->error, sizeof in->error,
                     "input \"%s\" is a PostgreSQL %s dump, not an SQL script: restore it with "
                     "pg_restore, or dump it again in the plain format",
                     path, archive);
        }
        *err = archive != nullptr ? in->error : regular ? k_read_failed : "input is not a regular file";
        close(in->fd);
        in->fd = -1;
        return -1;
    }
    in->size = uint64_t(st.st_size);
    // Read front to back, twice: a larger read-ahead serves a script no longer in the page cache.
    (void)posix_fadvise(in->fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    in->format = format_of(head, n);
    if (in->format != INPUT_PLAIN && codec_new(in) != 0) {
        input_close(in);
        *err = k_no_memory;
        return -1;
    }
    return 0;
}

int input_rewind(restore_input *in, const char **err) {
    if (lseek(in->fd, 0, SEEK_SET) != 0) {
        *err = k_read_failed;
        return -1;
    }
    in->raw_pos = 0;
    in->raw_len = in->raw_at = 0;
    in->raw_eof = 0;
    in->frame_open = 0;
    if (in->format == INPUT_ZSTD &&
        ZSTD_isError(ZSTD_DCtx_reset(static_cast<ZSTD_DCtx *>(in->codec), ZSTD_reset_session_only))) {
        *err = "corrupt zstd input";
        return -1;
    }
    return 0;
}

int64_t input_read(restore_input *in, uint8_t *dst, size_t cap, const char **err) {
    if (cap == 0) return 0;
    if (in->format == INPUT_GZIP) return read_gzip(in, dst, cap, err);
    if (in->format == INPUT_ZSTD) return read_zstd(in, dst, cap, err);
    ssize_t r = read_some(in->fd, dst, cap);
    if (r < 0) {
        *err = k_read_failed;
        return -1;
    }
    in->raw_pos += uint64_t(r);
    return r;
}

void input_close(restore_input *in) {
    codec_free(in);
    free(in->raw);
    in->raw = nullptr;
    if (in->fd >= 0) close(in->fd);
    in->fd = -1;
}
