// Connecting to one of several hosts: each of the list is tried in turn, with its own port, and
// the first that is reached and fits target_session_attrs is kept, as PostgreSQL's client does.
// When none fits, the error names each host's failure, one a line, in the order they were tried.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "client/client_internal.h"

namespace {

std::vector<std::string> split_commas(const char *text) {
    std::vector<std::string> parts;
    for (const char *p = text;;) {
        const char *comma = strchr(p, ',');
        parts.emplace_back(p, comma != nullptr ? size_t(comma - p) : strlen(p));
        if (comma == nullptr) break;
        p = comma + 1;
    }
    return parts;
}

// Whether a reached server fits what was asked for: "" when it does, else the reason in the
// server's client's words. A failed query leaves its text in conn->error and says so.
const char *misfit(pg_conn *conn, int32_t target, bool *query_failed) {
    char value[16] = "";
    *query_failed = false;
    if (target == TARGET_READ_WRITE || target == TARGET_READ_ONLY) {
        if (pg_query_single(conn, "SHOW transaction_read_only", value, sizeof value) != 0) {
            *query_failed = true;
            return "";
        }
        const bool read_only = strcmp(value, "on") == 0;
        if (target == TARGET_READ_WRITE && read_only) return "session is read-only";
        if (target == TARGET_READ_ONLY && !read_only) return "session is not read-only";
        return "";
    }
    if (target == TARGET_ANY) return "";
    if (pg_query_single(conn, "SELECT pg_catalog.pg_is_in_recovery()", value, sizeof value) != 0) {
        *query_failed = true;
        return "";
    }
    const bool standby = strcmp(value, "t") == 0;
    if (target == TARGET_PRIMARY && standby) return "server is in hot standby mode";
    if (target != TARGET_PRIMARY && !standby) return "server is not in hot standby mode";
    return "";
}

}  // namespace

int connect_hosts(pg_conn *conn, const char *hosts, int32_t port, const char *user,
                  const char *password, const char *database, const pg_connect_options *opts) {
    const std::vector<std::string> names = split_commas(hosts != nullptr ? hosts : "");
    std::vector<int32_t> ports(names.size(), port);
    if (opts->ports != nullptr && opts->ports[0] != 0) {
        const std::vector<std::string> given = split_commas(opts->ports);
        if (given.size() != 1 && given.size() != names.size()) {
            memset(conn, 0, sizeof *conn);
            conn->socket_fd = -1;
            snprintf(conn->error, sizeof conn->error, "could not match %zu port numbers to %zu hosts",
                     given.size(), names.size());
            return -1;
        }
        for (size_t i = 0; i < names.size(); i++) {
            const std::string &text = given.size() == 1 ? given[0] : given[i];
            char *end = nullptr;
            const long n = text.empty() ? port : strtol(text.c_str(), &end, 10);
            if ((!text.empty() && *end != 0) || n < 1 || n > 65535) {
                memset(conn, 0, sizeof *conn);
                conn->socket_fd = -1;
                snprintf(conn->error, sizeof conn->error, "invalid port number: \"%s\"",
                         text.c_str());
                return -1;
            }
            ports[i] = int32_t(n);
        }
    }
    std::string failures;
    // prefer-standby asks for a standby first, then takes any server in a second pass.
    const int passes = opts->target_session_attrs == TARGET_PREFER_STANDBY ? 2 : 1;
    for (int pass = 0; pass < passes; pass++) {
        const int32_t target = pass == 1 ? TARGET_ANY : opts->target_session_attrs;
        for (size_t i = 0; i < names.size(); i++) {
            const char *host = names[i].c_str();
            if (connect_one(conn, host, ports[i], user, password, database, opts) == 0) {
                bool query_failed = false;
                const char *why = misfit(conn, target, &query_failed);
                if (!query_failed && why[0] == 0) return 0;
                if (!query_failed) {
                    set_err(conn, why);
                    name_server_in_error(conn, host, ports[i]);
                }
                const std::string text = conn->error;
                pg_close(conn);
                snprintf(conn->error, sizeof conn->error, "%s", text.c_str());
            }
            // The cancel is the caller's own doing: no further host is tried.
            if (strcmp(conn->error, "cancelled") == 0) return -1;
            if (!failures.empty()) failures += '\n';
            failures += conn->error;
        }
    }
    snprintf(conn->error, sizeof conn->error, "%s", failures.c_str());
    return -1;
}
