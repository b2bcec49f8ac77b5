// Helpers of the restore tests: scripts written to scratch files, restores run through the job
// calls, commands (pg_dump, gzip, zstd) run through the shell, and the facts of a database that
// a test compares before and after. Header-only.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "dump_run.h"
#include "test_server.h"

// Runs a restore of the file into database (extra: more members of the document).
inline dump_outcome run_restore(const std::string &database, const std::string &path,
                                const std::string &extra = "") {
    std::string members = "\"in_path\":" + json_str(path);
    return run_dump(test_config_super(database, extra.empty() ? members : members + "," + extra));
}

// A shell command's exit status.
inline int shell(const std::string &command) {
    int status = std::system(command.c_str());
    return status == -1 ? -1 : WEXITSTATUS(status);
}

// The server's programs with the test server's connection options.
inline std::string pg_program(const std::string &name, const std::string &database) {
    const test_server_facts &t = test_server();
    return t.pgbin + "/" + name + " -h " + t.host + " -p " + std::to_string(t.port) + " -U " +
           t.superuser + " -d " + database;
}

// What a restore may have changed: every relation outside the system schemas, and the database's
// own existence.
inline std::string user_relations(const std::string &database) {
    return test_psql_output(
        database, "SELECT string_agg(c.relname || ':' || c.relkind::text, ',' ORDER BY c.relname) "
                  "FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace "
                  "WHERE n.nspname NOT IN ('pg_catalog', 'information_schema', 'pg_toast')");
}

inline bool database_exists(const std::string &database) {
    return test_psql_output("postgres", "SELECT count(*) FROM pg_database WHERE datname = " +
                                            sql_lit(database)) == "1\n";
}

// Backends connected to the database, the caller's psql not counted.
inline int backends_of(const std::string &database) {
    return atoi(test_psql_output("postgres",
                                 "SELECT count(*) FROM pg_stat_activity WHERE datname = " +
                                     sql_lit(database) + " AND pid <> pg_backend_pid()")
                    .c_str());
}

// Rows in a COPY block and in many-row INSERT statements, enough for a run of a good second.
inline std::string long_script() {
    std::string s = "CREATE TABLE big (id int PRIMARY KEY, t text);\nCOPY big (id, t) FROM stdin;\n";
    int id = 0;
    for (; id < 150000; id++) s += std::to_string(id) + "\trow number " + std::to_string(id) + "\n";
    s += "\\.\n";
    for (int stmt = 0; stmt < 2500; stmt++) {
        s += "INSERT INTO big VALUES\n";
        for (int r = 0; r < 60; r++, id++)
            s += "(" + std::to_string(id) + ",'it''s row " + std::to_string(id) + "')" +
                 (r < 59 ? ",\n" : ";\n");
    }
    return s + "CREATE TABLE last ();\n";
}
