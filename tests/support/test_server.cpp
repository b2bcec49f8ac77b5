// Reads the test server's facts from the environment and runs fixture SQL through psql.
#include "test_server.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

// Gives the tests their server and the fixtures on it. test_server reads the environment once,
// through env_or_die, and the other helpers take host, port and superuser from it. Fixture SQL
// goes through run_psql, which forks a psql, collects its stdout over a pipe and returns its exit
// status. The text builders quote for JSON and SQL, or spell out the messages that tests expect
// from a failed connection or call.
static std::string env_or_die(const char *name) {
    const char *v = getenv(name);
    if (!v || !*v) {
        fprintf(stderr,
                "test environment variable %s is not set: run the tests through scripts/test, "
                "or source the env file of scripts/pg_server start\n",
                name);
        abort();
    }
    return v;
}

const test_server_facts &test_server() {
    // The lambda runs on the first call only, and later calls return the same object. A missing
    // variable therefore aborts at the first use of any fact, even one the test does not need.
    static const test_server_facts facts = [] {
        test_server_facts f;
        f.host = env_or_die("RELSNAP_TEST_HOST");
        f.port = atoi(env_or_die("RELSNAP_TEST_PORT").c_str());
        f.pgbin = env_or_die("RELSNAP_TEST_PGBIN");
        f.superuser = env_or_die("RELSNAP_TEST_SUPERUSER");
        f.trust_user = env_or_die("RELSNAP_TEST_TRUST_USER");
        f.password_user = env_or_die("RELSNAP_TEST_PASSWORD_USER");
        f.password_secret = env_or_die("RELSNAP_TEST_PASSWORD_SECRET");
        f.md5_user = env_or_die("RELSNAP_TEST_MD5_USER");
        f.md5_secret = env_or_die("RELSNAP_TEST_MD5_SECRET");
        f.scram_user = env_or_die("RELSNAP_TEST_SCRAM_USER");
        f.scram_secret = env_or_die("RELSNAP_TEST_SCRAM_SECRET");
        f.pgdir = env_or_die("RELSNAP_TEST_PGDIR");
        f.tls_dir = env_or_die("RELSNAP_TEST_TLS_DIR");
        f.tls_scram_user = env_or_die("RELSNAP_TEST_TLS_SCRAM_USER");
        f.tls_scram_secret = env_or_die("RELSNAP_TEST_TLS_SCRAM_SECRET");
        f.cert_user = env_or_die("RELSNAP_TEST_CERT_USER");
        return f;
    }();
    return facts;
}

std::string connection_failed(const std::string &host, int port, const std::string &reason) {
    // A host that starts with a slash is a socket directory: "/tmp" with port 5432 gives
    // "/tmp/.s.PGSQL.5432".
    if (!host.empty() && host[0] == '/')
        return "connection to server on socket \"" + host + "/.s.PGSQL." + std::to_string(port) +
               "\" failed: " + reason;
    // A name is followed by the address it resolved to first.
    std::string address;
    in6_addr bytes;
    // Only a name gets the address in parentheses; a literal IPv4 or IPv6 address would just be
    // repeated. The in6_addr buffer has room for either family.
    if (inet_pton(AF_INET, host.c_str(), &bytes) != 1 && inet_pton(AF_INET6, host.c_str(), &bytes) != 1) {
        addrinfo hints{}, *list = nullptr;
        hints.ai_socktype = SOCK_STREAM;
        char text[64] = "";
        if (getaddrinfo(host.c_str(), nullptr, &hints, &list) == 0) {
            getnameinfo(list->ai_addr, list->ai_addrlen, text, sizeof text, nullptr, 0,
                        NI_NUMERICHOST);
            freeaddrinfo(list);
        }
        address = std::string(" (") + text + ")";
    }
    return "connection to server at \"" + host + "\"" + address + ", port " +
           std::to_string(port) + " failed: " + reason;
}

std::string connection_failed(const std::string &reason) {
    const test_server_facts &t = test_server();
    return connection_failed(t.host, t.port, reason);
}

std::string failure_json(const std::string &error, const std::string &sqlstate,
                         const std::string &detail, const std::string &hint) {
    // Empty optional members are left out rather than written as empty strings, and the order is
    // fixed, so that the result can be compared as a whole text.
    std::string o = "{\"ok\":false,\"error\":" + json_str(error);
    if (!sqlstate.empty()) o += ",\"sqlstate\":" + json_str(sqlstate);
    if (!detail.empty()) o += ",\"detail\":" + json_str(detail);
    if (!hint.empty()) o += ",\"hint\":" + json_str(hint);
    return o + "}";
}

std::string json_str(const std::string &s) {
    std::string o = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            o += '\\';
            o += char(c);
        } else if (c < 0x20) {
            char b[8];
            snprintf(b, sizeof b, "\\u%04x", c);
            o += b;
        } else {
            o += char(c);
        }
    }
    return o + "\"";
}

// Only single quotes are doubled, so it's becomes 'it''s'. Backslashes stay as they are, which is
// right while standard_conforming_strings is on, PostgreSQL's default.
std::string sql_lit(const std::string &s) {
    std::string o = "'";
    for (char c : s) {
        if (c == '\'') o += '\'';
        o += c;
    }
    return o + "'";
}

std::string test_config(const std::string &user, const std::string &password,
                        const std::string &database, const std::string &extra) {
    const auto &t = test_server();
    std::string doc = "{\"host\":" + json_str(t.host) + ",\"port\":" + std::to_string(t.port) +
                      ",\"user\":" + json_str(user) + ",\"password\":" + json_str(password);
    if (!database.empty()) doc += ",\"database\":" + json_str(database);
    if (!extra.empty()) doc += "," + extra;
    return doc + "}";
}

std::string test_config_super(const std::string &database, const std::string &extra) {
    return test_config(test_server().superuser, "", database, extra);
}

// Runs psql with the given arguments, feeding nothing on stdin; captures stdout if out is set.
static int run_psql(const std::string &database, const std::vector<std::string> &args,
                    std::string *out) {
    // -X keeps a personal psqlrc from changing the output, and ON_ERROR_STOP makes a failing
    // script end with a non-zero status.
    const auto &t = test_server();
    std::vector<std::string> argv = {t.pgbin + "/psql", "-X", "-q", "-v", "ON_ERROR_STOP=1",
                                     "-h", t.host, "-p", std::to_string(t.port),
                                     "-U", t.superuser, "-d", database};
    argv.insert(argv.end(), args.begin(), args.end());
    int pipefd[2];
    if (pipe(pipefd) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        // The pipe becomes stdout before its original descriptors are closed. If execv fails,
        // _exit leaves at once, without flushing stdio buffers copied from the test program.
        dup2(pipefd[1], 1);
        close(pipefd[0]);
        close(pipefd[1]);
        std::vector<char *> cargv;
        for (auto &a : argv) cargv.push_back(a.data());
        cargv.push_back(nullptr);
        execv(cargv[0], cargv.data());
        _exit(127);
    }
    // The parent must give up its own write end, or read would never see the end of the output.
    close(pipefd[1]);
    std::string data;
    char buf[65536];
    ssize_t r;
    while ((r = read(pipefd[0], buf, sizeof buf)) > 0) data.append(buf, size_t(r));
    close(pipefd[0]);
    int status = 0;
    // The child is reaped only after its output is read to the end; waiting first could block for
    // good once the pipe is full.
    waitpid(pid, &status, 0);
    if (out) *out = data;
    // A psql ended by a signal counts as -1, the same as a pipe that could not be made.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int test_psql(const std::string &database, const std::string &sql) {
    return run_psql(database, {"-c", sql}, nullptr);
}

int test_psql_file(const std::string &database, const std::string &path) {
    return run_psql(database, {"-f", path}, nullptr);
}

std::string test_psql_output(const std::string &database, const std::string &sql) {
    std::string out;
    // The exit status is dropped, so a failed query shows only as missing output. A single value
    // comes back with its line feed, as "1\n".
    run_psql(database, {"-A", "-t", "-c", sql}, &out);
    return out;
}

int test_backends_running(const std::string &probe) {
    int left = 0;
    // 100 turns of 50 ms make the 5 seconds. The query text itself contains probe, so its own
    // backend is excluded by pid.
    for (int i = 0; i < 100; i++) {
        left = atoi(test_psql_output("postgres",
                                     "SELECT count(*) FROM pg_stat_activity WHERE query LIKE '%" +
                                         probe + "%' AND pid <> pg_backend_pid()")
                        .c_str());
        if (left == 0) break;
        usleep(50000);
    }
    return left;
}

static std::string ident(const std::string &s) {
    std::string o = "\"";
    for (char c : s) {
        if (c == '"') o += '"';
        o += c;
    }
    return o + "\"";
}

void test_create_database(const std::string &name, const std::string &extra) {
    // Dropping first clears what an earlier run may have left under this name.
    test_drop_database(name);
    test_psql("postgres", "CREATE DATABASE " + ident(name) + (extra.empty() ? "" : " " + extra));
}

void test_drop_database(const std::string &name) {
    // FORCE ends sessions that are still connected, which would otherwise make the drop fail.
    test_psql("postgres", "DROP DATABASE IF EXISTS " + ident(name) + " WITH (FORCE)");
}
