// The host's command line (getopt_long), its resolution (connection string > flag > environment
// variable > default, as in the PostgreSQL tools) and the configuration document and connection
// keywords built from the result. Every value that the library would take silently but wrongly
// (a port text it reads as 0, a rows-per-insert it clamps) is refused here as a usage error,
// before anything is sent; texts go to the library whole, which refuses one that does not fit
// its field with its own text. The document holds only keys that the library reads.
#include <getopt.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <initializer_list>

#include "cli.h"

namespace cli {

namespace {

// Long-only options get codes above every character.
enum {
    o_json = 256, o_help, o_clean, o_rows_per_insert, o_lock_wait_timeout, o_no_sync,
    o_create, o_no_single_transaction, o_no_bulk_settings, o_disable_triggers,
    o_exclude_table_data, o_exit_on_error, o_continue_on_error
};

const option k_long_options[] = {
    {"host", required_argument, nullptr, 'h'},
    {"port", required_argument, nullptr, 'p'},
    {"username", required_argument, nullptr, 'U'},
    {"dbname", required_argument, nullptr, 'd'},
    {"password", no_argument, nullptr, 'W'},
    {"no-password", no_argument, nullptr, 'w'},
    {"json", no_argument, nullptr, o_json},
    {"help", no_argument, nullptr, o_help},
    {"version", no_argument, nullptr, 'V'},
    {"file", required_argument, nullptr, 'f'},
    {"table", required_argument, nullptr, 't'},
    {"clean", no_argument, nullptr, o_clean},
    {"schema-only", no_argument, nullptr, 's'},
    {"data-only", no_argument, nullptr, 'a'},
    {"rows-per-insert", required_argument, nullptr, o_rows_per_insert},
    {"lock-wait-timeout", required_argument, nullptr, o_lock_wait_timeout},
    {"no-sync", no_argument, nullptr, o_no_sync},
    {"compress", required_argument, nullptr, 'Z'},
    {"jobs", required_argument, nullptr, 'j'},
    {"schema", required_argument, nullptr, 'n'},
    {"exclude-table", required_argument, nullptr, 'T'},
    {"exclude-schema", required_argument, nullptr, 'N'},
    {"exclude-table-data", required_argument, nullptr, o_exclude_table_data},
    {"create", no_argument, nullptr, o_create},
    {"no-single-transaction", no_argument, nullptr, o_no_single_transaction},
    {"single-transaction", no_argument, nullptr, '1'},
    {"exit-on-error", no_argument, nullptr, o_exit_on_error},
    {"continue-on-error", no_argument, nullptr, o_continue_on_error},
    {"no-bulk-settings", no_argument, nullptr, o_no_bulk_settings},
    {"disable-triggers", no_argument, nullptr, o_disable_triggers},
    {"no-owner", no_argument, nullptr, 'O'},
    {"no-privileges", no_argument, nullptr, 'x'},
    {nullptr, 0, nullptr, 0},
};

// '-' first: each word that is not an option comes back in its place (code 1), whatever
// POSIXLY_CORRECT says, so that the command may stand anywhere; ':' next: a missing value comes
// back as ':' rather than a message of getopt's own. -? (help) is not listed: getopt reports it
// as an unknown option '?', which parse_args takes as help.
const char k_short_options[] = "-:h:p:U:d:WwVf:t:saZ:n:j:OxT:N:1";

bool dump_only(int code) {
    switch (code) {
    case 't': case 's': case 'a': case 'Z': case 'j': case 'x': case 'T':
    case o_clean: case o_rows_per_insert: case o_lock_wait_timeout: case o_no_sync:
    case o_disable_triggers: case o_exclude_table_data:
        return true;
    default:
        return false;
    }
}

// The schemas that a dump would dump, which the table listing lists too.
bool dump_or_tables(int code) { return code == 'n' || code == 'N'; }

bool restore_only(int code) {
    return code == o_create || code == o_no_single_transaction || code == '1' ||
           code == o_exit_on_error || code == o_continue_on_error || code == o_no_bulk_settings;
}

// The option's name as a user would write it: --long for a long-only option or when written
// long, else -c.
std::string name_of(int code, bool written_long) {
    for (const option *o = k_long_options; o->name; ++o)
        if (o->val == code && (written_long || code >= 256)) return std::string("--") + o->name;
    return std::string("-") + char(code);
}

void apply(options &o, int code, const std::string &value) {
    switch (code) {
    case 'h': o.host = value; break;
    case 'p': o.port = value; break;
    case 'U': o.user = value; break;
    case 'd': o.dbname = value; break;
    case 'W':
        o.prompt = true;
        o.never_prompt = false;
        break;
    case 'w':
        o.prompt = false;
        o.never_prompt = true;
        break;
    case o_json: o.json = true; break;
    case o_help: o.help = true; break;
    case 'V': o.version = true; break;
    case 'f': o.file = value; break;
    case 't': o.tables.push_back(value); break;
    case o_clean: o.clean = true; break;
    case 's': o.schema_only = true; break;
    case 'a': o.data_only = true; break;
    case o_rows_per_insert: o.rows_per_insert = value; break;
    case o_lock_wait_timeout: o.lock_wait_timeout = value; break;
    case o_no_sync: o.no_sync = true; break;
    case 'Z': o.compress = value; break;
    case 'j': o.jobs = value; break;
    case 'n': o.schemas.push_back(value); break;
    case 'T': o.exclude_tables.push_back(value); break;
    case 'N': o.exclude_schemas.push_back(value); break;
    case o_exclude_table_data: o.exclude_table_data.push_back(value); break;
    case o_create: o.create = true; break;
    case o_no_single_transaction: o.no_single_transaction = true; break;
    // The default, as PostgreSQL's tools spell it; the later of the two flags wins.
    case '1': o.no_single_transaction = false; break;
    // A restore stops at its first error either way: a habit taken as it is.
    case o_exit_on_error: o.continue_on_error = false; break;
    case o_continue_on_error: o.continue_on_error = true; break;
    case o_no_bulk_settings: o.no_bulk_settings = true; break;
    case o_disable_triggers: o.disable_triggers = true; break;
    case 'O': o.no_owner = true; break;
    case 'x': o.no_privileges = true; break;
    }
}

command command_of(const std::string &word) {
    if (word == "test") return command::test;
    if (word == "databases") return command::databases;
    if (word == "tables") return command::tables;
    if (word == "dump") return command::dump;
    if (word == "restore") return command::restore;
    throw usage_error("unknown command \"" + word + "\"");
}

// Digits only, no sign or space, within lo..hi.
std::optional<int> bounded_number(const std::string &text, int lo, int hi) {
    if (text.empty()) return std::nullopt;
    long long v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + (c - '0');
        if (v > hi) return std::nullopt;
    }
    if (v < lo) return std::nullopt;
    return int(v);
}

// METHOD[:LEVEL] as the library takes it (none; gzip, levels 1 to 9; zstd, 1 to 19), or a bare
// level as PostgreSQL's dump reads one (0 for none, 1 to 9 for gzip), else with no -Z the method
// that the file name's ending names.
std::string compression_of(const std::optional<std::string> &flag, const std::string &path) {
    if (!flag) return path.ends_with(".gz") ? "gzip" : path.ends_with(".zst") ? "zstd" : "";
    const std::string &t = *flag;
    if (t.size() == 1 && bounded_number(t, 0, 9)) return t == "0" ? "none" : "gzip:" + t;
    const size_t colon = t.find(':');
    const std::string method = t.substr(0, colon);
    const int max = method == "gzip" ? 9 : method == "zstd" ? 19 : 0;
    const std::string level = colon == std::string::npos ? "" : t.substr(colon + 1);
    const bool ok = colon == std::string::npos
                        ? max > 0 || method == "none"
                        : max > 0 && level.size() <= 2 && bounded_number(level, 1, max);
    if (!ok)
        throw usage_error("invalid compression \"" + t +
                          "\": none, gzip[:1-9], zstd[:1-19] or a level 0-9 is needed");
    return t;
}

}  // namespace

options parse_args(const std::vector<std::string> &args) {
    // getopt_long permutes and keeps its place in globals: it gets a copy, and a fresh start.
    std::vector<std::string> words = args;
    std::vector<char *> argv = {const_cast<char *>("relsnap")};
    for (auto &w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    const int argc = int(argv.size() - 1);
    optind = 0;
    opterr = 0;

    options o;
    int first_dump_option = 0, first_restore_option = 0, first_schema_option = 0;
    bool file_given = false, no_owner_given = false;
    std::vector<std::string> positional;
    for (;;) {
        optopt = 0;
        int code = getopt_long(argc, argv.data(), k_short_options, k_long_options, nullptr);
        if (code == -1) break;
        // The word just read, to tell --name from -c in messages.
        const std::string word = optind > 0 && optind <= argc ? argv[size_t(optind - 1)] : "";
        const bool written_long = word.rfind("--", 0) == 0;
        if (code == 1) {
            positional.push_back(optarg);
            continue;
        }
        if (code == ':')
            throw usage_error("option \"" + name_of(optopt, written_long) + "\" requires a value");
        if (code == '?') {
            if (optopt == '?') {
                o.help = true;
            } else if (optopt == 0) {
                throw usage_error("unrecognized option \"" + word.substr(0, word.find('=')) + "\"");
            } else if (written_long) {
                throw usage_error("option \"" + name_of(optopt, true) + "\" takes no value");
            } else {
                throw usage_error(std::string("invalid option \"-") + char(optopt) + "\"");
            }
            continue;
        }
        if (dump_only(code) && first_dump_option == 0) first_dump_option = code;
        if (restore_only(code) && first_restore_option == 0) first_restore_option = code;
        if (dump_or_tables(code) && first_schema_option == 0) first_schema_option = code;
        if (code == 'f') file_given = true;
        if (code == 'O') no_owner_given = true;
        apply(o, code, optarg ? optarg : "");
    }
    for (int i = optind; i < argc; ++i) positional.push_back(argv[size_t(i)]);  // after "--"

    if (!positional.empty()) o.cmd = command_of(positional[0]);
    if (positional.size() > 1)
        throw usage_error("too many arguments (first is \"" + positional[1] + "\")");
    if (o.help || o.version) return o;
    if (o.cmd == command::none) throw usage_error("no command given");
    if (o.cmd != command::dump && first_dump_option != 0)
        throw usage_error("option \"" + name_of(first_dump_option, true) +
                          "\" applies to the dump command only");
    if (o.cmd != command::dump && o.cmd != command::tables && first_schema_option != 0)
        throw usage_error("option \"" + name_of(first_schema_option, true) +
                          "\" applies to the dump and tables commands only");
    if (o.cmd != command::restore && first_restore_option != 0)
        throw usage_error("option \"" + name_of(first_restore_option, true) +
                          "\" applies to the restore command only");
    if (o.cmd != command::dump && o.cmd != command::restore && file_given)
        throw usage_error("option \"" + name_of('f', true) +
                          "\" applies to the dump and restore commands only");
    if (o.cmd != command::dump && o.cmd != command::restore && no_owner_given)
        throw usage_error("option \"" + name_of('O', true) +
                          "\" applies to the dump and restore commands only");
    return o;
}

environment process_environment() {
    environment e;
    e.getenv = [](const char *name) -> const char * { return std::getenv(name); };
    e.os_user = []() -> std::string {
        // The effective user, as the PostgreSQL tools take it.
        if (const passwd *pw = getpwuid(geteuid())) return pw->pw_name;
        const char *u = std::getenv("USER");
        return u ? u : "";
    };
    e.passwd_home = []() -> std::string {
        const passwd *pw = getpwuid(geteuid());
        return pw && pw->pw_dir ? pw->pw_dir : "";
    };
    e.is_dir = [](const std::string &path) {
        struct stat st;
        return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    };
    e.is_file = [](const std::string &path) {
        struct stat st;
        return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    };
    return e;
}

namespace {

// A setting's value and where it came from, for messages.
struct given {
    std::string value;
    std::string from;
};

bool one_of(const std::string &v, std::initializer_list<const char *> allowed) {
    for (const char *a : allowed)
        if (v == a) return true;
    return false;
}

}  // namespace

namespace {

void resolve_restore(const options &opt, settings &s) {
    if (!opt.file || opt.file->empty()) throw usage_error("a script file is required (-f FILE)");
    s.in_path = *opt.file;
    s.continue_on_error = opt.continue_on_error;
    s.single_transaction = !opt.no_single_transaction && !opt.continue_on_error;
    s.create_database = opt.create;
    s.bulk_settings = !opt.no_bulk_settings;
    s.skip_owners = opt.no_owner;
}

}  // namespace

settings resolve(const options &opt, const environment &env) {
    conn_params string_params;
    std::optional<std::string> dbname_flag = opt.dbname;
    if (dbname_flag && is_connection_string(*dbname_flag)) {
        string_params = parse_connection_string(*dbname_flag);
        dbname_flag.reset();
    }
    // The last value of a keyword in the connection string; an empty one counts as not given,
    // as an empty environment variable does.
    auto in_string = [&string_params](const char *keyword) {
        return conninfo::value_of(string_params, keyword);
    };
    auto in_env = [&env](const char *var) -> std::optional<std::string> {
        const char *v = env.getenv(var);
        if (v && *v) return std::string(v);
        return std::nullopt;
    };
    // A service (in the string, else PGSERVICE) stands between the flags and the variables.
    conn_params service_params;
    std::optional<std::string> service = in_string("service");
    if (!service) service = in_env("PGSERVICE");
    if (service) {
        std::string err;
        auto files = conninfo::service_files(env.getenv("PGSERVICEFILE"), home_dir(env),
                                             env.getenv("PGSYSCONFDIR"));
        if (!conninfo::service_lookup(*service, files, service_params, err)) throw usage_error(err);
    }
    auto in_service = [&service_params](const char *keyword) {
        return conninfo::value_of(service_params, keyword);
    };
    auto pick = [&](const char *keyword, const std::optional<std::string> &flag, const char *var,
                    const std::string &def) -> std::string {
        if (auto v = in_string(keyword)) return *v;
        if (flag) return *flag;
        if (auto v = in_service(keyword)) return *v;
        if (auto v = in_env(var)) return *v;
        return def;
    };
    // The settings that have no flag.
    auto unflagged = [&](const char *keyword, const char *var) -> std::optional<given> {
        if (auto v = in_string(keyword)) return given{*v, keyword};
        if (auto v = in_service(keyword)) return given{*v, keyword};
        if (auto v = in_env(var)) return given{*v, var};
        return std::nullopt;
    };

    settings s;
    s.host = pick("host", opt.host, "PGHOST", env.is_dir(k_socket_dir) ? k_socket_dir : "localhost");
    if (s.host.empty()) throw usage_error("empty host name");
    std::string port = pick("port", opt.port, "PGPORT", "5432");
    auto p = bounded_number(port, 1, 65535);
    if (!p) throw usage_error("invalid port \"" + port + "\": a number from 1 to 65535 is needed");
    s.port = *p;
    s.user = pick("user", opt.user, "PGUSER", env.os_user());
    if (s.user.empty()) throw usage_error("no user name: give -U USER");
    s.password = in_string("password");
    if (!s.password) s.password = in_service("password");
    // The dump, the restore and the table list need a database; like the PostgreSQL tools they
    // default to one named after the user. The connection test and the database list let the library connect
    // to its default (postgres) unless one is given.
    bool needs_db =
        opt.cmd == command::dump || opt.cmd == command::tables || opt.cmd == command::restore;
    s.database = pick("dbname", dbname_flag, "PGDATABASE", needs_db ? s.user : "");
    if (needs_db && s.database.empty()) throw usage_error("empty database name");
    // The library refuses a bad value too, but as a failed call in its document's terms.
    if (auto t = unflagged("connect_timeout", "PGCONNECT_TIMEOUT")) {
        s.connect_timeout = bounded_number(t->value, 0, INT_MAX);
        if (!s.connect_timeout)
            throw usage_error("invalid " + t->from + " \"" + t->value +
                              "\": a number of seconds (0 for no limit) is needed");
    }
    if (auto m = unflagged("sslmode", "PGSSLMODE")) {
        if (!one_of(m->value, {"disable", "allow", "prefer", "require", "verify-ca", "verify-full"}))
            throw usage_error("invalid " + m->from + " \"" + m->value +
                              "\": disable, allow, prefer, require, verify-ca or verify-full "
                              "is needed");
        s.sslmode = m->value;
    }
    if (auto c = unflagged("channel_binding", "PGCHANNELBINDING")) {
        if (!one_of(c->value, {"disable", "prefer", "require"}))
            throw usage_error("invalid " + c->from + " \"" + c->value +
                              "\": disable, prefer or require is needed");
        s.channel_binding = c->value;
    }
    // The library reads the method list itself and names what is wrong with it.
    if (auto r = unflagged("require_auth", "PGREQUIREAUTH")) s.require_auth = r->value;
    if (auto f = unflagged("sslrootcert", "PGSSLROOTCERT")) s.sslrootcert = f->value;
    if (auto f = unflagged("sslcert", "PGSSLCERT")) s.sslcert = f->value;
    if (auto f = unflagged("sslkey", "PGSSLKEY")) s.sslkey = f->value;
    if (auto a = unflagged("application_name", "PGAPPNAME")) s.application_name = a->value;

    // The client files that libpq looks for when none are named; a connection that never uses
    // TLS needs none.
    const std::string home = home_dir(env);
    const std::string files = (home.empty() ? std::string("~") : home) + "/.postgresql/";
    if (!home.empty() && s.sslmode != "disable") {
        const std::string root = files + "root.crt", crt = files + "postgresql.crt",
                          key = files + "postgresql.key";
        if (s.sslrootcert.empty() && env.is_file(root)) s.sslrootcert = root;
        if (s.sslcert.empty() && env.is_file(crt) && (!s.sslkey.empty() || env.is_file(key)))
            s.sslcert = crt;
        if (s.sslkey.empty() && !s.sslcert.empty() && env.is_file(key)) s.sslkey = key;
    }
    if ((s.sslmode == "verify-ca" || s.sslmode == "verify-full") && s.sslrootcert.empty())
        throw usage_error("sslmode " + s.sslmode +
                          " needs a root certificate: give sslrootcert (a file, or system) or "
                          "PGSSLROOTCERT, or put the file at " + files + "root.crt");

    if (opt.cmd == command::dump) {
        // As PostgreSQL's dump: no -f, or -f -, writes the script to standard output.
        if (opt.file && opt.file->empty()) throw usage_error("an empty output file name (-f)");
        if (opt.file && *opt.file != "-") s.out_path = *opt.file;
        if (opt.schema_only && opt.data_only)
            throw usage_error("options --schema-only and --data-only cannot be used together");
        // The script disables triggers only around the rows of a rows-only dump.
        if (opt.disable_triggers && !opt.data_only)
            throw usage_error(
                "option \"--disable-triggers\" applies to a rows-only dump (-a) only");
        s.disable_triggers = opt.disable_triggers;
        s.include_schema = !opt.data_only;
        s.include_data = !opt.schema_only;
        s.include_drop = opt.clean;
        // As PostgreSQL's dump: owners and privileges unless left out.
        s.owners = !opt.no_owner;
        s.privileges = !opt.no_privileges;
        if (opt.rows_per_insert) {
            auto r = bounded_number(*opt.rows_per_insert, 1, 1000);
            if (!r)
                throw usage_error("invalid rows per insert \"" + *opt.rows_per_insert +
                                  "\": a number from 1 to 1000 is needed");
            s.rows_per_insert = *r;
        }
        if (opt.lock_wait_timeout) {
            s.lock_timeout = bounded_number(*opt.lock_wait_timeout, 0, INT_MAX);
            if (!s.lock_timeout)
                throw usage_error("invalid lock wait timeout \"" + *opt.lock_wait_timeout +
                                  "\": a number of milliseconds (0 to wait) is needed");
        }
        if (opt.jobs) {
            s.jobs = bounded_number(*opt.jobs, 1, 32);
            if (!s.jobs)
                throw usage_error("invalid jobs \"" + *opt.jobs +
                                  "\": a number from 1 to 32 is needed");
        }
        s.sync = !opt.no_sync;
        for (const auto &t : opt.tables)
            if (t.empty()) throw usage_error("empty table name");
        // The document takes a table name without " . * ? as it is; a pattern folds its
        // letters, which such a name needs too to mean what it means to PostgreSQL's tools.
        for (std::string t : opt.tables) {
            if (t.find_first_of("\".*?") == std::string::npos)
                for (char &c : t) c = c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
            s.tables.push_back(t);
        }
        for (const auto *patterns : {&opt.exclude_tables, &opt.exclude_table_data})
            for (const auto &n : *patterns)
                if (n.empty()) throw usage_error("empty table pattern");
        s.exclude_tables = opt.exclude_tables;
        s.exclude_table_data = opt.exclude_table_data;
        s.compression = compression_of(opt.compress, s.out_path);
    }
    if (opt.cmd == command::dump || opt.cmd == command::tables) {
        for (const auto *patterns : {&opt.schemas, &opt.exclude_schemas})
            for (const auto &n : *patterns)
                if (n.empty()) throw usage_error("empty schema pattern");
        s.schemas = opt.schemas;
        s.exclude_schemas = opt.exclude_schemas;
    }
    if (opt.cmd == command::restore) resolve_restore(opt, s);
    return s;
}

std::string home_dir(const environment &env) {
    if (const char *h = env.getenv("HOME"); h && *h) return h;
    return env.passwd_home();
}

std::string pgpass_path(const environment &env) {
    if (const char *f = env.getenv("PGPASSFILE"); f && *f) return f;
    std::string home = home_dir(env);
    return home.empty() ? "" : home + "/.pgpass";
}

// As libpq matches it: a socket directory is the local host.
std::string pgpass_host(const settings &s) { return s.host[0] == '/' ? "localhost" : s.host; }

namespace {

// The security settings under their common names in the document and the keywords.
std::vector<std::pair<const char *, const std::string *>> security_settings(const settings &s) {
    return {{"sslmode", &s.sslmode},         {"sslrootcert", &s.sslrootcert},
            {"sslcert", &s.sslcert},         {"sslkey", &s.sslkey},
            {"channel_binding", &s.channel_binding}, {"require_auth", &s.require_auth}};
}

}  // namespace

std::string config_document(const settings &s, const std::string &password, bool for_dump) {
    // Built by appending only: GCC 12 misreports "literal" + temporary string at -O3.
    std::string d = "{";
    auto member = [&d](const char *key, const std::string &value_text) {
        if (d.size() > 1) d += ',';
        d += '"';
        d += key;
        d += "\":";
        d += value_text;
    };
    member("host", config_string(s.host));
    member("port", std::to_string(s.port));
    member("user", config_string(s.user));
    if (!password.empty()) member("password", config_string(password));
    if (!s.database.empty()) member("database", config_string(s.database));
    if (s.connect_timeout) member("connect_timeout", std::to_string(*s.connect_timeout));
    // The listings too wait for a lock no longer than the dump that they go with.
    if (s.lock_timeout) member("lock_timeout", std::to_string(*s.lock_timeout));
    if (!s.application_name.empty())
        member("application_name", config_string(s.application_name));
    for (const auto &[key, value] : security_settings(s))
        if (!value->empty()) member(key, config_string(*value));
    if (for_dump) {
        // The library writes standard output through the descriptor itself: a regular file
        // there is written in place, never replaced by name.
        if (s.out_path.empty())
            member("out_fd", "1");
        else
            member("out_path", config_string(s.out_path));
        member("include_schema", s.include_schema ? "true" : "false");
        member("include_data", s.include_data ? "true" : "false");
        member("include_drop", s.include_drop ? "true" : "false");
        member("rows_per_insert", std::to_string(s.rows_per_insert));
        if (!s.sync) member("sync", "false");
        if (!s.compression.empty()) member("compression", config_string(s.compression));
        if (s.jobs) member("jobs", std::to_string(*s.jobs));
        if (s.disable_triggers) member("disable_triggers", "true");
        member("owners", s.owners ? "true" : "false");
        member("privileges", s.privileges ? "true" : "false");
    }
    // The schemas go to the table listing too, which lists what the dump would dump.
    const std::pair<const char *, const std::vector<std::string> *> lists[] = {
        {"tables", &s.tables},
        {"schemas", &s.schemas},
        {"exclude_tables", &s.exclude_tables},
        {"exclude_schemas", &s.exclude_schemas},
        {"exclude_table_data", &s.exclude_table_data}};
    for (const auto &[key, names] : lists) {
        if (names->empty() || (!for_dump && (names == &s.tables || names == &s.exclude_tables ||
                                             names == &s.exclude_table_data)))
            continue;
        std::string list = "[";
        for (size_t i = 0; i < names->size(); ++i) {
            if (i) list += ',';
            list += config_string((*names)[i]);
        }
        list += ']';
        member(key, list);
    }
    d += '}';
    return d;
}

std::string restore_document(const settings &s, const std::string &password) {
    std::string d = config_document(s, password, false);
    d.pop_back();  // its closing brace
    d += ",\"in_path\":";
    d += config_string(s.in_path);
    d += ",\"single_transaction\":";
    d += s.single_transaction ? "true" : "false";
    d += ",\"create_database\":";
    d += s.create_database ? "true" : "false";
    if (!s.bulk_settings) d += ",\"bulk_settings\":false";
    if (s.skip_owners) d += ",\"skip_owners\":true";
    if (s.continue_on_error) d += ",\"continue_on_error\":true";
    d += '}';
    return d;
}

conn_params connect_params(const settings &s, const std::string &password) {
    conn_params p = {{"host", s.host}, {"port", std::to_string(s.port)}, {"user", s.user}};
    if (!password.empty()) p.emplace_back("password", password);
    p.emplace_back("dbname", s.database.empty() ? "postgres" : s.database);
    if (s.connect_timeout) p.emplace_back("connect_timeout", std::to_string(*s.connect_timeout));
    // The connection test names itself as the library's runs do when nothing else is asked for.
    p.emplace_back("application_name", s.application_name.empty() ? "relsnap" : s.application_name);
    for (const auto &[key, value] : security_settings(s))
        if (!value->empty()) p.emplace_back(key, *value);
    return p;
}

}  // namespace cli
