// The entry frame of the synchronous calls: the last-error text, the shared answer buffer, the
// connection that each call opens from its document, and the three smallest calls. g_err changes
// only when an entry fails, so it still holds an earlier failure after later successes.
#include <cstdio>

#include "client/client_internal.h"
#include "interface/interface_internal.h"
#include "relsnap.h"

char g_err[ERR_CAP];
char g_sync_buf[SYNC_BUF_CAP];

void set_g_err(const char *text) { snprintf(g_err, sizeof g_err, "%s", text); }

const char *answer_failure(const char *text) {
    char esc[1024];
    json_escape(text, esc, sizeof esc);
    snprintf(g_sync_buf, sizeof g_sync_buf, "{\"ok\":false,\"error\":\"%s\"}", esc);
    return g_sync_buf;
}

int sync_connect(const char *text, pg_conn *conn, dump_config *cfg) {
    if (!text || parse_config(text, cfg) != 0) {
        set_g_err("invalid config json");
        return -1;
    }
    // No synchronous call reads the table list.
    config_release(cfg);
    if (!cfg->user[0]) {
        set_g_err("user required");
        return -1;
    }
    const char *database = cfg->database[0] ? cfg->database : "postgres";
    pg_connect_options opts;
    char err[ERR_CAP];
    if (config_connect_options(cfg, &opts, err, sizeof err) != 0) {
        set_g_err(err);
        return -1;
    }
    opts.wait_timeout_s = cfg->connect_timeout;
    if (pg_connect_with(conn, cfg->host, cfg->port, cfg->user, cfg->password, database, &opts) !=
        0) {
        set_g_err(conn->error);
        return -1;
    }
    return 0;
}

extern "C" RELSNAP_API const char *relsnap_version(void) { return "vintrel-relsnap 1.0.0"; }

extern "C" RELSNAP_API const char *relsnap_last_error(void) { return g_err; }

extern "C" RELSNAP_API const char *relsnap_test_connection(const char *config_json) {
    dump_config cfg;
    pg_conn conn;
    if (sync_connect(config_json, &conn, &cfg) != 0) return answer_failure(g_err);
    char esc[128], tls[40] = "null";
    json_escape(conn.server_version, esc, sizeof esc);
    if (const char *version = tls_version(&conn)) snprintf(tls, sizeof tls, "\"%s\"", version);
    snprintf(g_sync_buf, sizeof g_sync_buf,
             "{\"ok\":true,\"server_version\":\"%s\",\"tls\":%s}", esc, tls);
    pg_close(&conn);
    return g_sync_buf;
}
