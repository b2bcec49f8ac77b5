// Connection facts of the throwaway test server (started by scripts/pg_server and passed to the
// tests through RELSNAP_TEST_* environment variables), and small helpers for fixtures.
#pragma once

#include <string>
#include <vector>

struct test_server_facts {
    std::string host;
    int port = 0;
    std::string pgbin;      // folder of psql and the server programs
    std::string superuser;  // trusted superuser, for fixtures
    std::string trust_user;
    std::string password_user, password_secret;
    std::string md5_user, md5_secret;
    std::string scram_user, scram_secret;
    std::string pgdir;      // the cluster's folder, also its Unix socket directory
    std::string tls_dir;    // ca.crt, wrong-ca.crt, client.crt/.key, expired.*, other.* (same CA)
    std::string tls_scram_user, tls_scram_secret;  // admitted only over TLS, by SCRAM
    std::string cert_user;                         // admitted only by its client certificate
};

// The facts; aborts the test program with a message when the environment does not carry them.
const test_server_facts &test_server();

// A configuration document for the test server with the given login and extra members
// (extra is inserted verbatim after a comma, e.g. "\"out_path\":\"/tmp/x.sql\"").
std::string test_config(const std::string &user, const std::string &password,
                        const std::string &database, const std::string &extra = "");
// The same for the trusted superuser.
std::string test_config_super(const std::string &database, const std::string &extra = "");

// Runs SQL through psql as the superuser with ON_ERROR_STOP; returns psql's exit status.
int test_psql(const std::string &database, const std::string &sql);
// Runs a SQL file through psql as the superuser with ON_ERROR_STOP.
int test_psql_file(const std::string &database, const std::string &path);
// Runs a query through psql and returns its unaligned, tuples-only output.
std::string test_psql_output(const std::string &database, const std::string &sql);
// The backends still running a query that contains probe, after waiting up to 5 s for them to
// go (a cancelled or ended backend takes a moment to leave pg_stat_activity).
int test_backends_running(const std::string &probe);
// Creates (dropping first) a database owned by the superuser; extra goes after CREATE DATABASE x.
void test_create_database(const std::string &name, const std::string &extra = "");
void test_drop_database(const std::string &name);

// A failed connection as the client names it: the server's address (host given as an address)
// and port, then the reason; of the test server when host and port are left out.
std::string connection_failed(const std::string &host, int port, const std::string &reason);
std::string connection_failed(const std::string &reason);

// A failure answer as the library writes it: the error text, then the server's SQLSTATE, DETAIL
// and HINT members for those given.
std::string failure_json(const std::string &error, const std::string &sqlstate = "",
                         const std::string &detail = "", const std::string &hint = "");

// Escapes a text for a JSON string member.
std::string json_str(const std::string &s);
// Single-quotes a text for SQL (quotes doubled).
std::string sql_lit(const std::string &s);
