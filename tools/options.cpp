// The host's command line, its resolution against the environment (flag > environment variable >
// default) and the configuration document built from the result. Every value that the library
// would take silently but wrongly (a port text it reads as 0, a rows-per-insert it clamps, a
// name it cuts) is refused here as a usage error, before anything is sent.
#include <pwd.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "cli.h"

namespace cli {

namespace {

struct option_def {
    char short_name;  // 0 when there is none
    const char *long_name;
    bool takes_value;
    int id;
};

enum {
    o_host, o_port, o_user, o_dbname, o_prompt, o_no_prompt, o_json, o_help, o_version,
    o_file, o_table, o_clean, o_schema_only, o_data_only, o_rows_per_insert,
    o_lock_wait_timeout, o_no_sync, o_schema
};

const option_def k_options[] = {
    {'h', "host", true, o_host},
    {'p', "port", true, o_port},
    {'U', "username", true, o_user},
    {'d', "dbname", true, o_dbname},
    {'W', "password", false, o_prompt},
    {'w', "no-password", false, o_no_prompt},
    {0, "json", false, o_json},
    {'?', "help", false, o_help},
    {'V', "version", false, o_version},
    {'f', "file", true, o_file},
    {'t', "table", true, o_table},
    {0, "clean", false, o_clean},
    {'s', "schema-only", false, o_schema_only},
    {'a', "data-only", false, o_data_only},
    {0, "rows-per-insert", true, o_rows_per_insert},
    {0, "lock-wait-timeout", true, o_lock_wait_timeout},
    {0, "no-sync", false, o_no_sync},
    {'n', "schema", true, o_schema},
};

bool dump_only(int id) { return id >= o_file; }

void apply(options &o, int id, const std::string &value, std::vector<int> &seen_dump_options) {
    if (dump_only(id)) seen_dump_options.push_back(id);
    switch (id) {
    case o_host: o.host = value; break;
    case o_port: o.port = value; break;
    case o_user: o.user = value; break;
    case o_dbname: o.dbname = value; break;
    case o_prompt: o.prompt = true; break;
    case o_no_prompt: o.prompt = false; break;
    case o_json: o.json = true; break;
    case o_help: o.help = true; break;
    case o_version: o.version = true; break;
    case o_file: o.file = value; break;
    case o_table: o.tables.push_back(value); break;
    case o_clean: o.clean = true; break;
    case o_schema_only: o.schema_only = true; break;
    case o_data_only: o.data_only = true; break;
    case o_rows_per_insert: o.rows_per_insert = value; break;
    case o_lock_wait_timeout: o.lock_wait_timeout = value; break;
    case o_no_sync: o.no_sync = true; break;
    case o_schema: o.schemas.push_back(value); break;
    }
}

const char *long_name_of(int id) {
    for (const auto &s : k_options)
        if (s.id == id) return s.long_name;
    return "?";
}

command command_of(const std::string &word) {
    if (word == "test") return command::test;
    if (word == "databases") return command::databases;
    if (word == "tables") return command::tables;
    if (word == "dump") return command::dump;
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

}  // namespace

// The library keeps each text in a field of fixed size and cuts the raw (escaped) bytes of the
// document to it; a cut password or name would silently mean another one.
void check_length(const std::string &what, const std::string &value, size_t field_capacity) {
    size_t raw = config_string(value).size() - 2;
    if (raw > field_capacity - 1)
        throw usage_error(std::string(what) + " is too long (at most " +
                          std::to_string(field_capacity - 1) +
                          " bytes, a quote, backslash, tab or line break counting two)");
}

options parse_args(const std::vector<std::string> &args) {
    options o;
    std::vector<int> dump_opts;
    std::vector<std::string> positional;
    bool only_positional = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string &a = args[i];
        if (only_positional || a.size() < 2 || a[0] != '-') {
            positional.push_back(a);
            continue;
        }
        if (a == "--") {
            only_positional = true;
            continue;
        }
        if (a[1] == '-') {
            std::string name = a.substr(2), value;
            bool has_value = false;
            if (size_t eq = name.find('='); eq != std::string::npos) {
                value = name.substr(eq + 1);
                name.resize(eq);
                has_value = true;
            }
            const option_def *def = nullptr;
            for (const auto &s : k_options)
                if (name == s.long_name) def = &s;
            if (!def) throw usage_error("unrecognized option \"--" + name + "\"");
            if (def->takes_value && !has_value) {
                if (i + 1 >= args.size())
                    throw usage_error("option \"--" + name + "\" requires a value");
                value = args[++i];
            } else if (!def->takes_value && has_value) {
                throw usage_error("option \"--" + name + "\" takes no value");
            }
            apply(o, def->id, value, dump_opts);
            continue;
        }
        for (size_t k = 1; k < a.size(); ++k) {
            const option_def *def = nullptr;
            for (const auto &s : k_options)
                if (s.short_name && s.short_name == a[k]) def = &s;
            if (!def) throw usage_error(std::string("invalid option \"-") + a[k] + "\"");
            std::string value;
            if (def->takes_value) {
                if (k + 1 < a.size()) {
                    value = a.substr(k + 1);
                } else if (i + 1 < args.size()) {
                    value = args[++i];
                } else {
                    throw usage_error(std::string("option \"-") + a[k] + "\" requires a value");
                }
                apply(o, def->id, value, dump_opts);
                break;
            }
            apply(o, def->id, value, dump_opts);
        }
    }
    if (!positional.empty()) o.cmd = command_of(positional[0]);
    if (positional.size() > 1)
        throw usage_error("too many arguments (first is \"" + positional[1] + "\")");
    if (o.help || o.version) return o;
    if (o.cmd == command::none) throw usage_error("no command given");
    if (o.cmd != command::dump && !dump_opts.empty())
        throw usage_error(std::string("option \"--") + long_name_of(dump_opts[0]) +
                          "\" applies to the dump command only");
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
    return e;
}

settings resolve(const options &opt, const environment &env) {
    auto pick = [&](const std::optional<std::string> &flag, const char *var,
                    const std::string &def) -> std::string {
        if (flag) return *flag;
        const char *v = env.getenv(var);
        if (v && *v) return v;
        return def;
    };
    settings s;
    s.host = pick(opt.host, "PGHOST", "127.0.0.1");
    if (s.host.empty()) throw usage_error("empty host name");
    if (s.host[0] == '/')
        throw usage_error("host \"" + s.host +
                          "\" is a socket directory; relsnap connects over TCP only (give -h HOST)");
    std::string port = pick(opt.port, "PGPORT", "5432");
    auto p = bounded_number(port, 1, 65535);
    if (!p) throw usage_error("invalid port \"" + port + "\": a number from 1 to 65535 is needed");
    s.port = *p;
    s.user = pick(opt.user, "PGUSER", env.os_user());
    if (s.user.empty()) throw usage_error("no user name: give -U USER");
    // The dump and the table list need a database; like the PostgreSQL tools they default to one
    // named after the user. The connection test and the database list let the library connect
    // to its default (postgres) unless one is given.
    bool needs_db = opt.cmd == command::dump || opt.cmd == command::tables;
    s.database = pick(opt.dbname, "PGDATABASE", needs_db ? s.user : "");
    if (needs_db && s.database.empty()) throw usage_error("empty database name");
    check_length("host name", s.host, 256);
    check_length("user name", s.user, 128);
    check_length("database name", s.database, 128);
    // The library refuses a bad value too, but as a failed call in its document's terms.
    if (const char *t = env.getenv("PGCONNECT_TIMEOUT"); t && *t) {
        s.connect_timeout = bounded_number(t, 0, INT_MAX);
        if (!s.connect_timeout)
            throw usage_error(std::string("invalid PGCONNECT_TIMEOUT \"") + t +
                              "\": a number of seconds (0 for no limit) is needed");
    }

    if (opt.cmd == command::dump) {
        if (!opt.file || opt.file->empty()) throw usage_error("an output file is required (-f FILE)");
        s.out_path = *opt.file;
        check_length("output file name", s.out_path, 1024);
        if (opt.schema_only && opt.data_only)
            throw usage_error("options --schema-only and --data-only cannot be used together");
        s.include_schema = !opt.data_only;
        s.include_data = !opt.schema_only;
        s.include_drop = opt.clean;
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
        s.sync = !opt.no_sync;
        for (const auto &t : opt.tables) {
            if (t.empty()) throw usage_error("empty table name");
            check_length("table name \"" + t + "\"", t, 128);
        }
        s.tables = opt.tables;
        for (const auto &n : opt.schemas) {
            if (n.empty()) throw usage_error("empty schema pattern");
            check_length("schema pattern \"" + n + "\"", n, 128);
        }
        s.schemas = opt.schemas;
    }
    return s;
}

std::string pgpass_path(const environment &env) {
    if (const char *f = env.getenv("PGPASSFILE"); f && *f) return f;
    std::string home;
    if (const char *h = env.getenv("HOME"); h && *h) {
        home = h;
    } else if (const passwd *pw = getpwuid(geteuid())) {
        home = pw->pw_dir;
    }
    return home.empty() ? "" : home + "/.pgpass";
}

std::string config_document(const settings &s, const std::string &password, bool for_dump) {
    // Built by appending only: GCC 12 misreports "literal" + temporary string at -O3.
    std::string d = "{";
    auto member = [&d](const char *key, const std::string &json_value) {
        if (d.size() > 1) d += ',';
        d += '"';
        d += key;
        d += "\":";
        d += json_value;
    };
    member("host", config_string(s.host));
    member("port", std::to_string(s.port));
    member("user", config_string(s.user));
    if (!password.empty()) member("password", config_string(password));
    if (!s.database.empty()) member("database", config_string(s.database));
    if (s.connect_timeout) member("connect_timeout", std::to_string(*s.connect_timeout));
    if (for_dump) {
        member("out_path", config_string(s.out_path));
        member("include_schema", s.include_schema ? "true" : "false");
        member("include_data", s.include_data ? "true" : "false");
        member("include_drop", s.include_drop ? "true" : "false");
        member("rows_per_insert", std::to_string(s.rows_per_insert));
        if (s.lock_timeout) member("lock_timeout", std::to_string(*s.lock_timeout));
        if (!s.sync) member("sync", "false");
        for (const auto *names : {&s.tables, &s.schemas}) {
            if (names->empty()) continue;
            std::string list = "[";
            for (size_t i = 0; i < names->size(); ++i) {
                if (i) list += ',';
                list += config_string((*names)[i]);
            }
            list += ']';
            member(names == &s.tables ? "tables" : "schemas", list);
        }
    }
    d += '}';
    return d;
}

}  // namespace cli
