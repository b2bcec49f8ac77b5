// Security labels, which only a server with a label provider loaded holds: the scripted fake
// server answers the catalog of table t (one column a) of public with labels on it, on its
// column, on public and on objects the dump does not write, and the script labels exactly the
// objects it writes, each after the object.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "dump_run.h"
#include "fake_catalog.h"
#include "fake_server.h"
#include "relsnap.h"
#include "test_server.h"

namespace {

struct label_case {
    const char *tag;
    const char *members;  // of the document, after a comma
    std::vector<std::string> written, left_out;
};

void PrintTo(const label_case &c, std::ostream *os) { *os << c.members; }

std::string label_case_name(const ::testing::TestParamInfo<label_case> &info) {
    return info.param.tag;
}

std::vector<catalog_answer> labelled_catalog() {
    std::vector<catalog_answer> catalog = tables_catalog({"t"});
    for (catalog_answer &a : catalog)
        if (std::string(a.marker) == "pg_catalog.pg_seclabel l")
            a.rows = {{"1259", "16400", "0", "selinux", "system_u:object_r:sepgsql_table_t:s0"},
                      {"1259", "16400", "1", "selinux", "it's a column"},
                      {"1259", "16400", "9", "selinux", "no such column"},
                      {"2615", "2200", "0", "Odd Provider", "the schema"},
                      {"1259", "99999", "0", "selinux", "no such table"},
                      {"1255", "16500", "0", "selinux", "no such function"}};
    return catalog;
}

}  // namespace

class SecurityLabels : public ::testing::TestWithParam<label_case> {};

TEST_P(SecurityLabels, TheScriptLabelsWhatItWrites) {
    const label_case &c = GetParam();
    const std::vector<catalog_answer> catalog = labelled_catalog();
    std::string out = dump_path(std::string("labels_") + c.tag);
    fake_server fs;
    ASSERT_EQ(fake_server_start(&fs, [&catalog](int fd) { serve_catalog(fd, catalog); }), 0);
    dump_outcome dump = run_dump("{\"host\":\"127.0.0.1\",\"port\":" + std::to_string(fs.port) +
                                 ",\"user\":\"u\",\"database\":\"fake\",\"out_path\":" +
                                 json_str(out) + ",\"include_data\":false" + c.members + "}");
    fake_server_stop(&fs);
    const std::string script = read_file(out);
    unlink(out.c_str());
    ASSERT_EQ(dump.state, SESSION_DONE) << dump.start_error << dump.result;
    const size_t table = script.find("CREATE TABLE \"t\"");
    ASSERT_NE(table, std::string::npos) << script;
    for (const std::string &line : c.written) {
        // Found, and after the table.
        const size_t at = script.find(line + "\n");
        EXPECT_NE(at, std::string::npos) << line << "\n" << script;
        EXPECT_TRUE(at == std::string::npos || at > table) << line;
    }
    for (const std::string &text : c.left_out)
        EXPECT_EQ(script.find(text), std::string::npos) << text << "\n" << script;
}

INSTANTIATE_TEST_SUITE_P(
    selections, SecurityLabels,
    ::testing::Values(
        label_case{"schemas",
                   "",
                   {"SECURITY LABEL FOR \"selinux\" ON TABLE \"t\" IS "
                    "'system_u:object_r:sepgsql_table_t:s0';",
                    "SECURITY LABEL FOR \"selinux\" ON COLUMN \"t\".\"a\" IS 'it''s a column';",
                    "SECURITY LABEL FOR \"Odd Provider\" ON SCHEMA \"public\" IS 'the schema';"},
                   {"no such"}},
        // A list of tables writes no schema, public's label neither.
        label_case{"tables",
                   ",\"tables\":[\"t\"]",
                   {"SECURITY LABEL FOR \"selinux\" ON TABLE \"t\" IS "
                    "'system_u:object_r:sepgsql_table_t:s0';",
                    "SECURITY LABEL FOR \"selinux\" ON COLUMN \"t\".\"a\" IS 'it''s a column';"},
                   {"no such", "the schema"}}),
    label_case_name);
