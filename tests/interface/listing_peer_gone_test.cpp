// The server goes away while a listing runs: at every stage of the exchange, the synchronous
// calls answer with one complete JSON object, close their connection and keep no descriptor.
// At every stage, rows already streamed included, the answer is the failure answer with the
// transport's text: a list cut short is not reported as the list.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "fake_server.h"
#include "json_check.h"
#include "relsnap.h"
#include "resource_use.h"
#include "test_server.h"

namespace {

// Reads the start-up packet, trusts the client and waits for its query.
bool until_query(int fd) {
    std::string q;
    return fake_trust_startup(fd) && fake_read_query(fd, &q);
}

struct stage {
    const char *what;
    bool tables;  // relsnap_list_tables rather than relsnap_list_databases
    std::function<void(int fd)> script;
    std::string answer;  // of a start-up failure, the reason after the server's address
    bool at_start_up = false;
};

}  // namespace

TEST(ListingPeerGone, EveryStageAnswersWholeAndKeepsNothing) {
    const std::string db_desc = fake_frame('T', row_description({"datname"}));
    const std::string tb_desc = fake_frame('T', row_description({"relname", "rows", "bytes"}, {19, 20, 20}));
    const stage stages[] = {
        {"closed before the start-up answer", false,
         [](int fd) {
             std::string body;
             fake_read_startup(fd, &body);
         },
         "socket read failed", true},
        {"closed in the middle of the start-up answer", true,
         [](int fd) {
             std::string body;
             if (fake_read_startup(fd, &body)) fake_send_raw(fd, fake_frame('R', be32(0)) + "S\0\0");
         },
         "socket read failed", true},
        {"closed when the query came", false, [](int fd) { until_query(fd); },
         "{\"ok\":false,\"error\":\"socket read failed\"}"},
        {"closed inside the row description", true,
         [&](int fd) {
             if (until_query(fd)) fake_send_raw(fd, tb_desc.substr(0, 9));
         },
         "{\"ok\":false,\"error\":\"socket read failed\"}"},
        {"closed after two databases", false,
         [&](int fd) {
             if (until_query(fd))
                 fake_send_raw(fd, db_desc + fake_frame('D', data_row({"alpha"})) +
                                       fake_frame('D', data_row({"beta"})));
         },
         "{\"ok\":false,\"error\":\"socket read failed\"}"},
        {"closed inside a data row", false,
         [&](int fd) {
             if (until_query(fd))
                 fake_send_raw(fd, db_desc + fake_frame('D', data_row({"alpha"})) +
                                       fake_frame('D', data_row({"gamma"})).substr(0, 8));
         },
         "{\"ok\":false,\"error\":\"socket read failed\"}"},
        {"closed after one table", true,
         [&](int fd) {
             if (until_query(fd))
                 fake_send_raw(fd, tb_desc + fake_frame('D', data_row({"t1", "10", "8192"})));
         },
         "{\"ok\":false,\"error\":\"socket read failed\"}"},
        {"closed after the last row, before the end of the result", true,
         [&](int fd) {
             if (until_query(fd))
                 fake_send_raw(fd, tb_desc + fake_frame('D', data_row({"t1", "1", "2"})) +
                                       fake_frame('C', std::string("SELECT 1") + '\0'));
         },
         "{\"ok\":false,\"error\":\"socket read failed\"}"},
    };
    for (const stage &s : stages) {
        SCOPED_TRACE(s.what);
        resource_use before;
        fake_server fs;
        ASSERT_EQ(fake_server_start(&fs, s.script), 0);
        std::string doc = "{\"host\":\"127.0.0.1\",\"port\":" + std::to_string(fs.port) +
                          ",\"user\":\"u\",\"database\":\"listing_peer_gone\"}";
        std::string answer = s.tables ? relsnap_list_tables(doc.c_str())
                                      : relsnap_list_databases(doc.c_str());
        fake_server_stop(&fs);
        const std::string expected =
            s.at_start_up ? "{\"ok\":false,\"error\":" +
                                json_str(connection_failed("127.0.0.1", fs.port, s.answer)) + "}"
                          : s.answer;
        EXPECT_EQ(answer, expected);
        EXPECT_TRUE(json_valid(answer)) << answer;
        EXPECT_EQ(proc_entries("fd"), before.fds);
        EXPECT_EQ(proc_entries("task"), before.threads);
    }
}
