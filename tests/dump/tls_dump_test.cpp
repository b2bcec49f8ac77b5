// A dump over TLS (on one connection and on two) is the same script, byte for byte, as the dump
// of the same database over plain TCP and over the server's Unix socket; a document with an unreadable security setting is
// refused before anything connects.
#include <gtest/gtest.h>

#include <string>

#include "dump_run.h"
#include "test_server.h"

namespace {

// Runs the same dump by several routes and compares the files, then feeds bad settings to the
// entry points. The first test fills a scratch database, builds one JSON document per route,
// passes each to run_dump and holds the first script as the reference for the rest. The second
// needs no dump: it checks the return value, the stored error text and the JSON answer.
const std::string k_fixtures = RELSNAP_SOURCE_DIR "/tests/support/fixtures/";

TEST(TlsDump, SameScriptOverTlsPlainAndSocket) {
    const test_server_facts &t = test_server();
    const std::string db = "tls_dump_src";
    test_create_database(db);
    ASSERT_EQ(test_psql_file(db, k_fixtures + "roundtrip_common.sql"), 0);
    // A few MB, so that the encrypted connections read streams of many records.
    ASSERT_EQ(test_psql(db, "CREATE TABLE stream_rows AS SELECT g, repeat(md5(g::text), 10) AS t "
                            "FROM generate_series(1, 10000) g; ANALYZE stream_rows"),
              0);
    // extra is spliced into the JSON document as ready-made members. It is null where the text
    // depends on the running server: the verified row falls back to root, and the socket row
    // builds its own document.
    struct way {
        const char *what, *extra;
    } ways[] = {
        {"plain", "\"sslmode\":\"disable\""},
        {"tls", "\"sslmode\":\"require\""},
        {"tls, two connections", "\"sslmode\":\"require\",\"jobs\":2"},
        {"tls, verified", nullptr},
        {"socket", nullptr},
    };
    std::string root = "\"sslmode\":\"verify-full\",\"sslrootcert\":" + json_str(t.tls_dir + "/ca.crt");
    std::string script;
    int n = 0;
    for (const way &w : ways) {
        SCOPED_TRACE(w.what);
        std::string out = dump_path("tls_dump_" + std::to_string(n++));
        std::string doc;
        if (std::string(w.what) == "socket") {
            // The host is a directory here; the port is still needed because PostgreSQL puts it in
            // the socket's file name.
            doc = "{\"host\":" + json_str(t.pgdir) + ",\"port\":" + std::to_string(t.port) +
                  ",\"user\":" + json_str(t.superuser) + ",\"database\":" + json_str(db) +
                  ",\"out_path\":" + json_str(out) + "}";
        } else {
            doc = test_config_super(db, std::string(w.extra ? w.extra : root.c_str()) +
                                            ",\"out_path\":" + json_str(out));
        }
        dump_outcome o = run_dump(doc);
        ASSERT_EQ(o.state, SESSION_DONE) << o.result << o.start_error;
        std::string got = read_file(out);
        unlink(out.c_str());
        // The md5 text alone is 10000 rows of 320 characters, 3.2 million bytes, so scripts that
        // are equal but cut short or empty cannot pass.
        EXPECT_GT(got.size(), 3000000u);
        if (script.empty()) script = got;
        EXPECT_EQ(got, script);
    }
    test_drop_database(db);
}

TEST(TlsDump, UnreadableSecuritySettingsAreRefused) {
    struct row {
        const char *member, *error;
    } rows[] = {
        {"\"sslmode\":\"always\"",
         "invalid config json: \"sslmode\" must be disable, allow, prefer, require, verify-ca or "
         "verify-full"},
        {"\"channel_binding\":\"yes\"",
         "invalid config json: \"channel_binding\" must be disable, prefer or require"},
        {"\"require_auth\":\"md5,!none\"",
         "invalid config json: require_auth cannot mix negated and plain methods"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.member);
        std::string doc = test_config_super("postgres", std::string(r.member) +
                                                            ",\"out_path\":\"/tmp/never.sql\"");
        EXPECT_EQ(relsnap_start(doc.c_str()), -1);
        EXPECT_STREQ(relsnap_last_error(), r.error);
        std::string answer = relsnap_test_connection(doc.c_str());
        // rfind from position 0 matches only at the start. The prefix stops before the quoted
        // member name, which JSON would escape.
        EXPECT_EQ(answer.rfind("{\"ok\":false,\"error\":\"invalid config json: ", 0), 0u) << answer;
        EXPECT_STREQ(relsnap_last_error(), r.error);
    }
}

}  // namespace
