// The restore's input reader on files made here: plain bytes, gzip and zstd (one member or frame,
// several after one another), read into buffers from one byte up, read twice with a rewind; and
// compressed files that are cut short or damaged, which are errors rather than shorter scripts.
// Every read counts the file's bytes taken in, ending at the file's size.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <ostream>
#include <string>

#include "dump_run.h"
#include "restore/restore_internal.h"

namespace {

// One deflate call with Z_FINISH completes the member only because the output buffer is at least
// deflateBound bytes; a smaller buffer would need a loop. The bound is asked for after
// deflateInit2, since it depends on the stream's settings. An empty string still gives a full
// member, header and trailer, which the member tests rely on.
std::string gzip(const std::string &data) {
    z_stream z{};
    // Adding 16 to the window bits makes zlib write a gzip header and trailer in place of its own
    // wrapper.
    deflateInit2(&z, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&z, uLong(data.size())) + 32, '\0');
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.data()));
    z.avail_in = uInt(data.size());
    z.next_out = reinterpret_cast<Bytef *>(out.data());
    z.avail_out = uInt(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// The result is one complete frame. The buffer starts at the worst-case size and is then cut to
// the length ZSTD_compress returns.
std::string zstd(const std::string &data) {
    std::string out(ZSTD_compressBound(data.size()), '\0');
    out.resize(ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 3));
    return out;
}

// Text that compresses well but not to nothing, so that decoded pieces outgrow the read-ahead.
std::string script_text(size_t n) {
    std::string s;
    // Both factors are prime, so the numbers jump about and do not repeat within 100003 lines: 0,
    // 7919, 15838, and at i = 13 102947 wraps to 2944. The loop overshoots n, and the cut that
    // follows may end the text in the middle of a line.
    for (size_t i = 0; s.size() < n; i++) s += "INSERT INTO t VALUES (" + std::to_string(i * 7919 % 100003) + ");\n";
    return s.substr(0, n);
}

struct read_out {
    std::string data, error;
    uint64_t raw_pos = 0;
};

// An open failure returns before input_close, with only the error set. After that, data holds the
// last pass alone, while an error from an earlier pass stays in place even if the next one
// succeeds.
read_out read_all(const std::string &path, size_t cap, bool twice = false) {
    read_out o;
    restore_input in;
    const char *err = nullptr;
    if (input_open(&in, path.c_str(), &err) != 0) {
        o.error = err;
        return o;
    }
    std::string buf(cap, '\0');
    for (int pass = 0; pass < (twice ? 2 : 1); pass++) {
        if (pass == 1 && input_rewind(&in, &err) != 0) o.error = err;
        o.data.clear();
        for (;;) {
            int64_t n = input_read(&in, reinterpret_cast<uint8_t *>(buf.data()), cap, &err);
            if (n < 0) {
                o.error = err;
                break;
            }
            // Zero means the end of the input and a negative count an error; a positive count may
            // be less than cap, so only n bytes are appended.
            if (n == 0) break;
            o.data.append(buf.data(), size_t(n));
        }
    }
    o.raw_pos = in.raw_pos;
    input_close(&in);
    return o;
}

struct input_case {
    const char *name;
    std::string file;
    std::string decoded;  // when error is empty
    std::string error;
};

// GoogleTest finds this by argument lookup and prints the name instead of dumping hundreds of
// kilobytes of file content.
void PrintTo(const input_case &c, std::ostream *os) { *os << c.name; }

// The two texts must stay above k_cases: globals of one source file are initialised in order, and
// the table is built from them.
const std::string k_text = script_text(700000);
const std::string k_short = "SELECT 1;\n";

// The cut and damaged files keep a valid start so that the format is still recognised. A gzip
// trailer has 8 bytes, so dropping 3 loses part of the length; the plain gzip header has 10, so
// the 0xff bytes begin the compressed data, where their low bits name a reserved block type.
const input_case k_cases[] = {
    {"plain", k_text, k_text, ""},
    {"empty", "", "", ""},
    {"plain_starting_like_gzip", "\x1f", "\x1f", ""},
    {"gzip", gzip(k_text), k_text, ""},
    {"gzip_members", gzip(k_short) + gzip(k_text) + gzip(""), k_short + k_text, ""},
    {"zstd", zstd(k_text), k_text, ""},
    {"zstd_frames", zstd(k_text) + zstd(k_short), k_text + k_short, ""},
    {"gzip_cut", gzip(k_text).substr(0, 5000), "", "truncated gzip input"},
    {"gzip_cut_in_trailer", gzip(k_short).substr(0, gzip(k_short).size() - 3), "",
     "truncated gzip input"},
    {"gzip_damaged", gzip(k_short).substr(0, 10) + std::string(40, '\xff'), "", "corrupt gzip input"},
    {"gzip_trailing_bytes", gzip(k_short) + "junk", "", "corrupt gzip input"},
    {"zstd_cut", zstd(k_text).substr(0, 5000), "", "truncated zstd input"},
    {"zstd_damaged", zstd(k_short).substr(0, 6) + std::string(40, '\x55'), "", "corrupt zstd input"},
};

class Input : public ::testing::TestWithParam<input_case> {};

TEST_P(Input, DecodesOrFails) {
    const input_case &c = GetParam();
    std::string path = dump_path(std::string("input_") + c.name);
    {
        FILE *f = fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        fwrite(c.file.data(), 1, c.file.size(), f);
        // Closing flushes the buffered bytes, so it has to come before read_all opens the path.
        fclose(f);
    }
    // The last size, 1048576, exceeds the 700000 bytes of k_text, while the others force many
    // reads. One-byte reads are left out for files above 100000 bytes, such as the plain text.
    for (size_t cap : {size_t(1), size_t(7), size_t(65536), size_t(1) << 20}) {
        if (cap == 1 && c.file.size() > 100000) continue;
        read_out o = read_all(path, cap, true);
        EXPECT_EQ(o.error, c.error) << "buffer of " << cap;
        if (c.error.empty()) {
            // Comparing inside EXPECT_TRUE keeps a mismatch from printing both texts; the sizes
            // are reported instead.
            EXPECT_TRUE(o.data == c.decoded) << "buffer of " << cap << ": " << o.data.size()
                                             << " bytes, expected " << c.decoded.size();
            // This is checked after two passes, so the count must start again at the rewind and
            // not run on to twice the file's size.
            EXPECT_EQ(o.raw_pos, c.file.size()) << "buffer of " << cap;
        }
    }
    unlink(path.c_str());
}

INSTANTIATE_TEST_SUITE_P(Files, Input, ::testing::ValuesIn(k_cases),
                         [](const ::testing::TestParamInfo<input_case> &p) { return p.param.name; });

// The script is read twice, so only a regular file will do.
TEST(InputOpen, MissingFileFolderAndPipe) {
    restore_input in;
    const char *err = nullptr;
    EXPECT_EQ(input_open(&in, "/nonexistent/x.sql", &err), -1);
    EXPECT_STREQ(err, "could not open input file \"/nonexistent/x.sql\": No such file or directory");
    // A folder can be opened for reading on Linux, so the refusal has to come from a check of the
    // file's type, not from the open.
    EXPECT_EQ(input_open(&in, "/tmp", &err), -1);
    EXPECT_STREQ(err, "input is not a regular file");
    EXPECT_EQ(input_open(&in, "/dev/null", &err), -1);
    EXPECT_STREQ(err, "input is not a regular file");
    std::string fifo = dump_path("input_fifo");
    // Nobody writes to this pipe. An ordinary blocking open for reading would wait for a writer,
    // so a regression here may show as a hanging test.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(input_open(&in, fifo.c_str(), &err), -1);
    EXPECT_STREQ(err, "input is not a regular file");
    unlink(fifo.c_str());
}

}  // namespace
