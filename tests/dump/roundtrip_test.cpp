// Round trip of whole dumps through the job calls: a fixture database holding every common column
// type with its corner values, NULLs, serial keys and awkward names is dumped, the script is
// restored with psql into a fresh UTF-8 database, and both must then agree exactly on tables,
// columns, keys, rows and the next value of every sequence. The sources differ in encoding and
// in the session defaults that the dump's connection inherits from its database.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <ostream>
#include <string>
#include <vector>

#include "dump_run.h"
#include "psql_capture.h"
#include "relsnap.h"
#include "roundtrip_compare.h"
#include "test_server.h"

namespace {

const std::string k_fixtures = RELSNAP_SOURCE_DIR "/tests/support/fixtures/";

struct roundtrip_source {
    const char *name;                   // part of the database names, unique to this program
    const char *create;                 // what follows CREATE DATABASE name
    std::vector<const char *> defaults; // ALTER DATABASE name SET ..., one each
    bool utf8_fixture;                  // the database can hold characters beyond LATIN1
};

void PrintTo(const roundtrip_source &s, std::ostream *os) { *os << s.name; }

const roundtrip_source k_sources[] = {
    {"utf8", "TEMPLATE template0 ENCODING 'UTF8'", {}, true},
    // The dump declares UTF-8, so a LATIN1 source must reach the script converted.
    {"latin1", "TEMPLATE template0 ENCODING 'LATIN1' LC_COLLATE 'C' LC_CTYPE 'C'", {}, false},
    // Output styles that the dump's connection would inherit unless it sets its own: dates in
    // day-first SQL form with zone abbreviations (LMT for old dates), intervals in SQL standard
    // form, floats rounded to fewer digits than they need.
    {"styles",
     "TEMPLATE template0 ENCODING 'UTF8'",
     {"DateStyle = 'SQL, DMY'", "IntervalStyle = sql_standard", "extra_float_digits = 0",
      "TimeZone = 'America/St_Johns'"},
     true},
    // Defaults and catalog texts with backslashes come out as E'' strings under this setting.
    {"scs_off", "TEMPLATE template0 ENCODING 'UTF8'", {"standard_conforming_strings = off"}, true},
};

// Drops both databases and removes the script and its folder on every way out of a test.
struct roundtrip_scratch {
    std::string source, restored, dir, script;
    ~roundtrip_scratch() {
        if (!source.empty()) test_drop_database(source);
        if (!restored.empty()) test_drop_database(restored);
        if (!script.empty()) unlink(script.c_str());
        if (!dir.empty()) rmdir(dir.c_str());
    }
};

// The script line that a psql error names ("psql:FILE:LINE: ERROR: ..."), cut for a report.
std::string failing_line(const std::string &script, const std::string &psql_err) {
    size_t at = psql_err.find(script + ":");
    if (at == std::string::npos) return "";
    long line = atol(psql_err.c_str() + at + script.size() + 1);
    std::string text = read_file(script);
    size_t start = 0;
    for (long n = 1; n < line && start != std::string::npos; n++) {
        start = text.find('\n', start);
        if (start != std::string::npos) start++;
    }
    if (start == std::string::npos) return "";
    std::string l = text.substr(start, text.find('\n', start) - start);
    return l.size() > 400 ? l.substr(0, 400) + "..." : l;
}

class DumpRoundTrip : public ::testing::TestWithParam<roundtrip_source> {};

TEST_P(DumpRoundTrip, RestoredDatabaseEqualsSource) {
    const roundtrip_source &src = GetParam();
    roundtrip_scratch s;
    s.source = std::string("rt_") + src.name + "_src";
    s.restored = std::string("rt_") + src.name + "_dst";

    test_create_database(s.source, src.create);
    for (const char *setting : src.defaults)
        ASSERT_EQ(0, test_psql("postgres", "ALTER DATABASE " + s.source + " SET " + setting));
    std::vector<std::string> fixtures = {k_fixtures + "roundtrip_common.sql"};
    if (src.utf8_fixture) fixtures.push_back(k_fixtures + "roundtrip_utf8.sql");
    for (const auto &f : fixtures) {
        psql_outcome load = test_psql_capture(s.source, {"-f", f});
        ASSERT_EQ(load.status, 0) << "loading " << f << " failed: " << load.err;
    }

    char dir[] = "/tmp/relsnap_roundtrip_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    s.dir = dir;
    s.script = s.dir + "/dump.sql";

    dump_outcome dump = run_dump(test_config_super(s.source, "\"out_path\":" + json_str(s.script)));
    ASSERT_GE(dump.slot, 0) << dump.start_error;
    ASSERT_EQ(dump.state, SESSION_DONE) << dump.result;

    test_create_database(s.restored, "TEMPLATE template0 ENCODING 'UTF8'");
    psql_outcome restore = test_psql_capture(s.restored, {"-f", s.script});
    ASSERT_EQ(restore.status, 0) << "restoring the dump failed: " << restore.err
                                 << "script line: " << failing_line(s.script, restore.err);
    EXPECT_EQ(restore.err.find("WARNING"), std::string::npos) << restore.err;

    db_comparison cmp = compare_public_tables(s.source, s.restored);
    for (const auto &fault : cmp.faults) ADD_FAILURE() << fault;
    EXPECT_EQ(json_number(dump.result, "tables"), cmp.source_tables) << dump.result;
    EXPECT_EQ(json_number(dump.result, "rows"), cmp.source_rows) << dump.result;
}

INSTANTIATE_TEST_SUITE_P(roundtrip, DumpRoundTrip, ::testing::ValuesIn(k_sources),
                         [](const ::testing::TestParamInfo<roundtrip_source> &param) {
                             return std::string(param.param.name);
                         });

}  // namespace
