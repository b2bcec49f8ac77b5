// The record stream as the library reads it once it takes over from Mbed TLS: where the bytes
// handed to Mbed TLS stand (however they are split), and which records a batch may take.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "client/tls_session.h"

namespace {

std::string record(uint8_t type, size_t body, uint8_t minor = 3) {
    std::string r = {char(type), 3, char(minor), char(body >> 8), char(body & 0xff)};
    return r + std::string(body, 'x');
}

// A handshake in the clear, the server's ChangeCipherSpec, then sealed records (its Finished
// first): the count after the ChangeCipherSpec, and a record's end, whatever the pieces.
TEST(TlsRecords, TheTrackFindsRecordEndsInAnyPieces) {
    std::string stream = record(22, 90) + record(22, 4) + record(20, 1) + record(22, 40) +
                         record(23, 8192 + 16) + record(23, 16) + record(21, 18);
    for (size_t piece : {size_t(1), size_t(3), size_t(5), size_t(7), size_t(4096), stream.size()}) {
        SCOPED_TRACE(piece);
        tls_record_track k{};
        size_t at = 0;
        for (; at + piece <= stream.size() - 3; at += piece)
            records_track(&k, reinterpret_cast<const uint8_t *>(stream.data()) + at, piece);
        // Three bytes short of the end: inside the last record.
        records_track(&k, reinterpret_cast<const uint8_t *>(stream.data()) + at, stream.size() - 3 - at);
        EXPECT_TRUE(k.sealed);
        EXPECT_NE(k.body_left, 0u);
        records_track(&k, reinterpret_cast<const uint8_t *>(stream.data()) + stream.size() - 3, 3);
        EXPECT_EQ(k.body_left, 0u);
        EXPECT_EQ(k.header_have, 0);
        EXPECT_EQ(k.sealed_count, 4u);
    }
}

TEST(TlsRecords, ABatchTakesWholeRecordsThatFit) {
    struct row {
        const char *what;
        std::string raw;
        uint64_t room;
        int result;
        uint32_t n;
    } rows[] = {
        {"three whole records", record(23, 8208) + record(23, 8208) + record(23, 100), 1 << 20,
         RECORDS_OK, 3},
        {"the last one cut short", record(23, 8208) + record(23, 8208).substr(0, 4000), 1 << 20,
         RECORDS_OK, 1},
        {"a header cut short", record(23, 100).substr(0, 4), 1 << 20, RECORDS_SHORT, 0},
        {"nothing", "", 1 << 20, RECORDS_SHORT, 0},
        {"room for one", record(23, 8208) + record(23, 8208), 8192 + 100, RECORDS_OK, 1},
        {"room for none", record(23, 8208), 8191, RECORDS_ROOM, 0},
        {"an alert ends a batch", record(23, 100) + record(21, 18) + record(23, 100), 1 << 20,
         RECORDS_OK, 2},
        {"empty data", record(23, 16), 0, RECORDS_OK, 1},
        {"a handshake message", record(22, 100), 1 << 20, RECORDS_BAD, 0},
        {"a ChangeCipherSpec", record(20, 17), 1 << 20, RECORDS_BAD, 0},
        {"another version", record(23, 100, 1), 1 << 20, RECORDS_BAD, 0},
        {"shorter than a tag", record(23, 15), 1 << 20, RECORDS_BAD, 0},
        {"longer than any record", record(23, 16384 + 17).substr(0, 5), 1 << 20, RECORDS_BAD, 0},
        {"the largest record", record(23, 16384 + 16), 1 << 20, RECORDS_OK, 1},
        {"a bad record after a good one", record(23, 100) + record(22, 100), 1 << 20, RECORDS_OK, 1},
    };
    for (row &tc : rows) {
        SCOPED_TRACE(tc.what);
        tls_direct d{};
        std::vector<uint8_t> raw(tc.raw.begin(), tc.raw.end());
        d.raw = raw.data();
        d.raw_end = uint32_t(raw.size());
        d.seq = 7;
        tls_sealed_record recs[OPEN_BATCH];
        uint32_t n = 99, used = 0;
        int result = records_batch(&d, tc.room, recs, &n, &used);
        EXPECT_EQ(result, tc.result);
        if (result != RECORDS_OK) continue;
        ASSERT_EQ(n, tc.n);
        uint32_t at = 0;
        for (uint32_t i = 0; i < n; i++) {
            EXPECT_EQ(recs[i].at, raw.data() + at);
            EXPECT_EQ(recs[i].seq, 7u + i);
            at += 5 + recs[i].body;
        }
        EXPECT_EQ(used, at);
    }
}

}  // namespace
