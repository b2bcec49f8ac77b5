// psql as the superuser with both of its output streams captured, for tests that must show the
// server's complaint when a script fails or read query output exactly (COPY ... TO STDOUT).
#pragma once

#include <string>
#include <vector>

struct psql_outcome {
    int status = -1;  // psql's exit status; -1 when it could not be run or was killed
    std::string out;
    std::string err;
};

// Runs psql -X -q -v ON_ERROR_STOP=1 against the test server on the given database with the
// extra arguments (-c, -f, ...), feeding nothing on stdin.
psql_outcome test_psql_capture(const std::string &database, const std::vector<std::string> &args);
// Runs a program (argv[0] is its path) the same way, for the server's other tools and diff.
psql_outcome program_capture(std::vector<std::string> argv);
