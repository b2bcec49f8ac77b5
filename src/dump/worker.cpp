// The body of a dump's thread: connect (the cancel flag watched from the first step), fix the
// session settings the script's values depend on, open the snapshot and lock the tables, write
// the header and every table into the output, and put the output in place. Every way out leaves
// the slot in exactly one terminal state; DONE only once the script is complete and in place.
#include <signal.h>

#include <cerrno>
#include <cstdlib>

#include <mbedtls/platform_util.h>

#include "dump/dump_internal.h"

enum { DUMP_BUFFER_CAP = 1048576 };
// A full buffer leaves compressed as one member or frame.
static_assert(size_t(DUMP_BUFFER_CAP) == COMPRESS_BLOCK_MAX);

// The values are read in these settings: UTF-8 bytes, plain backslashes, unambiguous dates and
// intervals, and floats that read back to the same number. Every table is read from its first
// row: a scan that joins another one already running on a large table starts where that one is,
// and two dumps of unchanged data would then differ in their row order.
static const char *const SESSION_SETTINGS[] = {
    "SET client_encoding = 'UTF8'",  "SET standard_conforming_strings = on",
    "SET DateStyle = 'ISO'",         "SET IntervalStyle = 'postgres'",
    "SET extra_float_digits = 3",    "SET synchronize_seqscans = off",
};

static int apply_settings(dump_session *s, pg_conn *conn) {
    for (const char *sql : SESSION_SETTINGS) {
        pg_meta meta{};
        int r = pg_query(conn, sql, &meta);
        if (r == 1) pg_meta_free(&meta);
        if (r == -1) {
            worker_fail(s, conn->error);
            return -1;
        }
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

// The header and every table, and the final flush. 0 when the whole script is written; -1 after
// worker_fail; -2 on cancel (the state is not set here).
static int write_script(dump_session *s, pg_conn *conn, dump_writer *w) {
    dump_config *cfg = &s->config;
    write_header(w, conn, cfg);
    for (int32_t i = 0; i < cfg->table_count; i++) {
        if (load_relaxed(s->cancel_requested) != 0) return -2;
        int r = dump_one_table(s, conn, w, cfg->tables[i]);
        if (r != 0) return r;
        store_relaxed(s->tables_done, i + 1);
    }
    if (dw_flush(w) != 0) {
        // A reader that went away is reported alike wherever the write falls; a small script
        // meets it only here.
        worker_fail(s, errno == EPIPE ? "write failed (disk full?)" : "final flush failed");
        return -1;
    }
    return 0;
}

// From a connected session to the output in place (or removed); closes the connection, as soon
// as the script is written, so that its locks do not wait for the disk.
static void run_connected(dump_session *s, pg_conn *conn) {
    dump_writer w{};
    dump_output out{};
    compress_sink sink{};
    int r = apply_settings(s, conn);
    if (r == 0) r = open_snapshot(s, conn);
    if (r == 0) {
        store_relaxed(s->tables_total, s->config.table_count);
        w.buffer = static_cast<char *>(malloc(DUMP_BUFFER_CAP));
        w.capacity = DUMP_BUFFER_CAP;
        w.session = s;
        const bool compressed = s->compression.method != COMPRESS_NONE;
        if (compressed && compress_sink_open(&sink, s->compression) == 0) w.compress = &sink;
        if (!w.buffer || (compressed && !w.compress)) {
            worker_fail(s, "out of memory");
            r = -1;
        }
    }
    if (r == 0) r = output_open(s, &out);
    if (r == 0) {
        w.out_file = out.file;
        state_store(s, SESSION_DUMPING);
        r = write_script(s, conn, &w);
    }
    pg_close(conn);
    if (r == 0 && output_commit(s, &out) == 0) {
        store_relaxed(s->elapsed_ms, now_ms() - s->start_ms);
        state_store(s, SESSION_DONE);
    } else {
        if (r == -2) state_store(s, SESSION_CANCELLED);
        output_discard(&out);
    }
    if (w.compress) compress_sink_close(w.compress);
    free(w.buffer);
}

void *dump_worker(void *slot) {
    dump_session *s = static_cast<dump_session *>(slot);
    dump_config *cfg = &s->config;
    // A pipe whose reader went away fails the write instead of raising SIGPIPE in the host;
    // the signal is then pending on this thread alone and goes with it.
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);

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
    int connected = pg_connect_with(&conn, cfg->host, cfg->port, cfg->user, cfg->password,
                                    cfg->database, &opts);
    mbedtls_platform_zeroize(cfg->password, sizeof cfg->password);
    if (connected != 0)
        worker_fail(s, conn.error);
    else
        run_connected(s, &conn);
    store_relaxed(s->elapsed_ms, now_ms() - s->start_ms);
    int32_t st = state_load(s);
    if (st == SESSION_STARTING || st == SESSION_DUMPING) state_store(s, SESSION_FAILED);
    return nullptr;
}
