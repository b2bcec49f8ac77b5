// relsnap, the command-line host of vintrel-relsnap.so: main(), the help and the dispatch to the
// commands of commands.cpp, which reach the library only through the C interface it loads with
// dlopen. A password is never shown or passed on except inside the configuration document given
// to the library; every text from the server or the library is printed through terminal_text.
#include <malloc.h>
#include <unistd.h>

#include <cstdio>

#include "program.h"
#include "relsnap_version.h"

using namespace cli;

namespace {

const char k_synopsis[] =
    "Usage:\n"
    "  relsnap test      [CONNECTION-OPTION]...\n"
    "  relsnap databases [CONNECTION-OPTION]...\n"
    "  relsnap tables    [CONNECTION-OPTION]...\n"
    "  relsnap dump [-f FILE] [DUMP-OPTION]... [CONNECTION-OPTION]...\n"
    "  relsnap restore -f FILE [RESTORE-OPTION]... [CONNECTION-OPTION]...\n"
    "  relsnap --version | --help | COMMAND --help\n";

const char k_connection_help[] =
    "Connection options:\n"
    "  -h, --host=HOST          server host name, address or socket directory\n"
    "                           (PGHOST, else /var/run/postgresql if it exists,\n"
    "                           else localhost)\n"
    "  -p, --port=PORT          server port (PGPORT, else 5432)\n"
    "  -U, --username=USER      user name (PGUSER, else the operating system user)\n"
    "  -d, --dbname=DBNAME      database (PGDATABASE; else for tables, dump and\n"
    "                           restore the user name, for test and databases\n"
    "                           postgres), or a connection string, whose values\n"
    "                           override -h, -p, -U:\n"
    "                           postgresql://USER:PASSWORD@HOST:PORT/DB?KEY=VALUE&...\n"
    "                           or \"KEY=VALUE ...\" (KEY='a b' quoted, \\ escapes)\n"
    "  -W, --password           prompt for the password on the terminal\n"
    "  -w, --no-password        never prompt, not even when the server asks\n"
    "      --json               print the library's answer documents, one per line\n"
    "Connection string keys: host port user password dbname connect_timeout\n"
    "sslmode sslrootcert sslcert sslkey channel_binding require_auth service\n"
    "application_name. Those not given come from PGCONNECT_TIMEOUT (seconds, 0 for\n"
    "no limit; default 30), PGSSLMODE (disable, allow, prefer (default), require,\n"
    "verify-ca, verify-full), PGSSLROOTCERT, PGSSLCERT, PGSSLKEY, PGCHANNELBINDING,\n"
    "PGREQUIREAUTH and PGAPPNAME (what the server shows for the connections; default\n"
    "relsnap); the files ~/.postgresql/root.crt, postgresql.crt and postgresql.key\n"
    "serve when they exist and none are named.\n"
    "A service (service=NAME, else PGSERVICE) fills what the flags leave, from\n"
    "PGSERVICEFILE, else ~/.pg_service.conf, then PGSYSCONFDIR/pg_service.conf.\n"
    "The password comes from the connection string, else the -W prompt, else\n"
    "PGPASSWORD, else the password file (PGPASSFILE, else ~/.pgpass; lines\n"
    "host:port:database:user:password, mode 0600), else, when the server asks for\n"
    "one and standard input is a terminal, a prompt (as with -W).\n"
    "Names and messages from the server show control bytes as \\xHH and \\ as \\\\.\n";

const char k_dump_help[] =
    "Dump options:\n"
    "  -f, --file=FILE          write the SQL script to FILE; without it, or with -f -,\n"
    "                           to standard output\n"
    "  -n, --schema=PATTERN     dump the schemas that match (repeatable; * and ? match any\n"
    "                           characters and one); default: public\n"
    "  -N, --exclude-schema=PATTERN\n"
    "                           leave out the schemas that match (repeatable)\n"
    "  -t, --table=PATTERN      dump the tables that match, alone (repeatable, dumped in\n"
    "                           the order given; SCHEMA.TABLE, unqualified: of public);\n"
    "                           default: every table of the schemas\n"
    "  -T, --exclude-table=PATTERN\n"
    "                           leave out the tables that match (repeatable)\n"
    "      --exclude-table-data=PATTERN\n"
    "                           dump the tables that match without their rows\n"
    "      --clean              begin the script by dropping (IF EXISTS, no CASCADE) each\n"
    "                           object it creates, schemas and extensions kept; a restore\n"
    "                           fails when something outside the dump depends on one\n"
    "  -s, --schema-only        definitions only, no rows\n"
    "  -a, --data-only          rows only\n"
    "      --disable-triggers   with -a: the script disables each table's triggers\n"
    "                           while it restores the table's rows\n"
    "  -O, --no-owner           leave out the owner of each object (ALTER ... OWNER TO)\n"
    "  -x, --no-privileges      leave out privileges (GRANT, REVOKE, ALTER DEFAULT\n"
    "                           PRIVILEGES)\n"
    "      --rows-per-insert=N  rows per INSERT statement, 1 to 1000 (default 100)\n"
    "  -j, --jobs=N             read the rows on N connections at once, 1 to 32\n"
    "                           (default 1); one more connection holds the locks and\n"
    "                           writes the script, the same as with one job\n"
    "      --lock-wait-timeout=MS\n"
    "                           fail when a table's lock is not granted within MS\n"
    "                           milliseconds (default 0: wait for it)\n"
    "      --no-sync            do not wait for the script to reach the disk\n"
    "  -Z, --compress=METHOD[:LEVEL]\n"
    "                           compress the script: none, gzip (levels 1 to 9, default 6)\n"
    "                           or zstd (1 to 19, default 1); a bare level 1 to 9 means\n"
    "                           gzip at that level, 0 none; without -Z a FILE ending in\n"
    "                           .gz or .zst picks gzip or zstd\n"
    "The script replaces FILE only when the dump succeeds; a pipe or device is written\n"
    "directly. Ctrl-C stops a running dump and leaves FILE as it was.\n";

const char k_restore_help[] =
    "Restore options:\n"
    "  -f, --file=FILE          the SQL script to apply (required): plain, gzip or zstd\n"
    "      --create             create the database first (it must not exist yet)\n"
    "  -1, --single-transaction apply the script as one transaction (the default)\n"
    "      --no-single-transaction\n"
    "                           apply the statements one by one; a failure stops there\n"
    "                           and what came before it stays\n"
    "      --exit-on-error      stop at the first error (the default)\n"
    "      --continue-on-error  apply the statements one by one, show every error with\n"
    "                           its line and go on; exit 1 when there was any\n"
    "  -O, --no-owner           skip the script's statements that set owners (ALTER ...\n"
    "                           OWNER TO, SET SESSION AUTHORIZATION): the restoring user\n"
    "                           owns everything\n"
    "      --no-bulk-settings   keep the server's own maintenance_work_mem and\n"
    "                           max_parallel_maintenance_workers for the index builds\n"
    "By default the whole script is one transaction: a failure or Ctrl-C leaves the\n"
    "database as it was (and with --create, removes it again).\n";

void print_help(command c) {
    switch (c) {
    case command::none:
        printf("relsnap tests PostgreSQL connections, lists databases and tables, dumps the\n"
               "schemas of a database (public unless -n names others) into a plain SQL script,\n"
               "and restores such scripts.\n\n%s\n"
               "Commands:\n"
               "  test        connect and show the server's version (and TLS in use)\n"
               "  databases   list the databases that are not templates\n"
               "  tables      list the tables of public (or -n's) with estimated rows and size\n"
               "  dump        write a database's schemas, with their rows, into a SQL script\n"
               "  restore     apply a SQL script to a database\n\n%s\n%s\n%s",
               k_synopsis, k_connection_help, k_dump_help, k_restore_help);
        break;
    case command::test:
        printf("relsnap test: connect to the server and show its version, and the TLS\n"
               "protocol and cipher when the connection uses TLS.\n\n"
               "Usage:\n  relsnap test [CONNECTION-OPTION]...\n\n%s", k_connection_help);
        break;
    case command::databases:
        printf("relsnap databases: list the server's databases that are not templates.\n\n"
               "Usage:\n  relsnap databases [CONNECTION-OPTION]...\n\n%s", k_connection_help);
        break;
    case command::tables:
        printf("relsnap tables: list the tables of a database's public schema with the server's\n"
               "row estimate and total size of each.\n\n"
               "Usage:\n  relsnap tables [-n PATTERN]... [-N PATTERN]... [CONNECTION-OPTION]...\n\n"
               "  -n, --schema=PATTERN     list the tables of the schemas that match instead,\n"
               "                           those that relsnap dump -n would dump\n"
               "  -N, --exclude-schema=PATTERN\n"
               "                           leave out the schemas that match\n\n%s",
               k_connection_help);
        break;
    case command::dump:
        printf("relsnap dump: write the schemas of a database (public unless -n names others),\n"
               "their tables with every row and the objects around them (types, functions, keys,\n"
               "indexes, views, triggers, ...), into a plain SQL script that relsnap restore (or\n"
               "psql) applies.\n\n"
               "Usage:\n  relsnap dump [-f FILE] [DUMP-OPTION]... [CONNECTION-OPTION]...\n\n%s\n%s",
               k_dump_help, k_connection_help);
        break;
    case command::restore:
        printf("relsnap restore: apply a SQL script (relsnap's own, PostgreSQL's plain dumps, or\n"
               "any script without psql commands) to a database.\n\n"
               "Usage:\n"
               "  relsnap restore -f FILE [RESTORE-OPTION]... [CONNECTION-OPTION]...\n\n%s\n%s",
               k_restore_help, k_connection_help);
        break;
    }
}

}  // namespace

namespace cli {

int usage_failure(const std::string &message) {
    fprintf(stderr, "relsnap: error: %s\n%sTry \"relsnap --help\" for more information.\n",
            terminal_text(message).c_str(), k_synopsis);
    return exit_usage;
}

int failure(const std::string &message) {
    fprintf(stderr, "relsnap: error: %s\n", terminal_text(message).c_str());
    return exit_failed;
}

namespace {
// Whether the server asks for a password that nobody gave: one connection without one finds out,
// as the library then fails it before answering (no failed login in the server's log).
bool server_wants_password(const library &lib, const settings &s) {
    std::string doc = config_document(s, "", false);
    json v;
    std::string error;
    const bool read = read_answer(lib.test_connection(doc.c_str()), v, &error);
    wipe(doc);
    const std::string text = read ? str_of(v, "error") : "";
    const std::string asked = "fe_sendauth: no password supplied";
    return text.size() >= asked.size() &&
           text.compare(text.size() - asked.size(), asked.size(), asked) == 0;
}
}  // namespace

}  // namespace cli

namespace {

int run(const std::vector<std::string> &args) {
    options opt;
    try {
        opt = parse_args(args);
    } catch (const usage_error &e) {
        return usage_failure(e.what());
    }
    if (opt.help) {
        print_help(opt.cmd);
        return exit_ok;
    }
    library lib{};
    std::string load_error;
    if (opt.version) {
        printf("relsnap %s\n", RELSNAP_VERSION);
        if (!load_library(lib, &load_error)) return failure(load_error);
        printf("library: %s (%s)\n", lib.version(), lib.path.c_str());
        return exit_ok;
    }

    const environment env = process_environment();
    settings s;
    try {
        s = resolve(opt, env);
    } catch (const usage_error &e) {
        return usage_failure(e.what());
    }

    // A password in the connection string wins, as in libpq, and makes a prompt needless.
    std::string password;
    if (s.password) {
        password = *s.password;
        wipe(*s.password);
    } else if (opt.prompt) {
        std::string error;
        if (!prompt_password(s.user, password, &error)) return failure(error);
    } else if (const char *p = env.getenv("PGPASSWORD"); p && *p) {
        password = p;
    } else {
        std::string warning;
        pgpass_key key{pgpass_host(s), std::to_string(s.port),
                       s.database.empty() ? "postgres" : s.database, s.user};
        if (auto found = pgpass_lookup(pgpass_path(env), key, &warning)) password = *found;
        if (!warning.empty())
            fprintf(stderr, "relsnap: warning: %s\n", terminal_text(warning).c_str());
    }
    int rc = exit_failed;
    std::string prompt_error;
    if (!load_library(lib, &load_error)) {
        rc = failure(load_error);
    } else if (password.empty() && !s.password && !opt.never_prompt && isatty(STDIN_FILENO) &&
               server_wants_password(lib, s) && !prompt_password(s.user, password, &prompt_error)) {
        rc = failure(prompt_error);
    } else if (opt.cmd == command::dump) {
        rc = run_dump(lib, s, password, opt.json);
    } else if (opt.cmd == command::restore) {
        rc = run_restore(lib, s, password, opt.json);
    } else if (opt.cmd == command::test) {
        rc = run_test(lib, s, password, opt.json);
    } else {
        std::string doc = config_document(s, password, false);
        if (opt.cmd == command::databases) rc = run_databases(lib, doc, opt.json);
        else rc = run_tables(lib, doc, opt.json);
        wipe(doc);
    }
    wipe(password);
    return rc;
}

}  // namespace

int main(int argc, char **argv) {
    // Blocks of 128 KiB and more come from the system and go back to it when freed. glibc would
    // otherwise raise that bound to the largest block freed so far, after which a large
    // catalog's arrays grow by copying on the heap and what they leave stays resident.
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    std::vector<std::string> args(argv + 1, argv + argc);
    try {
        return run(args);
    } catch (const std::exception &e) {
        return failure(e.what());
    }
}
