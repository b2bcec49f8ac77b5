// A document's connection from the sources beside its keys: the connection string in "dsn",
// then, with "use_environment", what PostgreSQL's client reads from the environment. Each source
// fills only the keys that the ones before it left out, so the document's own keys always win.
#include <openssl/crypto.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "interface/conninfo.h"
#include "interface/interface_internal.h"

namespace {

// The connection keywords under the document's names for them, and the variables of
// PostgreSQL's client that stand for them.
struct keyword_key {
    const char *keyword;
    const char *key;
    const char *variable;
};
const keyword_key k_keyword_keys[] = {
    {"host", "host", "PGHOST"},
    {"port", "port", "PGPORT"},
    {"user", "user", "PGUSER"},
    {"password", "password", "PGPASSWORD"},
    {"dbname", "database", "PGDATABASE"},
    {"connect_timeout", "connect_timeout", "PGCONNECT_TIMEOUT"},
    {"sslmode", "sslmode", "PGSSLMODE"},
    {"sslrootcert", "sslrootcert", "PGSSLROOTCERT"},
    {"sslcert", "sslcert", "PGSSLCERT"},
    {"sslkey", "sslkey", "PGSSLKEY"},
    {"channel_binding", "channel_binding", "PGCHANNELBINDING"},
    {"require_auth", "require_auth", "PGREQUIREAUTH"},
    {"application_name", "application_name", "PGAPPNAME"},
};

// Wipes the values of parsed pairs, which may hold a password, before they are freed.
void wipe(conninfo::params &p) {
    for (auto &[k, v] : p) OPENSSL_cleanse(v.data(), v.size());
    p.clear();
}

int fill_from(dump_config *cfg, const conninfo::params &p, const char *source, char *why,
              size_t why_cap) {
    for (const keyword_key &e : k_keyword_keys)
        if (auto v = conninfo::value_of(p, e.keyword)) {
            int rc = config_fill(cfg, e.key, *v, source, why, why_cap);
            OPENSSL_cleanse(v->data(), v->size());
            if (rc != 0) return -1;
        }
    return 0;
}

// The dsn's settings, and the service that it names into *service.
int apply_dsn(dump_config *cfg, std::string *service, char *why, size_t why_cap) {
    if (!cfg->dsn[0]) return 0;
    conninfo::params p;
    std::string err;
    int rc = -1;
    if (!conninfo::parse(cfg->dsn, p, err)) {
        if (why && why_cap > 0)
            snprintf(why, why_cap, "invalid config json: \"dsn\": %s", err.c_str());
    } else {
        rc = fill_from(cfg, p, "\"dsn\"", why, why_cap);
        if (auto v = conninfo::value_of(p, "service")) *service = *v;
    }
    wipe(p);
    return rc;
}

// An environment variable's value; an empty one counts as not set, as the client takes it.
const char *variable(const char *name) {
    const char *v = getenv(name);
    return v && *v ? v : nullptr;
}

int apply_variables(dump_config *cfg, char *why, size_t why_cap) {
    for (const keyword_key &e : k_keyword_keys)
        if (const char *v = variable(e.variable))
            if (config_fill(cfg, e.key, v, e.variable, why, why_cap) != 0) return -1;
    return 0;
}

// The passwd entry of the process's effective user, read with the reentrant call: hosts may
// read documents on several threads at once.
struct own_entry {
    passwd pw;
    char buf[4096];
    const passwd *found = nullptr;
    own_entry() {
        passwd *out = nullptr;
        if (getpwuid_r(geteuid(), &pw, buf, sizeof buf, &out) == 0) found = out;
    }
};

// HOME, else the home directory of the passwd entry; empty when neither is known.
std::string home_dir() {
    if (const char *h = variable("HOME")) return h;
    own_entry e;
    return e.found && e.found->pw_dir ? e.found->pw_dir : "";
}

// The user the client logs in as when none is named: the effective user of the process.
void default_user(dump_config *cfg) {
    if (cfg->user[0]) return;
    own_entry e;
    if (e.found) config_fill(cfg, "user", e.found->pw_name, "the system's user name", nullptr, 0);
}

// The service's settings from the first service file that has it.
int apply_service(dump_config *cfg, const std::string &service, char *why, size_t why_cap) {
    conninfo::params p;
    std::string err;
    int rc = -1;
    if (!conninfo::service_lookup(service,
                                  conninfo::service_files(variable("PGSERVICEFILE"), home_dir(),
                                                          variable("PGSYSCONFDIR")),
                                  p, err)) {
        if (why && why_cap > 0) snprintf(why, why_cap, "invalid config json: %s", err.c_str());
    } else {
        rc = fill_from(cfg, p, ("service \"" + service + "\"").c_str(), why, why_cap);
    }
    wipe(p);
    return rc;
}

// The password file's line for the connection, when the document, the dsn and PGPASSWORD left
// the password out. A file that group or others may read is passed over, as the client does.
void apply_password_file(dump_config *cfg) {
    if (cfg->password[0]) return;
    std::string path;
    if (const char *f = variable("PGPASSFILE"))
        path = f;
    else if (std::string home = home_dir(); !home.empty())
        path = home + "/.pgpass";
    // A socket directory is the local host to the file; no database means the server's own.
    conninfo::pgpass_key key{cfg->host[0] == '/' ? "localhost" : cfg->host,
                             std::to_string(cfg->port),
                             cfg->database[0] ? cfg->database : "postgres", cfg->user};
    if (auto found = conninfo::pgpass_lookup(path, key, nullptr)) {
        config_fill(cfg, "password", *found, "the password file", nullptr, 0);
        OPENSSL_cleanse(found->data(), found->size());
    }
}

}  // namespace

int config_resolve_connection(dump_config *cfg, char *why, size_t why_cap) {
    std::string service;
    int rc = apply_dsn(cfg, &service, why, why_cap);
    OPENSSL_cleanse(cfg->dsn, sizeof cfg->dsn);
    if (rc == 0 && !service.empty() && !cfg->use_environment) {
        // Where the service file lies is the environment's to say.
        snprintf(why, why_cap, "invalid config json: \"dsn\" names a service, which is read "
                               "only with \"use_environment\": true");
        rc = -1;
    }
    if (rc == 0 && cfg->use_environment) {
        if (service.empty())
            if (const char *v = variable("PGSERVICE")) service = v;
        if (!service.empty()) rc = apply_service(cfg, service, why, why_cap);
    }
    if (rc == 0 && cfg->use_environment) {
        rc = apply_variables(cfg, why, why_cap);
        if (rc == 0) {
            default_user(cfg);
            apply_password_file(cfg);
        }
    }
    return rc;
}
