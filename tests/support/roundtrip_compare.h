// Compares the public tables of two databases for the dump round-trip tests: the table list,
// each column's name, exact type, NOT NULL and default, the primary keys, every row as COPY text,
// and the next value of every sequence. Both sides are read under one fixed session setup, so
// the texts are exact and do not depend on either database's own defaults.
#pragma once

#include <string>
#include <vector>

struct db_comparison {
    std::vector<std::string> faults;  // one readable line per difference (or read failure)
    long long source_rows = 0;        // rows in the source's public tables
    int source_tables = 0;            // ordinary tables in the source's public schema
};

// Reads both databases and lists every difference. It calls nextval on every public sequence
// of both databases, so each of them moves on by one.
db_comparison compare_public_tables(const std::string &source_db, const std::string &restored_db);
