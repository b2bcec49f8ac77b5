// pg_connect_params: the connection settings as keyword and value arrays, with libpq's keyword
// names and meanings, read into pg_connect_options. An unknown keyword or a value that cannot be
// read fails the call before any socket is opened.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "client/client_internal.h"

namespace {

// A decimal integer within [lo, hi], the whole text.
bool read_int(const char *text, long lo, long hi, long *out) {
    // strtol reads an empty text as 0 with nothing left over, so without this test "" would pass
    // wherever lo is 0.
    if (text == nullptr || text[0] == 0) return false;
    char *end = nullptr;
    long v = strtol(text, &end, 10);
    // The end test refuses trailing text such as "30s", where strtol stops at the s. A number too
    // large for long comes back as the type's limit and fails the range test. On failure *out
    // keeps its earlier value.
    if (*end != 0 || v < lo || v > hi) return false;
    *out = v;
    return true;
}

// Clears the whole struct without releasing anything it held. The descriptor becomes -1 because 0
// is a valid one. fmt must hold exactly one %s, and what must not point into conn, which is
// cleared before the text is formatted.
void fail(pg_conn *conn, const char *fmt, const char *what) {
    memset(conn, 0, sizeof *conn);
    conn->socket_fd = -1;
    snprintf(conn->error, sizeof conn->error, fmt, what);
}

}  // namespace

// keywords ends at its first null pointer, and values is read at the same indexes. Settings apply
// in array order, so a repeated user or dbname takes its last value.
extern "C" PG_CLIENT_API int pg_connect_params(pg_conn *conn, const char *const *keywords,
                                               const char *const *values) {
    if (conn == nullptr) return -1;
    pg_connect_options opts;
    pg_connect_options_default(&opts);
    // These, like the text options in opts, only point at the caller's strings, which must stay
    // valid through the connect call.
    const char *host = "127.0.0.1", *user = "", *password = "", *dbname = "";
    long port = 5432;
    for (size_t i = 0; keywords != nullptr && keywords[i] != nullptr; i++) {
        const char *k = keywords[i];
        // A null value counts as empty: host then keeps what it had, while port and
        // connect_timeout are refused.
        const char *v = values != nullptr && values[i] != nullptr ? values[i] : "";
        long n = 0;
        char err[160];
        if (strcmp(k, "host") == 0) {
            if (v[0] != 0) host = v;
        } else if (strcmp(k, "port") == 0) {
            // A list (one port per host) is read with the hosts.
            if (strchr(v, ',') != nullptr)
                opts.ports = v;
            else if (!read_int(v, 1, 65535, &port))
                return fail(conn, "invalid port number: \"%s\"", v), -1;
        } else if (strcmp(k, "user") == 0) {
            user = v;
        } else if (strcmp(k, "password") == 0) {
            password = v;
        } else if (strcmp(k, "dbname") == 0) {
            dbname = v;
        } else if (strcmp(k, "connect_timeout") == 0) {
            // 0 to 31536000 seconds (365 days), which fits the int32_t it is cast to.
            if (!read_int(v, 0, 86400 * 365, &n))
                return fail(conn, "invalid connect_timeout value: \"%s\"", v), -1;
            opts.connect_timeout_s = int32_t(n);
        } else if (strcmp(k, "sslmode") == 0) {
            if (pg_parse_sslmode(v, &opts.sslmode) != 0)
                return fail(conn, "invalid sslmode value: \"%s\"", v), -1;
        } else if (strcmp(k, "channel_binding") == 0) {
            if (pg_parse_channel_binding(v, &opts.channel_binding) != 0)
                return fail(conn, "invalid channel_binding value: \"%s\"", v), -1;
        } else if (strcmp(k, "require_auth") == 0) {
            // The parser words its own error, passed as an argument to "%s" so that a percent sign
            // in it is not taken as a format.
            if (pg_parse_require_auth(v, &opts.allowed_auth, err, sizeof err) != 0)
                return fail(conn, "%s", err), -1;
        } else if (strcmp(k, "target_session_attrs") == 0) {
            if (pg_parse_target_session_attrs(v, &opts.target_session_attrs) != 0)
                return fail(conn, "invalid target_session_attrs value: \"%s\"", v), -1;
        } else if (strcmp(k, "sslrootcert") == 0) {
            opts.sslrootcert = v;
        } else if (strcmp(k, "sslcert") == 0) {
            opts.sslcert = v;
        } else if (strcmp(k, "sslkey") == 0) {
            opts.sslkey = v;
        } else if (strcmp(k, "application_name") == 0) {
            opts.application_name = v;
        } else {
            // Keywords are compared exactly, so "Host" ends up here too.
            return fail(conn, "invalid connection option \"%s\"", k), -1;
        }
    }
    return pg_connect_with(conn, host, int32_t(port), user, password, dbname, &opts);
}
