// Compression below the writer, without a server: the document's method and level, the block
// compressor (each block one complete member or frame that decodes alone, whatever came before
// it in the same compressor), and the writer over the compressing stage (blocks of at most
// COMPRESS_BLOCK_MAX, the script's bytes and the compressed bytes counted apart).
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "compressed_file.h"
#include "dump/dump_internal.h"
#include "memory_file.h"

namespace {

bool decode(int32_t method, const std::string &in, std::vector<std::string> *members) {
    return method == COMPRESS_GZIP ? gzip_members(in, members) : zstd_frames(in, members);
}

// Script-like text that compresses well, and bytes that do not compress at all.
std::string sql_text(size_t len) {
    std::string s;
    for (int i = 0; s.size() < len; i++)
        s += "(" + std::to_string(i) + ",'row " + std::to_string(i * 7919 % 1000) + "',NULL),\n";
    s.resize(len);
    return s;
}

std::string random_bytes(size_t len) {
    std::mt19937 gen(42);
    std::string s(len, '\0');
    for (char &c : s) c = char(gen());
    return s;
}

std::string compress_one(block_compressor *c, const std::string &in) {
    std::string out(compress_bound(c, in.size()), '\0');
    size_t n = 0;
    if (compress_block(c, in.data(), in.size(), out.data(), out.size(), &n) != 0) return "";
    out.resize(n);
    return out;
}

}  // namespace

TEST(Compression, MethodsAndLevelsOfTheDocument) {
    struct row {
        const char *text;
        int32_t method, level;  // method -1: refused
    } rows[] = {
        {"", COMPRESS_NONE, 0},       {"none", COMPRESS_NONE, 0},  {"gzip", COMPRESS_GZIP, 6},
        {"gzip:1", COMPRESS_GZIP, 1}, {"gzip:9", COMPRESS_GZIP, 9}, {"zstd", COMPRESS_ZSTD, 1},
        {"zstd:1", COMPRESS_ZSTD, 1}, {"zstd:19", COMPRESS_ZSTD, 19}, {"zstd:07", COMPRESS_ZSTD, 7},
        {"gzip:0", -1, 0},  {"gzip:10", -1, 0}, {"zstd:0", -1, 0},   {"zstd:20", -1, 0},
        {"zstd:003", -1, 0}, {"none:0", -1, 0}, {"gzip:", -1, 0},    {"gzip:x", -1, 0},
        {"gzip:-1", -1, 0}, {"gzip:+5", -1, 0}, {"gzip:6:1", -1, 0}, {"GZIP", -1, 0},
        {"lz4", -1, 0},     {":", -1, 0},       {" gzip", -1, 0},    {"zstd:1 ", -1, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.text);
        compress_spec spec{-7, -7};
        char err[256] = "";
        int rc = compression_parse(r.text, &spec, err, sizeof err);
        if (r.method < 0) {
            EXPECT_EQ(rc, -1);
            EXPECT_STREQ(err, "invalid config json: \"compression\" must be none, gzip, gzip:1 to "
                              "gzip:9, zstd or zstd:1 to zstd:19");
        } else {
            EXPECT_EQ(rc, 0) << err;
            EXPECT_EQ(spec.method, r.method);
            EXPECT_EQ(spec.level, r.level);
        }
    }
}

// One compressor per level, fed every input in turn: each block decodes alone to its input, the
// blocks one after another decode to the inputs in order, and a higher level compresses text
// smaller. A block whose room is too small fails and leaves the compressor fit for the next.
TEST(Compression, EachBlockIsACompleteMemberThatDecodesAlone) {
    const std::vector<std::string> inputs = {"", "one line\n", sql_text(256 << 10),
                                             random_bytes(256 << 10), sql_text(100000)};
    const compress_spec specs[] = {{COMPRESS_GZIP, 1}, {COMPRESS_GZIP, 6}, {COMPRESS_GZIP, 9},
                                   {COMPRESS_ZSTD, 1}, {COMPRESS_ZSTD, 3}, {COMPRESS_ZSTD, 19}};
    size_t text_size[3] = {};  // per method, at the lowest and then the highest level
    for (const compress_spec &spec : specs) {
        SCOPED_TRACE(std::to_string(spec.method) + ":" + std::to_string(spec.level));
        block_compressor c;
        ASSERT_EQ(compressor_open(&c, spec), 0);
        std::string all;
        for (const std::string &in : inputs) {
            std::string block = compress_one(&c, in);
            ASSERT_FALSE(block.empty()) << in.size();
            std::vector<std::string> members;
            ASSERT_TRUE(decode(spec.method, block, &members));
            ASSERT_EQ(members.size(), 1u);
            EXPECT_TRUE(members[0] == in) << in.size();
            all += block;
        }
        std::vector<std::string> members;
        ASSERT_TRUE(decode(spec.method, all, &members));
        EXPECT_TRUE(members == inputs);

        size_t n = 0;
        std::string small(16, '\0');
        EXPECT_EQ(compress_block(&c, inputs[2].data(), inputs[2].size(), small.data(),
                                 small.size(), &n),
                  -1);
        std::string after = compress_one(&c, inputs[4]);
        members.clear();
        ASSERT_TRUE(decode(spec.method, after, &members));
        EXPECT_TRUE(members == std::vector<std::string>{inputs[4]});

        size_t size = compress_one(&c, inputs[2]).size();
        if (spec.level == 1) text_size[spec.method] = size;
        if (spec.level >= 9) {
            EXPECT_LT(size, text_size[spec.method]);
        }
        compressor_close(&c);
    }
}

// The writer at its real capacity over the stage: small pieces leave in full buffers, a piece
// longer than the buffer is cut into blocks of COMPRESS_BLOCK_MAX, bytes_written counts the
// script and compressed_bytes the file.
TEST(CompressSink, BlocksLeaveAsMembersAndBothSizesAreCounted) {
    const std::string line = sql_text(100), big = sql_text(COMPRESS_BLOCK_MAX * 5 / 2);
    for (int32_t method : {COMPRESS_GZIP, COMPRESS_ZSTD}) {
        SCOPED_TRACE(method);
        memory_file out;
        ASSERT_GE(out.fd, 0);
        job_progress session{};
        std::vector<char> buffer(COMPRESS_BLOCK_MAX);
        compress_sink sink;
        ASSERT_EQ(compress_sink_open(&sink, compress_spec{method, 1}), 0);
        dump_writer w{out.fd, &session, buffer.data(), buffer.size(), 0, &sink};

        std::string script;
        while (script.size() < COMPRESS_BLOCK_MAX * 5 / 2) {
            ASSERT_EQ(dw_put(&w, line.data(), line.size()), 0);
            script += line;
        }
        ASSERT_EQ(dw_put(&w, big.data(), big.size()), 0);
        script += big;
        ASSERT_EQ(dw_flush(&w), 0);
        compress_sink_close(&sink);
        const std::string file = out.text();

        std::vector<std::string> members;
        ASSERT_TRUE(decode(method, file, &members));
        ASSERT_EQ(members.size(), 6u);  // two full buffers, the rest, the long piece in three
        std::string joined;
        for (const std::string &m : members) joined += m;
        EXPECT_TRUE(joined == script);
        EXPECT_EQ(members[3].size(), COMPRESS_BLOCK_MAX);
        EXPECT_EQ(members[4].size(), COMPRESS_BLOCK_MAX);
        EXPECT_EQ(members[5].size(), COMPRESS_BLOCK_MAX / 2);
        EXPECT_EQ(session.bytes_written, int64_t(script.size()));
        EXPECT_EQ(session.compressed_bytes, int64_t(file.size()));
    }
}

TEST(CompressSink, FullDiskKeepsPendingBytesAndCounters) {
    const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0);
    job_progress session{};
    std::vector<char> buffer(64);
    compress_sink sink;
    ASSERT_EQ(compress_sink_open(&sink, compress_spec{COMPRESS_ZSTD, 3}), 0);
    dump_writer w{full, &session, buffer.data(), buffer.size(), 0, &sink};
    ASSERT_EQ(dw_put(&w, "0123456789", 10), 0);
    EXPECT_EQ(dw_flush(&w), -1);
    EXPECT_EQ(w.fill, 10u);
    EXPECT_EQ(session.bytes_written, 0);
    EXPECT_EQ(session.compressed_bytes, 0);
    compress_sink_close(&sink);
    close(full);
}
