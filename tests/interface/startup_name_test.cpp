// Every connection that a document opens names itself to the server with the document's
// application_name ("relsnap" when the document gives none) in its start-up packet: the
// connection test, both listings, a dump and a restore. The scripted server keeps each start-up
// packet and closes, which ends each call; what counts is the packet.
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "dump_run.h"
#include "fake_server.h"

namespace {

struct call_case {
    const char *what;
    std::function<void(const std::string &doc)> call;
    const char *path_member;  // out_path or in_path for the job calls; empty otherwise
};

TEST(StartupName, EveryEntryPointSendsTheApplicationName) {
    const std::string path = dump_path("startup_name");
    write_file(path, "SELECT 1;\n");
    const auto job = [](const std::string &doc) {
        const int slot = relsnap_start(doc.c_str());
        ASSERT_GE(slot, 0) << relsnap_last_error();
        dump_wait(slot);
        relsnap_free(slot);
    };
    const call_case calls[] = {
        {"test connection", [](const std::string &d) { relsnap_test_connection(d.c_str()); }, ""},
        {"list databases", [](const std::string &d) { relsnap_list_databases(d.c_str()); }, ""},
        {"list tables", [](const std::string &d) { relsnap_list_tables(d.c_str()); }, ""},
        {"dump", job, "out_path"},
        {"restore", job, "in_path"},
    };
    const std::string odd = "name 'with' \"odd\" \\ bytes; --";
    struct name_case {
        std::string member, sent;
    } names[] = {{"", "relsnap"}, {",\"application_name\":" + json_str(odd), odd}};
    for (const call_case &c : calls) {
        for (const name_case &n : names) {
            SCOPED_TRACE(std::string(c.what) + " sending " + n.sent);
            std::mutex lock;
            std::vector<std::string> packets;
            fake_server fs;
            ASSERT_EQ(fake_server_start_each(&fs,
                                             [&](int fd, int) {
                                                 std::string body;
                                                 if (fake_read_startup(fd, &body)) {
                                                     std::lock_guard<std::mutex> hold(lock);
                                                     packets.push_back(body);
                                                 }
                                                 // The end of the call; the server closes the
                                                 // descriptor itself later.
                                                 shutdown(fd, SHUT_RDWR);
                                             }),
                      0);
            std::string doc = "{\"host\":\"127.0.0.1\",\"port\":" + std::to_string(fs.port) +
                              ",\"user\":\"u\",\"database\":\"fake\"" + n.member;
            if (c.path_member[0]) doc += ",\"" + std::string(c.path_member) + "\":" + json_str(path);
            c.call(doc + "}");
            fake_server_stop(&fs);
            ASSERT_FALSE(packets.empty());
            const std::string want = std::string("application_name") + '\0' + n.sent + '\0';
            for (const std::string &p : packets) EXPECT_NE(p.find(want), std::string::npos) << p;
        }
    }
    unlink(path.c_str());
}

}  // namespace
