// A dump that did not write all it was asked to never ends "ok":true: the table list's row
// stream breaking, and a cancel (or any failure) of any catalog query, fail the run. Each case is
// the smallest exchange that shows it, played by the scripted fake server.
#include <poll.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "dump_run.h"
#include "fake_catalog.h"
#include "fake_server.h"
#include "test_server.h"

namespace {

const std::string READY = fake_frame('Z', "T");

std::string command_done(const char *tag) { return fake_command_done(tag); }

std::string fake_config(int port, const std::string &out, const std::string &extra = "") {
    return "{\"host\":\"127.0.0.1\",\"port\":" + std::to_string(port) +
           ",\"user\":\"u\",\"database\":\"fake\",\"out_path\":" + json_str(out) + extra + "}";
}

}  // namespace

// The server goes away right after describing the table list: no name was read, and the run must
// fail rather than finish as a dump of the header alone.
TEST(FalseSuccess, ConnectionLostWhileListingTables) {
    std::string out = dump_path("false_success_listing");
    fake_server fs;
    ASSERT_EQ(fake_server_start(&fs,
                                [](int fd) {
                                    // The first query after the settings is the list of
                                    // the schemas, whose tables the dump is to lock.
                                    std::string q;
                                    if (fake_trust_startup(fd) && fake_read_query(fd, &q))
                                        fake_send_raw(fd, fake_frame('T', row_description(
                                                              {"oid", "nspname", "comment",
                                                               "tables", "objects", "owner",
                                                               "acl"})));
                                }),
              0);
    dump_outcome o = run_dump(fake_config(fs.port, out));
    fake_server_stop(&fs);
    unlink(out.c_str());
    EXPECT_EQ(o.state, SESSION_FAILED);
    EXPECT_EQ(o.result, "{\"ok\":false,\"error\":\"socket read failed\"}");
}

namespace {

const std::vector<catalog_answer> &one_table_catalog() {
    static const std::vector<catalog_answer> answers = tables_catalog({"t"});
    return answers;
}

}  // namespace

// A cancel that fails the read of any catalog answer, the last one too: the model would lack a
// part, so the run must end cancelled, never done. Without a cancel the run is done and its
// script has the table, which shows that every answer's shape is the one the dump reads.
TEST(FalseSuccess, CancelDuringAnyCatalogQuery) {
    std::vector<std::string> cases = {""};
    for (const catalog_answer &a : one_table_catalog()) cases.push_back(a.marker);
    for (const std::string &cancel_at : cases) {
        SCOPED_TRACE(cancel_at);
        std::string out = dump_path("false_success_catalog");
        std::atomic<int> slot{-1};
        fake_server fs;
        ASSERT_EQ(fake_server_start(
                      &fs,
                      [&slot, &cancel_at](int fd) {
                          if (!fake_trust_startup(fd)) return;
                          char type;
                          std::string q;
                          while (fake_read_msg(fd, &type, &q) && type == 'Q') {
                              const catalog_answer *a = answer_for(one_table_catalog(), q);
                              std::string answer = a ? answer_of(*a) : command_done("SET");
                              if (!cancel_at.empty() && q.find(cancel_at) != std::string::npos) {
                                  for (int i = 0; i < 1000 && slot.load() < 0; i++)
                                      std::this_thread::sleep_for(std::chrono::milliseconds(1));
                                  // Set before the answer goes out: the client's next read sees it.
                                  relsnap_cancel(slot.load());
                              }
                              fake_send_raw(fd, answer);
                          }
                      }),
                  0);
        slot = relsnap_start(
            fake_config(fs.port, out, ",\"include_data\":false").c_str());
        ASSERT_GE(slot.load(), 0) << relsnap_last_error();
        int state = dump_wait(slot);
        std::string result = relsnap_result(slot);
        relsnap_free(slot);
        fake_server_stop(&fs);
        std::string script = read_file(out);
        unlink(out.c_str());
        if (cancel_at.empty()) {
            EXPECT_EQ(state, SESSION_DONE) << result;
            EXPECT_NE(script.find("CREATE TABLE \"t\" (\n  \"a\" integer NOT NULL\n);\n\n"),
                      std::string::npos)
                << script;
        } else {
            EXPECT_EQ(state, SESSION_CANCELLED) << script;
            EXPECT_EQ(result, "{\"ok\":false,\"error\":\"cancelled\"}");
        }
    }
}

// The data queries go out ahead of their tables: u's reaches the server before t's rows are
// answered. An error of a query sent ahead fails the run with the server's text once its turn
// comes, after the rows before it.
TEST(FalseSuccess, ErrorOfADataQuerySentAhead) {
    std::string out = dump_path("false_success_ahead");
    const std::vector<catalog_answer> catalog = tables_catalog({"t", "u"});
    bool ahead = false;
    fake_server fs;
    ASSERT_EQ(fake_server_start(
                  &fs,
                  [&catalog, &ahead](int fd) {
                      if (!fake_trust_startup(fd)) return;
                      char type;
                      std::string q;
                      const std::string t_rows = fake_frame('T', row_description({"a"}, {23})) +
                                                 fake_frame('D', data_row({"1"})) +
                                                 command_done("SELECT 1");
                      const std::string u_error =
                          fake_frame('E', error_fields("ERROR", "boom")) + READY;
                      while (fake_read_msg(fd, &type, &q) && type == 'Q') {
                          if (q.find("FROM ONLY \"public\".\"t\"") != std::string::npos) {
                              // Waits (a bounded time) for the next query before answering.
                              pollfd p{fd, POLLIN, 0};
                              std::string next;
                              if (poll(&p, 1, 5000) == 1 && fake_read_msg(fd, &type, &next))
                                  ahead = next.find("FROM ONLY \"public\".\"u\"") != std::string::npos;
                              fake_send_raw(fd, t_rows + (ahead ? u_error : ""));
                              continue;
                          }
                          if (q.find("FROM ONLY \"public\".\"u\"") != std::string::npos) {
                              fake_send_raw(fd, u_error);
                              continue;
                          }
                          const catalog_answer *a = answer_for(catalog, q);
                          fake_send_raw(fd, a ? answer_of(*a) : command_done("SET"));
                      }
                  }),
              0);
    dump_outcome o = run_dump(fake_config(fs.port, out, ",\"include_schema\":false"));
    fake_server_stop(&fs);
    unlink(out.c_str());
    EXPECT_TRUE(ahead);
    EXPECT_EQ(o.state, SESSION_FAILED);
    EXPECT_EQ(o.result, "{\"ok\":false,\"error\":\"ERROR: boom\"}");
    EXPECT_EQ(json_number(o.progress, "tables_done"), 1);
    EXPECT_EQ(json_number(o.progress, "rows_written"), 1);
}
