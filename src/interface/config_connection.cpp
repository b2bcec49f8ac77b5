// A document's connection from the sources beside its keys: the connection string in "dsn",
// then, with "use_environment", what PostgreSQL's client reads from the environment. Each source
// fills only the keys that the ones before it left out, so the document's own keys always win.
#include <openssl/crypto.h>

#include <cstring>

#include "interface/conninfo.h"
#include "interface/interface_internal.h"

namespace {

// The connection keywords under the document's names for them.
struct keyword_key {
    const char *keyword;
    const char *key;
};
const keyword_key k_keyword_keys[] = {
    {"host", "host"},
    {"port", "port"},
    {"user", "user"},
    {"password", "password"},
    {"dbname", "database"},
    {"connect_timeout", "connect_timeout"},
    {"sslmode", "sslmode"},
    {"sslrootcert", "sslrootcert"},
    {"sslcert", "sslcert"},
    {"sslkey", "sslkey"},
    {"channel_binding", "channel_binding"},
    {"require_auth", "require_auth"},
    {"application_name", "application_name"},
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

int apply_dsn(dump_config *cfg, char *why, size_t why_cap) {
    if (!cfg->dsn[0]) return 0;
    conninfo::params p;
    std::string err;
    int rc = -1;
    if (!conninfo::parse(cfg->dsn, p, err)) {
        if (why && why_cap > 0) snprintf(why, why_cap, "invalid \"dsn\": %s", err.c_str());
    } else {
        rc = fill_from(cfg, p, "\"dsn\"", why, why_cap);
    }
    wipe(p);
    return rc;
}

}  // namespace

int config_resolve_connection(dump_config *cfg, char *why, size_t why_cap) {
    int rc = apply_dsn(cfg, why, why_cap);
    OPENSSL_cleanse(cfg->dsn, sizeof cfg->dsn);
    return rc;
}
