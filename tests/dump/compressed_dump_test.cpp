// Compressed dumps against the real server: the file that gzip -dc or zstd -dc reads is the very
// script an uncompressed dump of the same database writes, made of many independent members or
// frames, and it restores through psql to the same tables; the answers count the script's bytes
// and the file's apart. Every method and level is taken or refused as the document says, and a
// compressed run that fails leaves the earlier file as it was.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "compressed_file.h"
#include "dump_run.h"
#include "psql_capture.h"
#include "relsnap.h"
#include "roundtrip_compare.h"
#include "test_server.h"

namespace {

const std::string k_fixture = RELSNAP_SOURCE_DIR "/tests/support/fixtures/roundtrip_common.sql";
constexpr size_t k_block = size_t(1) << 20;

bool decode(const std::string &method, const std::string &file, std::vector<std::string> *m) {
    return method.rfind("gzip", 0) == 0 ? gzip_members(file, m) : zstd_frames(file, m);
}

std::string config_for(const std::string &db, const std::string &out,
                       const std::string &compression) {
    return test_config_super(db, "\"out_path\":" + json_str(out) +
                                     ",\"compression\":" + json_str(compression));
}

struct database {
    std::string name;
    explicit database(std::string n) : name(std::move(n)) { test_create_database(name); }
    ~database() { test_drop_database(name); }
};

struct method_case {
    const char *compression;
    const char *decompress;  // the command that reads the file back
};

void PrintTo(const method_case &c, std::ostream *os) { *os << c.compression; }

class CompressedRoundTrip : public ::testing::TestWithParam<method_case> {};

}  // namespace

TEST_P(CompressedRoundTrip, DecompressesToTheScriptAndRestoresTheSameTables) {
    const method_case &c = GetParam();
    const std::string tag = c.compression;
    database src("compressed_rt_" + tag + "_src"), dst("compressed_rt_" + tag + "_dst");
    psql_outcome load = test_psql_capture(src.name, {"-f", k_fixture});
    ASSERT_EQ(load.status, 0) << load.err;
    scratch_dir dir;
    const std::string plain_path = dir / "plain.sql", packed_path = dir / "dump.sql.packed";

    dump_outcome plain = run_dump(config_for(src.name, plain_path, "none"));
    ASSERT_EQ(plain.state, SESSION_DONE) << plain.result;
    dump_outcome packed = run_dump(config_for(src.name, packed_path, c.compression));
    ASSERT_EQ(packed.state, SESSION_DONE) << packed.result;
    const std::string script = read_file(plain_path), file = read_file(packed_path);
    ASSERT_GT(script.size(), 6 * k_block);

    int status = -1;
    std::string unpacked = command_output(std::string(c.decompress) + " " + packed_path, &status);
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(unpacked == script) << unpacked.size() << " bytes against " << script.size();
    // Many pieces, each decoding alone, none holding more than one block.
    std::vector<std::string> members;
    ASSERT_TRUE(decode(c.compression, file, &members));
    EXPECT_GE(members.size(), script.size() / k_block);
    for (const std::string &m : members) EXPECT_LE(m.size(), k_block);
    EXPECT_LT(file.size(), script.size() / 2);

    EXPECT_EQ(plain.result.find("compressed_bytes"), std::string::npos) << plain.result;
    EXPECT_EQ(plain.progress.find("compressed_bytes"), std::string::npos) << plain.progress;
    EXPECT_EQ(json_number(packed.result, "bytes"), (long long)script.size()) << packed.result;
    EXPECT_EQ(json_number(packed.result, "compressed_bytes"), (long long)file.size())
        << packed.result;
    EXPECT_EQ(json_number(packed.progress, "bytes_written"), (long long)script.size());
    EXPECT_EQ(json_number(packed.progress, "compressed_bytes"), (long long)file.size())
        << packed.progress;

    int restored = system((std::string(c.decompress) + " " + packed_path + " | " +
                           psql_command(dst.name) + " >/dev/null")
                              .c_str());
    ASSERT_EQ(restored, 0);
    db_comparison cmp = compare_public_tables(src.name, dst.name);
    for (const auto &fault : cmp.faults) ADD_FAILURE() << fault;
}

INSTANTIATE_TEST_SUITE_P(methods, CompressedRoundTrip,
                         ::testing::Values(method_case{"gzip", "gzip -dc"},
                                           method_case{"zstd", "zstd -dc"}),
                         [](const ::testing::TestParamInfo<method_case> &p) {
                             return std::string(p.param.compression);
                         });

// Refused texts stop the start with the reason; every accepted one gives a file that reads back
// as the plain script (the same file, without compression), and a method alone means its
// default level.
TEST(CompressedDump, LevelsAreTakenOrRefused) {
    database db("compressed_levels");
    ASSERT_EQ(test_psql(db.name, "CREATE TABLE t (id int PRIMARY KEY, v text); INSERT INTO t "
                                 "SELECT g, repeat('v', g) FROM generate_series(1, 300) g"),
              0);
    scratch_dir dir;
    const std::string out = dir / "out";
    const std::string refusal = "invalid config json: \"compression\" must be none, gzip, gzip:1 "
                                "to gzip:9, zstd or zstd:1 to zstd:19";
    for (const char *text : {"gzip:0", "gzip:10", "zstd:0", "zstd:20", "none:1", "lz4", "Zstd"}) {
        EXPECT_EQ(relsnap_start(config_for(db.name, out, text).c_str()), -1) << text;
        EXPECT_EQ(relsnap_last_error(), refusal) << text;
    }
    EXPECT_EQ(relsnap_start(test_config_super(db.name, "\"out_path\":" + json_str(out) +
                                                           ",\"compression\":6")
                                .c_str()),
              -1);
    EXPECT_STREQ(relsnap_last_error(), "invalid config json: \"compression\" must be a string");
    EXPECT_FALSE(file_exists(out));

    dump_outcome plain = run_dump(test_config_super(db.name, "\"out_path\":" + json_str(out)));
    ASSERT_EQ(plain.state, SESSION_DONE) << plain.result;
    const std::string script = read_file(out);
    std::map<std::string, std::string> files;
    for (const char *text : {"none", "", "gzip:1", "gzip:9", "gzip", "gzip:6", "zstd:1", "zstd:19",
                             "zstd"}) {
        SCOPED_TRACE(text);
        dump_outcome o = run_dump(config_for(db.name, out, text));
        ASSERT_EQ(o.state, SESSION_DONE) << o.result;
        const std::string file = files[text] = read_file(out);
        const bool none = text == std::string("none") || !*text;
        EXPECT_EQ(o.result.find("compressed_bytes") == std::string::npos, none) << o.result;
        if (none) {
            EXPECT_TRUE(file == script);
            continue;
        }
        std::vector<std::string> members;
        ASSERT_TRUE(decode(text, file, &members));
        ASSERT_EQ(members.size(), 1u);
        EXPECT_TRUE(members[0] == script);
    }
    EXPECT_TRUE(files["gzip"] == files["gzip:6"]);
    EXPECT_TRUE(files["zstd"] == files["zstd:1"]);
    EXPECT_FALSE(files["gzip:1"] == files["gzip:9"]);
    EXPECT_FALSE(files["zstd:1"] == files["zstd:19"]);
}

// Held on the sequence of b's default after a's rows went out compressed, the run is ended by
// the server: the earlier file is whole, and the temporary file that held the members goes.
TEST(CompressedDump, AFailedRunLeavesTheEarlierFile) {
    database db("compressed_failed");
    ASSERT_EQ(test_psql(db.name,
                        "CREATE TABLE a AS SELECT g AS id, md5(g::text) AS h FROM "
                        "generate_series(1, 100000) g;"
                        "CREATE SEQUENCE s; CREATE TABLE b (id int DEFAULT nextval('s'))"),
              0);
    scratch_dir dir;
    const std::string out = dir / "out.sql.zst";
    write_file(out, "earlier\n");
    background_psql holder;
    holder.start(db.name, "BEGIN; ALTER SEQUENCE s RENAME TO s_held; SELECT pg_sleep(600)",
                 "relsnap_hold_" + db.name);
    ASSERT_TRUE(await_output(db.name, "SELECT count(*) FROM pg_locks l JOIN pg_class c ON c.oid = "
                                      "l.relation JOIN pg_database d ON d.oid = l.database WHERE "
                                      "d.datname = current_database() AND c.relname = 's' AND "
                                      "l.granted AND l.mode = 'AccessExclusiveLock'",
                             "1"));
    int slot = relsnap_start(config_for(db.name, out, "zstd").c_str());
    ASSERT_GE(slot, 0) << relsnap_last_error();
    // This database's only: other programs run dumps that wait the same way.
    const std::string waiting = "FROM pg_stat_activity WHERE datname = current_database() AND "
                                "wait_event_type = 'Lock' AND query LIKE '%pg_sequence_last_value%'";
    ASSERT_TRUE(await_output(db.name, "SELECT count(*) " + waiting, "1"));
    const std::string progress = relsnap_progress(slot);
    std::vector<std::string> temps = leftover_temp_files(out);
    ASSERT_EQ(temps.size(), 1u);
    struct stat st {};
    ASSERT_EQ(stat((dir / temps[0]).c_str(), &st), 0);
    EXPECT_EQ(json_number(progress, "compressed_bytes"), (long long)st.st_size) << progress;
    EXPECT_EQ(read_file(out), "earlier\n");

    ASSERT_EQ(test_psql_output(db.name, "SELECT pg_terminate_backend(pid) " + waiting), "t\n");
    // Bounded, so that a run that outlives its connection shows as a failure, not a hang.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (relsnap_status(slot) == SESSION_DUMPING && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(relsnap_status(slot), SESSION_FAILED) << relsnap_result(slot);
    relsnap_free(slot);
    holder.end();
    EXPECT_EQ(read_file(out), "earlier\n");
    EXPECT_EQ(folder_entries(dir.path), std::vector<std::string>{"out.sql.zst"});
}
