// A host lives for days and connects again and again: a thousand successful connect, query and
// close cycles over every authentication method, and a thousand refused logins of every kind,
// must leave the descriptor count, the heap and the resident memory where they were after a
// warm-up. Every refused login reports the server's own text and leaves nothing open.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/client_internal.h"
#include "resource_use.h"
#include "test_server.h"

namespace {

constexpr int CYCLES = 1000;
constexpr int WARM_UP = 40;
// Allocator bookkeeping (thread caches, arena tops) may move a little; a leak of even a few
// bytes per cycle would exceed this after a thousand cycles.
constexpr int64_t HEAP_SLACK = 64 * 1024;
constexpr int64_t RSS_SLACK = 4 * 1024 * 1024;

struct login {
    std::string user, password, database, error;  // error empty: the login succeeds
};

void expect_flat(const resource_use &before, const resource_use &after) {
    EXPECT_EQ(after.fds, before.fds);
    EXPECT_EQ(after.threads, before.threads);
    EXPECT_LE(after.heap - before.heap, HEAP_SLACK)
        << "heap grew from " << before.heap << " to " << after.heap;
#ifndef RELSNAP_SANITIZER_HEAP
    // A sanitizer's allocator keeps freed memory resident on purpose (its quarantine), so the
    // resident size says something only in a plain build; the heap count above is exact in all.
    EXPECT_LE(after.rss - before.rss, RSS_SLACK)
        << "resident memory grew from " << before.rss << " to " << after.rss;
#endif
}

// Runs logins[i % size] for the warm-up and then CYCLES times, checking each outcome.
void cycle(const std::vector<login> &logins) {
    const test_server_facts &t = test_server();
    auto once = [&](int i) {
        const login &l = logins[size_t(i) % logins.size()];
        pg_conn c;
        int rc = pg_connect(&c, t.host.c_str(), t.port, l.user.c_str(), l.password.c_str(),
                            l.database.c_str());
        if (l.error.empty()) {
            ASSERT_EQ(rc, 0) << "cycle " << i << ": " << c.error;
            char one[8] = "";
            ASSERT_EQ(pg_query_single(&c, "SELECT 1", one, sizeof one), 0) << c.error;
            ASSERT_STREQ(one, "1");
        } else {
            ASSERT_EQ(rc, -1) << "cycle " << i;
            ASSERT_EQ(std::string(c.error), l.error) << "cycle " << i;
            ASSERT_EQ(c.socket_fd, -1);
            ASSERT_EQ(c.msg_buf, nullptr);
        }
        pg_close(&c);
    };
    for (int i = 0; i < WARM_UP; i++) ASSERT_NO_FATAL_FAILURE(once(i));
    resource_use before;
    for (int i = 0; i < CYCLES; i++) ASSERT_NO_FATAL_FAILURE(once(i));
    expect_flat(before, resource_use());
}

TEST(ConnectCycles, ThousandConnectQueryCloseCycles) {
    const test_server_facts &t = test_server();
    cycle({{t.trust_user, "", "postgres", ""},
           {t.password_user, t.password_secret, "postgres", ""},
           {t.md5_user, t.md5_secret, "postgres", ""},
           {t.scram_user, t.scram_secret, "postgres", ""}});
}

TEST(ConnectCycles, ThousandRefusedLogins) {
    const test_server_facts &t = test_server();
    auto refused = [](const std::string &user) {
        return connection_failed("FATAL: password authentication failed for user \"" + user + "\"");
    };
    cycle({{t.password_user, "wrong", "postgres", refused(t.password_user)},
           {t.md5_user, "wrong", "postgres", refused(t.md5_user)},
           {t.scram_user, "wrong", "postgres", refused(t.scram_user)},
           {t.scram_user, "", "postgres", connection_failed("fe_sendauth: no password supplied")},
           {t.trust_user, "", "connect_cycles_no_such_db",
            connection_failed("FATAL: database \"connect_cycles_no_such_db\" does not exist")},
           {"connect_cycles_no_such_role", "", "postgres",
            connection_failed("FATAL: role \"connect_cycles_no_such_role\" does not exist")}});
}

}  // namespace
