// Catalog queries read ahead: the list of queries whose text is known once the selection is, and
// their rows captured by readers as the server sent them, for the session's connection to replay
// in its own order. Each entry is read once, by a reader or by the session's connection (to
// which a reader gives back a query that failed), through one atomic state word; rows are
// handed over by its release and acquire, and announced on the run's monitor. A reader never
// waits for a lock.
#include <cassert>
#include <cstdlib>

#include "dump/parallel.h"

static int32_t listed(par_prefetch *a) {
    return load_acquire(a->count);
}

int prefetch_add(par_prefetch *a, const char *sql, bool public_path, int32_t rank) {
    // Only the session's thread adds; readers see an entry once the count covers it.
    const int32_t n = load_relaxed(a->count);
    assert(!load_relaxed(a->closed));  // no entry comes after the close
    if (prefetch_find(a, sql, public_path)) return 0;
    // A full list only costs time, but it means AHEAD_MAX no longer holds the catalog's queries.
    assert(n < AHEAD_MAX);
    if (n == AHEAD_MAX) return 0;
    prefetched *p = &a->at[n];
    p->public_path = public_path;
    p->rank = rank;
    p->monitor = a->monitor;
    if (text_puts(&p->sql, sql) != 0) return -1;
    store_release(a->count, n + 1);
    monitor_wake(a->monitor);
    return 0;
}

prefetched *prefetch_find(par_prefetch *a, const char *sql, bool public_path) {
    for (int32_t i = 0; a && i < listed(a); i++)
        if (a->at[i].public_path == public_path && strcmp(a->at[i].sql.data, sql) == 0)
            return &a->at[i];
    return nullptr;
}

static std::atomic_ref<int32_t> state_of(prefetched *p) {
    return std::atomic_ref<int32_t>(p->state);
}

int prefetch_take(dump_job *s, prefetched *p) {
    int32_t expected = AHEAD_WAITING;
    if (state_of(p).compare_exchange_strong(expected, AHEAD_OWN, std::memory_order_acq_rel))
        return 1;
    int32_t st = AHEAD_TAKEN;
    const bool ended = monitor_wait_until(
        p->monitor, PAR_WAIT_MS,
        [p, &st] { return (st = state_of(p).load(std::memory_order_acquire)) != AHEAD_TAKEN; },
        [s] { return job_cancel_asked(s->progress); });
    if (!ended) {
        worker_fail(s, "cancelled");
        return -1;
    }
    if (st == AHEAD_FAILED) {
        worker_fail(s, p->error);
        return -1;
    }
    return st == AHEAD_DONE ? 0 : 1;
}

int prefetch_next_row(const prefetched *p, size_t *at, pg_value *values, const char **err) {
    if (*at >= p->rows.len) return 0;
    uint32_t len;
    assert(p->rows.len - *at >= sizeof len);
    memcpy(&len, p->rows.data + *at, sizeof len);
    const auto *payload = reinterpret_cast<const uint8_t *>(p->rows.data + *at + sizeof len);
    *at += sizeof len + len;
    assert(*at <= p->rows.len);  // each row was kept whole behind its length
    return decode_data_row(payload, len, &p->meta, values, err) == 0 ? 1 : -1;
}

void prefetch_close(par_prefetch *a) {
    store_release(a->closed, 1);
    monitor_wake(a->monitor);
}

void prefetch_release(prefetched *p) {
    text_release(&p->rows);
    pg_meta_free(&p->meta);
}

void prefetch_free(par_prefetch *a) {
    for (int32_t i = 0; i < a->count; i++) {
        prefetch_release(&a->at[i]);
        text_release(&a->at[i].sql);
    }
    a->count = 0;
}

// Runs one query and keeps its rows: 0, or -1 with the connection's error.
static int read_rows(pg_conn *conn, prefetched *p) {
    conn->error[0] = '\0';
    int q = pg_query(conn, p->sql.data, &p->meta);
    if (q != 1) {
        if (!conn->error[0]) snprintf(conn->error, sizeof conn->error, "bad catalog result");
        return -1;
    }
    pg_value *values =
        static_cast<pg_value *>(calloc(size_t(p->meta.column_count), sizeof *values));
    int got = values ? 0 : -1;
    while (values && (got = pg_read_row(conn, &p->meta, values)) == 1) {
        size_t row_len = 0;
        const uint8_t *row = row_encoded(conn, &row_len);
        const uint32_t len = uint32_t(row_len);
        if (text_append(&p->rows, reinterpret_cast<const char *>(&len), sizeof len) != 0 ||
            text_append(&p->rows, reinterpret_cast<const char *>(row), len) != 0) {
            got = -1;
            snprintf(conn->error, sizeof conn->error, "out of memory");
            break;
        }
    }
    free(values);
    return got == 0 ? 0 : -1;
}

// Runs one query in a savepoint that waits for no lock and is rolled back at its end, with the
// locks and settings it took. A catalog function locks the relation it reads (pg_relation_size,
// pg_get_ruledef, ...): behind an ALTER that waits for the session's locks, while the session
// waits for these rows, that lock would never come. 0 with the rows kept; 1 when the query
// failed (a lock not had at once, say) and the session's connection is to run it; -1 with the
// connection's error when the connection cannot go on.
static int capture(pg_conn *conn, prefetched *p) {
    if (session_command(conn, "SAVEPOINT relsnap_ahead") != 0 ||
        session_command(conn, "SET LOCAL lock_timeout = 1") != 0 ||
        (p->public_path && session_command(conn, "SET LOCAL search_path = public") != 0))
        return -1;
    const int got = read_rows(conn, p);
    if (session_command(conn, "ROLLBACK TO SAVEPOINT relsnap_ahead") != 0 ||
        session_command(conn, "RELEASE SAVEPOINT relsnap_ahead") != 0)
        return -1;
    return got == 0 ? 0 : 1;
}

// Of the first n entries, the first of the highest rank that nobody has begun, now this
// reader's; NULL when there is none. The longest queries begin at once, since one begun late
// would hold up the whole catalog; the others in the order in which the session's connection
// needs them.
static prefetched *take_next(par_prefetch *a, int32_t n) {
    for (;;) {
        prefetched *best = nullptr;
        for (int32_t i = 0; i < n; i++) {
            prefetched *p = &a->at[i];
            if (state_of(p).load(std::memory_order_relaxed) == AHEAD_WAITING &&
                (!best || p->rank > best->rank))
                best = p;
        }
        if (!best) return nullptr;
        int32_t expected = AHEAD_WAITING;
        if (state_of(best).compare_exchange_strong(expected, AHEAD_TAKEN,
                                                   std::memory_order_acq_rel))
            return best;
    }
}

int prefetch_read(par_run *run, pg_conn *conn) {
    par_prefetch *a = &run->ahead;
    for (;;) {
        // Closed first: an entry added before the close is then among the n listed after it.
        // An entry that nobody has begun only comes with a longer list.
        const bool closed = load_acquire(a->closed);
        const int32_t n = listed(a);
        prefetched *p = take_next(a, n);
        if (!p && closed) return 0;
        if (!p) {
            if (par_wait(run, [a, n] { return listed(a) > n || load_acquire(a->closed); }) != 0)
                return -2;
            continue;
        }
        assert(state_of(p).load(std::memory_order_relaxed) == AHEAD_TAKEN);
        const int got = capture(conn, p);
        if (got < 0) {
            snprintf(p->error, sizeof p->error, "%s", conn->error);
            state_of(p).store(AHEAD_FAILED, std::memory_order_release);
            par_wake(run);
            return -1;
        }
        if (got == 1) {
            // Given back: the session's connection, which holds the tables' locks, reads it.
            prefetch_release(p);
            state_of(p).store(AHEAD_OWN, std::memory_order_release);
            par_wake(run);
            continue;
        }
        state_of(p).store(AHEAD_DONE, std::memory_order_release);
        par_wake(run);
    }
}
