// The body of a dump's thread: connect, fix the session settings the script's values depend on,
// list the tables when none were given, open the file, open the read-only snapshot, write the
// header and every table, and close everything. Every way out leaves the slot in exactly one
// terminal state, set before the file is closed.
#include <cstdlib>

#include "dump/dump_internal.h"

enum { DUMP_BUFFER_CAP = 1048576 };

static const char TABLE_LIST_QUERY[] =
    "SELECT c.relname FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace WHERE "
    "n.nspname='public' AND c.relkind='r' ORDER BY c.relname";

// The values are read in these settings: UTF-8 bytes, plain backslashes, unambiguous dates and
// intervals, and floats that read back to the same number. Every table is read from its first
// row: a scan that joins another one already running on a large table starts where that one is,
// and two dumps of unchanged data would then differ in their row order.
static const char *const SESSION_SETTINGS[] = {
    "SET client_encoding = 'UTF8'",  "SET standard_conforming_strings = on",
    "SET DateStyle = 'ISO'",         "SET IntervalStyle = 'postgres'",
    "SET extra_float_digits = 3",    "SET synchronize_seqscans = off",
};

// A command whose answer does not matter; its result description, if any, is dropped.
static int run_command(pg_conn *conn, const char *sql) {
    pg_meta meta{};
    int r = pg_query(conn, sql, &meta);
    if (r == 1) {
        // A command does not answer with rows; none are left unread on a sound server.
        pg_meta_free(&meta);
    }
    return r;
}

static int apply_settings(dump_session *s, pg_conn *conn) {
    for (const char *sql : SESSION_SETTINGS) {
        if (run_command(conn, sql) == -1) {
            worker_fail(s, conn->error);
            return -1;
        }
    }
    return 0;
}

static int fetch_table_list(dump_session *s, pg_conn *conn) {
    dump_config *cfg = &s->config;
    pg_meta meta{};
    if (pg_query(conn, TABLE_LIST_QUERY, &meta) != 1) {
        worker_fail(s, conn->error);
        return -1;
    }
    pg_value *values = static_cast<pg_value *>(calloc(size_t(meta.column_count), sizeof *values));
    if (!values) {
        pg_meta_free(&meta);
        worker_fail(s, "out of memory");
        return -1;
    }
    // A row stream that breaks fails the dump: the names read so far are not the whole list.
    int r;
    while ((r = pg_read_row(conn, &meta, values)) == 1) {
        if (!values[0].data) continue;
        if (config_add_table(cfg, values[0].data, size_t(values[0].len)) != 0) {
            r = -1;
            set_err(conn, "out of memory");
            break;
        }
    }
    free(values);
    pg_meta_free(&meta);
    if (r == -1) {
        worker_fail(s, conn->error);
        return -1;
    }
    return 0;
}

// Each inserted text stays on its comment line.
static void one_line(char *dst, size_t cap, const char *src) {
    size_t i = 0;
    for (; src[i] && i < cap - 1; i++) dst[i] = (src[i] == '\r' || src[i] == '\n') ? ' ' : src[i];
    dst[i] = '\0';
}

static void write_header(dump_writer *w, const pg_conn *conn, const dump_config *cfg) {
    char version[sizeof conn->server_version], database[sizeof cfg->database];
    one_line(version, sizeof version, conn->server_version);
    one_line(database, sizeof database, cfg->database);
    dw_printf(w, "-- vintrel-relsnap 1.0.0\n-- Server: PostgreSQL %s\n-- Database: %s\n\n", version,
              database);
    dw_puts(w, "SET client_encoding = 'UTF8';\nSET standard_conforming_strings = on;\n\n");
}

// Steps from the open snapshot to the end of the table loop; sets the terminal state.
static void dump_tables(dump_session *s, pg_conn *conn, dump_writer *w) {
    dump_config *cfg = &s->config;
    run_command(conn, "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY");
    run_command(conn, "SET bytea_output = 'hex'");
    state_store(s, SESSION_DUMPING);
    write_header(w, conn, cfg);
    for (int32_t i = 0; i < cfg->table_count; i++) {
        if (load_relaxed(s->cancel_requested) != 0) {
            state_store(s, SESSION_CANCELLED);
            return;
        }
        int r = dump_one_table(s, conn, w, cfg->tables[i]);
        if (r == -2) {
            state_store(s, SESSION_CANCELLED);
            return;
        }
        if (r != 0) return;
        store_relaxed(s->tables_done, i + 1);
    }
    if (dw_flush(w) != 0) {
        worker_fail(s, "final flush failed");
        return;
    }
    store_relaxed(s->elapsed_ms, now_ms() - s->start_ms);
    state_store(s, SESSION_DONE);
}

// Runs from a connected session to the closed file; the caller closes the connection.
static void run_connected(dump_session *s, pg_conn *conn) {
    dump_config *cfg = &s->config;
    if (cfg->table_count == 0 && fetch_table_list(s, conn) != 0) return;
    store_relaxed(s->tables_total, cfg->table_count);

    // Close-on-exec, so that a host which forks does not hand the file to its children.
    FILE *f = fopen(cfg->out_path, "wbe");
    if (!f) {
        worker_fail(s, "cannot open output file");
        return;
    }
    // The writer buffers; an unbuffered stream makes each of its writes reach the file at once,
    // so a full disk shows in the write's own result rather than at fclose.
    setvbuf(f, nullptr, _IONBF, 0);
    dump_writer w{};
    w.out_file = f;
    w.capacity = DUMP_BUFFER_CAP;
    w.buffer = static_cast<char *>(malloc(DUMP_BUFFER_CAP));
    w.session = s;
    if (!w.buffer) {
        worker_fail(s, "out of memory");
        fclose(f);
        return;
    }
    dump_tables(s, conn, &w);
    dw_flush(&w);
    free(w.buffer);
    fclose(f);
}

void *dump_worker(void *slot) {
    dump_session *s = static_cast<dump_session *>(slot);
    dump_config *cfg = &s->config;
    pg_conn conn{};
    s->start_ms = now_ms();
    pg_connect_options opts;
    char err[SESSION_TEXT_CAP];
    // The document's texts were checked when the dump started.
    if (config_connect_options(cfg, &opts, err, sizeof err) != 0) {
        worker_fail(s, err);
        return nullptr;
    }
    opts.cancel_flag = &s->cancel_requested;
    opts.keepalive = 1;
    if (pg_connect_with(&conn, cfg->host, cfg->port, cfg->user, cfg->password, cfg->database,
                        &opts) != 0) {
        worker_fail(s, conn.error);
    } else {
        // The settings go first, before the connection watches the cancel flag, so that a
        // cancel during set-up takes effect where it would without them.
        if (apply_settings(s, &conn) == 0) {
            conn.cancel_flag = &s->cancel_requested;
            run_connected(s, &conn);
        }
        pg_close(&conn);
    }
    store_relaxed(s->elapsed_ms, now_ms() - s->start_ms);
    int32_t st = state_load(s);
    if (st == SESSION_STARTING || st == SESSION_DUMPING) state_store(s, SESSION_FAILED);
    return nullptr;
}
