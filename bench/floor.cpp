// relsnap_floor: the least work a dump of a database's public tables can do through this library's
// client. Each table is read with "SELECT * FROM table" through pg_query and pg_read_row to the
// last row; values are only looked at (their lengths summed), never rendered or written.
//
//   relsnap_floor -h HOST -p PORT -U USER -d DB [-W PASSWORD] [TABLE...]
//
// Without table names it reads every ordinary table of the public schema, in name order, the
// same set a dump of the whole database covers. Prints one summary line on stdout.
#include "pg_client.h"

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

void usage() {
    std::fprintf(stderr, "usage: relsnap_floor -h HOST -p PORT -U USER -d DB [-W PASSWORD] [TABLE...]\n");
}

std::string quote_ident(const std::string &name) {
    std::string out = "\"";
    for (char c : name) {
        out += c;
        if (c == '"') out += '"';
    }
    out += '"';
    return out;
}

bool list_tables(pg_conn *conn, std::vector<std::string> *tables) {
    pg_meta meta{};
    const char *sql =
        "SELECT c.relname FROM pg_catalog.pg_class c "
        "JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace "
        "WHERE n.nspname = 'public' AND c.relkind = 'r' ORDER BY c.relname";
    if (pg_query(conn, sql, &meta) != 1) {
        std::fprintf(stderr, "relsnap_floor: table list: %s\n", conn->error);
        pg_meta_free(&meta);
        return false;
    }
    pg_value value{};
    int rc;
    while ((rc = pg_read_row(conn, &meta, &value)) == 1) {
        if (value.data) tables->emplace_back(value.data, static_cast<size_t>(value.len));
    }
    pg_meta_free(&meta);
    if (rc < 0) {
        std::fprintf(stderr, "relsnap_floor: table list: %s\n", conn->error);
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    const char *host = "127.0.0.1";
    const char *user = nullptr;
    const char *db = nullptr;
    const char *password = nullptr;
    long port = 5432;
    std::vector<std::string> tables;

    for (int i = 1; i < argc; ++i) {
        const char *a = argv[i];
        auto next = [&]() -> const char * {
            if (i + 1 >= argc) {
                usage();
                std::exit(2);
            }
            return argv[++i];
        };
        if (std::strcmp(a, "-h") == 0) {
            host = next();
        } else if (std::strcmp(a, "-p") == 0) {
            port = std::strtol(next(), nullptr, 10);
        } else if (std::strcmp(a, "-U") == 0) {
            user = next();
        } else if (std::strcmp(a, "-d") == 0) {
            db = next();
        } else if (std::strcmp(a, "-W") == 0) {
            password = next();
        } else if (a[0] == '-') {
            usage();
            return 2;
        } else {
            tables.emplace_back(a);
        }
    }
    if (!user || !db || port <= 0 || port > 65535) {
        usage();
        return 2;
    }

    pg_conn conn{};
    conn.socket_fd = -1;
    // PGSSLMODE as libpq reads it, so that the floor runs over the same wire as the dumps.
    std::string port_text = std::to_string(port);
    const char *sslmode = getenv("PGSSLMODE");
    const char *keys[] = {"host", "port", "user", "password", "dbname", "sslmode", nullptr};
    const char *settings[] = {host, port_text.c_str(), user, password, db,
                            sslmode && *sslmode ? sslmode : "prefer", nullptr};
    if (pg_connect_params(&conn, keys, settings) != 0) {
        std::fprintf(stderr, "relsnap_floor: connect: %s\n", conn.error);
        return 1;
    }
    if (tables.empty() && !list_tables(&conn, &tables)) {
        pg_close(&conn);
        return 1;
    }

    const auto t0 = std::chrono::steady_clock::now();
    uint64_t rows = 0;
    uint64_t value_bytes = 0;
    uint64_t nulls = 0;
    std::vector<pg_value> values;
    for (const std::string &table : tables) {
        const std::string sql = "SELECT * FROM " + quote_ident(table);
        pg_meta meta{};
        const int q = pg_query(&conn, sql.c_str(), &meta);
        if (q != 1) {
            std::fprintf(stderr, "relsnap_floor: %s: %s\n", table.c_str(),
                         q < 0 ? conn.error : "no result");
            pg_meta_free(&meta);
            pg_close(&conn);
            return 1;
        }
        values.assign(static_cast<size_t>(meta.column_count), pg_value{});
        int rc;
        while ((rc = pg_read_row(&conn, &meta, values.data())) == 1) {
            ++rows;
            for (const pg_value &v : values) {
                value_bytes += v.len;
                nulls += v.data == nullptr;
            }
        }
        pg_meta_free(&meta);
        if (rc < 0) {
            std::fprintf(stderr, "relsnap_floor: %s: %s\n", table.c_str(), conn.error);
            pg_close(&conn);
            return 1;
        }
    }
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    pg_close(&conn);
    std::printf("tables %zu rows %" PRIu64 " value_bytes %" PRIu64 " nulls %" PRIu64 " seconds %.3f\n",
                tables.size(), rows, value_bytes, nulls, secs);
    return 0;
}
