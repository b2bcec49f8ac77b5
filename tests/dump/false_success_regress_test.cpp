// A dump that did not write all it was asked to never ends "ok":true: the table list's row
// stream breaking, and a cancel (or any failure) of a definition's optional queries, fail the
// run. Each case is the smallest exchange that shows it, played by the scripted fake server.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "dump_run.h"
#include "fake_server.h"
#include "test_server.h"

namespace {

const std::string READY = fake_frame('Z', "T");

std::string command_done(const char *tag) { return fake_frame('C', std::string(tag) + '\0') + READY; }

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
                                    // The first query after the settings is the table list.
                                    std::string q;
                                    if (fake_trust_startup(fd) && fake_read_query(fd, &q))
                                        fake_send_raw(fd, fake_frame('T', row_description({"relname"})));
                                }),
              0);
    dump_outcome o = run_dump(fake_config(fs.port, out));
    fake_server_stop(&fs);
    unlink(out.c_str());
    EXPECT_EQ(o.state, SESSION_FAILED);
    EXPECT_EQ(o.result, "{\"ok\":false,\"error\":\"socket read failed\"}");
}

// A cancel that fails the read of the last table's primary-key answer: the definition would lack
// its key, so the run must end cancelled, not done.
TEST(FalseSuccess, CancelDuringTheLastTablesPrimaryKeyQuery) {
    std::string out = dump_path("false_success_key");
    std::atomic<int> slot{-1};
    fake_server fs;
    ASSERT_EQ(fake_server_start(
                  &fs,
                  [&slot](int fd) {
                      if (!fake_trust_startup(fd)) return;
                      char type;
                      std::string q;
                      while (fake_read_msg(fd, &type, &q) && type == 'Q') {
                          std::string answer;
                          if (q.find("string_agg") != std::string::npos) {
                              for (int i = 0; i < 1000 && slot.load() < 0; i++)
                                  std::this_thread::sleep_for(std::chrono::milliseconds(1));
                              // Set before the answer goes out: the client's next read sees it.
                              relsnap_cancel(slot.load());
                              answer = fake_frame('T', row_description({"string_agg"})) +
                                       fake_frame('D', data_row({"\"a\""})) + command_done("SELECT 1");
                          } else if (q.find("column_name") != std::string::npos) {
                              answer = fake_frame('T', row_description({"c", "t", "n", "d"})) +
                                       fake_frame('D', data_row({"a", "integer", "NO", ""}, {false, false, false, true})) +
                                       command_done("SELECT 1");
                          } else if (q.find("nextval") != std::string::npos) {
                              answer = fake_frame('T', row_description({"seq"})) + command_done("SELECT 0");
                          } else {
                              answer = command_done("SET");
                          }
                          fake_send_raw(fd, answer);
                      }
                  }),
              0);
    slot = relsnap_start(
        fake_config(fs.port, out, ",\"tables\":[\"t\"],\"include_data\":false").c_str());
    ASSERT_GE(slot.load(), 0) << relsnap_last_error();
    int state = dump_wait(slot);
    std::string result = relsnap_result(slot);
    relsnap_free(slot);
    fake_server_stop(&fs);
    std::string script = read_file(out);
    unlink(out.c_str());
    EXPECT_NE(state, SESSION_DONE) << script;
    EXPECT_EQ(result, "{\"ok\":false,\"error\":\"cancelled\"}");
}
