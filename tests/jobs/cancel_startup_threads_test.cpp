// A cancel that comes while a run still connects ends it as CANCELLED, never FAILED, for a dump
// and for a restore alike: at each step of the start-up (the TLS request, the start-up packet, the
// password) a scripted server takes what the client sends and then answers nothing, and the host
// cancels once the server has seen that step.
#include <gtest/gtest.h>

#include <future>
#include <string>

#include "dump_run.h"
#include "fake_server.h"

namespace {

enum class stall { tls_request, startup_packet, password };

struct startup_case {
    const char *name;
    stall at;
    bool restore;
};

void PrintTo(const startup_case &c, std::ostream *os) { *os << c.name; }

const startup_case k_cases[] = {
    {"dump_tls_request", stall::tls_request, false},
    {"dump_startup_packet", stall::startup_packet, false},
    {"dump_password", stall::password, false},
    {"restore_tls_request", stall::tls_request, true},
    {"restore_startup_packet", stall::startup_packet, true},
    {"restore_password", stall::password, true},
};

// Reads the client's messages up to the step, says so, and then reads (answering nothing) until
// the client closes the connection.
void stalling_server(int fd, stall at, std::promise<void> *reached) {
    bool ok = true;
    std::string body;
    if (at == stall::tls_request) {
        char request[8];
        ok = fake_read_exact(fd, request, sizeof request);
    } else {
        ok = fake_read_startup(fd, &body);
    }
    if (ok && at == stall::password) {
        char type;
        ok = fake_send(fd, 'R', auth_request(3)) && fake_read_msg(fd, &type, &body);
    }
    reached->set_value();
    char byte;
    while (ok && fake_read_exact(fd, &byte, 1)) {
    }
}

class CancelStartup : public ::testing::TestWithParam<startup_case> {};

TEST_P(CancelStartup, EndsCancelled) {
    const startup_case &c = GetParam();
    const std::string path = dump_path(std::string("cancel_startup_") + c.name);
    if (c.restore) write_file(path, "CREATE TABLE t ();\n");
    std::promise<void> reached;
    fake_server fs;
    ASSERT_EQ(fake_server_start(&fs, [&](int fd) { stalling_server(fd, c.at, &reached); }), 0);
    const std::string doc = "{\"host\":\"127.0.0.1\",\"port\":" + std::to_string(fs.port) +
                            ",\"user\":\"u\",\"password\":\"p\",\"database\":\"fake\",\"" +
                            (c.restore ? "in_path" : "out_path") + "\":" + json_str(path) + "}";
    const int slot = relsnap_start(doc.c_str());
    ASSERT_GE(slot, 0) << relsnap_last_error();
    reached.get_future().wait();
    EXPECT_EQ(relsnap_status(slot), SESSION_STARTING);
    relsnap_cancel(slot);
    EXPECT_EQ(dump_wait(slot), SESSION_CANCELLED) << relsnap_result(slot);
    EXPECT_STREQ(relsnap_result(slot), "{\"ok\":false,\"error\":\"cancelled\"}");
    relsnap_free(slot);
    fake_server_stop(&fs);
    if (!c.restore) {
        EXPECT_FALSE(file_exists(path));
    }
    unlink(path.c_str());
}

INSTANTIATE_TEST_SUITE_P(Steps, CancelStartup, ::testing::ValuesIn(k_cases),
                         [](const ::testing::TestParamInfo<startup_case> &p) {
                             return p.param.name;
                         });

}  // namespace
