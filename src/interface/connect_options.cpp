// The connection options of a configuration document: its time limit, its security settings and
// the application name that every connection of a run shows the server, read into the client's
// options, each text checked here so that a wrong value is refused before any connection is tried.
#include <cstdio>

#include "interface/interface_internal.h"

int config_connect_options(const dump_config *cfg, pg_connect_options *opts, char *err,
                           size_t cap) {
    pg_connect_options_default(opts);
    opts->connect_timeout_s = cfg->connect_timeout;
    if (cfg->sslmode[0] && pg_parse_sslmode(cfg->sslmode, &opts->sslmode) != 0) {
        snprintf(err, cap,
                 "invalid config json: \"sslmode\" must be disable, allow, prefer, require, "
                 "verify-ca or verify-full");
        return -1;
    }
    if (cfg->channel_binding[0] &&
        pg_parse_channel_binding(cfg->channel_binding, &opts->channel_binding) != 0) {
        snprintf(err, cap,
                 "invalid config json: \"channel_binding\" must be disable, prefer or require");
        return -1;
    }
    char why[160];
    if (pg_parse_require_auth(cfg->require_auth, &opts->allowed_auth, why, sizeof why) != 0) {
        snprintf(err, cap, "invalid config json: %s", why);
        return -1;
    }
    opts->sslrootcert = cfg->sslrootcert;
    opts->sslcert = cfg->sslcert;
    opts->sslkey = cfg->sslkey;
    opts->application_name = cfg->application_name;
    return 0;
}
