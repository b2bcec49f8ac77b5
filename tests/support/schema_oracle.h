// The oracle of the whole-schema round trips: two databases are the same when PostgreSQL's own
// dump prints their schemas alike (schema only, no owners, no privileges) and every table, every
// materialized view and every sequence of the covered schemas holds the same rows or position.
// Only the lines that differ between any two dumps (random restrict keys, tool banners) are cut.
#pragma once

#include <string>
#include <vector>

struct oracle_result {
    std::vector<std::string> faults;  // the schema diff (one entry) and one line per relation
    int relations = 0;                // tables, materialized views and sequences compared
};

// Restores a script into a database with psql and ON_ERROR_STOP; "" when it ran through, else
// psql's complaint followed by the script line it names.
std::string oracle_restore(const std::string &database, const std::string &script);

// What the schema dump holds besides the schema itself: owners and privileges.
struct oracle_access {
    bool owners = false, privileges = false;
};

// The schema text of PostgreSQL's own dump of a database, limited to the named schemas (exact
// names) when any are given; false with the tool's complaint in *text when it fails.
bool oracle_schema_text(const std::string &database, const std::vector<std::string> &schemas,
                        std::string *text, oracle_access access = {});

// A line per table (count and md5 of its rows in a fixed order, FROM ONLY), materialized view
// (the same, or "not populated") and sequence (last value and whether it was called) of the
// named schemas, or of every schema but the system ones; sorted by name. Extension members are
// left out. false with psql's complaint in *err when it fails.
bool oracle_digests(const std::string &database, const std::vector<std::string> &schemas,
                    std::vector<std::string> *out, std::string *err);

// Everything by which the restored database differs from the source, over the named schemas
// (every one when none are named).
oracle_result oracle_compare(const std::string &source, const std::string &restored,
                             const std::vector<std::string> &schemas = {},
                             oracle_access access = {});
