// The entry frame of the synchronous calls: the last-error text, the answer storage, the
// connection that each call opens from its document, and the three smallest calls. g_err changes
// only when an entry fails, so it still holds an earlier failure after later successes. Every
// text in an answer is escaped whole: the escape areas hold six bytes for each byte of the text.
#include <openssl/crypto.h>

#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "client/client.h"
#include "interface/interface_internal.h"
#include "relsnap.h"
#include "relsnap_version.h"

char g_err[ERR_CAP];
char g_sync_buf[SYNC_BUF_CAP];
answer_text g_sync_list;

void set_g_err(const char *text) {
    size_t n = utf8_cut(text, strlen(text), ERR_CAP - 1);
    memcpy(g_err, text, n);
    g_err[n] = '\0';
}

const char *answer_failure(const char *text) {
    char esc[6 * (ERR_CAP - 1) + 1], server[SERVER_MEMBERS_CAP];
    json_escape(text, esc, sizeof esc);
    server_error_members(server_error_fields(text), server, sizeof server);
    [[maybe_unused]] const int n = snprintf(g_sync_buf, sizeof g_sync_buf,
                                            "{\"ok\":false,\"error\":\"%s\"%s}", esc, server);
    assert(n > 0 && size_t(n) < sizeof g_sync_buf);  // the buffer holds the longest escape
    return g_sync_buf;
}

int answer_append(answer_text *a, const char *s, size_t n) {
    if (n >= LIST_ANSWER_MAX - a->len) return -2;
    if (a->len + n + 1 > a->cap) {
        size_t cap = a->cap ? a->cap : 65536;
        while (cap < a->len + n + 1) cap *= 2;
        if (cap > LIST_ANSWER_MAX) cap = LIST_ANSWER_MAX;
        void *grown = realloc(a->data, cap);
        if (!grown) return -1;
        a->data = static_cast<char *>(grown);
        a->cap = cap;
    }
    assert(a->len + n < a->cap);
    memcpy(a->data + a->len, s, n);
    a->len += n;
    a->data[a->len] = '\0';
    return 0;
}

void answer_release(answer_text *a) {
    free(a->data);
    a->data = nullptr;
    a->len = 0;
    a->cap = 0;
}

int sync_connect(const char *text, pg_conn *conn, dump_config *cfg, bool keep_lists) {
    answer_release(&g_sync_list);
    char why[ERR_CAP];
    if (parse_config(text, cfg, why, sizeof why) != 0) {
        set_g_err(why);
        return -1;
    }
    // Only the table listing reads a list (the schemas), and only once connected.
    if (!keep_lists) config_release(cfg);
    int rc = -1;
    pg_connect_options opts;
    char err[ERR_CAP];
    if (!cfg->user[0]) {
        set_g_err("user required");
    } else if (config_connect_options(cfg, &opts, err, sizeof err) != 0) {
        set_g_err(err);
    } else {
        const char *database = cfg->database[0] ? cfg->database : "postgres";
        opts.wait_timeout_s = cfg->connect_timeout;
        // Room for the largest listing answer twice over: past it the server is not answering
        // a catalog query but streaming without end.
        opts.read_limit = 2 * LIST_ANSWER_MAX;
        rc = pg_connect_with(conn, cfg->host, cfg->port, cfg->user, cfg->password, database,
                             &opts);
        if (rc != 0) set_g_err(conn->error);
    }
    OPENSSL_cleanse(cfg->password, sizeof cfg->password);
    if (rc != 0) config_release(cfg);
    return rc;
}

extern "C" RELSNAP_API const char *relsnap_version(void) {
    return "vintrel-relsnap " RELSNAP_VERSION;
}

// A listing of thousands of tables is held until the next synchronous call; a host that has read
// it may give its memory back sooner.
extern "C" RELSNAP_API void relsnap_release_answer(void) { answer_release(&g_sync_list); }

extern "C" RELSNAP_API const char *relsnap_last_error(void) { return g_err; }

extern "C" RELSNAP_API const char *relsnap_test_connection(const char *config_json) {
    dump_config cfg;
    pg_conn conn;
    if (sync_connect(config_json, &conn, &cfg) != 0) return answer_failure(g_err);
    char esc[6 * (sizeof conn.server_version - 1) + 1], tls[40] = "null";
    json_escape(conn.server_version, esc, sizeof esc);
    if (const char *version = pg_ssl_attribute(&conn, "protocol"))
        snprintf(tls, sizeof tls, "\"%s\"", version);
    [[maybe_unused]] const int n =
        snprintf(g_sync_buf, sizeof g_sync_buf,
                 "{\"ok\":true,\"server_version\":\"%s\",\"tls\":%s}", esc, tls);
    assert(n > 0 && size_t(n) < sizeof g_sync_buf);
    pg_close(&conn);
    return g_sync_buf;
}
