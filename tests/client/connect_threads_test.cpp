// Several connections authenticating by SCRAM at the same time share nothing: each has its own
// random generator and working buffers, so all of them succeed.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "pg_client.h"
#include "test_server.h"

TEST(ConnectThreads, EightScramLoginsAtOnce) {
    const test_server_facts &t = test_server();
    constexpr int N = 8;
    std::vector<std::string> errors(N);
    std::vector<int> results(N, -2);
    std::vector<std::thread> threads;
    for (int i = 0; i < N; i++) {
        threads.emplace_back([&, i] {
            pg_conn c;
            results[i] = pg_connect(&c, t.host.c_str(), t.port, t.scram_user.c_str(),
                                    t.scram_secret.c_str(), "postgres");
            errors[i] = c.error;
            pg_close(&c);
        });
    }
    for (std::thread &th : threads) th.join();
    for (int i = 0; i < N; i++) EXPECT_EQ(results[i], 0) << i << ": " << errors[i];
}
