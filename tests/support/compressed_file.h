// Reads compressed dump output back with zlib and libzstd, member by member (gzip) or frame by
// frame (zstd), so that the tests see not only what the whole decompresses to but also that it
// is made of complete, independent pieces: each one is decoded alone, from a fresh state.
#pragma once

#include <zlib.h>
#include <zstd.h>

#include <string>
#include <vector>

// The decoded content of every gzip member of in, in order; false when in is not a sequence of
// whole gzip members.
inline bool gzip_members(const std::string &in, std::vector<std::string> *out) {
    size_t at = 0;
    while (at < in.size()) {
        z_stream z{};
        if (inflateInit2(&z, 15 + 16) != Z_OK) return false;
        z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(in.data() + at));
        z.avail_in = uInt(in.size() - at);
        std::string member;
        int r;
        do {
            char buf[65536];
            z.next_out = reinterpret_cast<Bytef *>(buf);
            z.avail_out = sizeof buf;
            r = inflate(&z, Z_NO_FLUSH);
            member.append(buf, sizeof buf - z.avail_out);
        } while (r == Z_OK);
        at = in.size() - z.avail_in;
        inflateEnd(&z);
        if (r != Z_STREAM_END) return false;
        out->push_back(member);
    }
    return true;
}

// The same for zstd frames; each frame must also state its content size and carry a checksum.
inline bool zstd_frames(const std::string &in, std::vector<std::string> *out) {
    size_t at = 0;
    while (at < in.size()) {
        const char *p = in.data() + at;
        size_t n = ZSTD_findFrameCompressedSize(p, in.size() - at);
        if (ZSTD_isError(n)) return false;
        unsigned long long size = ZSTD_getFrameContentSize(p, n);
        // The frame header's descriptor byte follows the magic number; bit 2 is the checksum's.
        if (size == ZSTD_CONTENTSIZE_UNKNOWN || size == ZSTD_CONTENTSIZE_ERROR || n < 5 ||
            !(p[4] & 0x04))
            return false;
        std::string member(size_t(size), '\0');
        size_t d = ZSTD_decompress(member.data(), member.size(), p, n);
        if (ZSTD_isError(d) || d != member.size()) return false;
        out->push_back(member);
        at += n;
    }
    return true;
}
