// Fuzzes the configuration document reader (its dsn included), then escapes every parsed text as
// an answer would: no input may read or write out of bounds, a refusal always says why, and every
// escaped text stays inside its area as valid JSON string content.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "interface/interface_internal.h"
#include "json_check.h"

namespace {

void escape_all(const char *text, size_t cap) {
    char out[1024];
    json_escape(text, out, cap);
    if (strlen(out) >= cap) abort();
    if (!json_valid("\"" + std::string(out) + "\"")) abort();
}

}  // namespace

// A document may ask for the environment: the run sees none of the machine's, and no file of
// its user's home or of the system (the paths lead nowhere).
extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    for (const char *name : {"PGHOST", "PGPORT", "PGUSER", "PGPASSWORD", "PGDATABASE",
                             "PGCONNECT_TIMEOUT", "PGSSLMODE", "PGSSLROOTCERT", "PGSSLCERT",
                             "PGSSLKEY", "PGCHANNELBINDING", "PGREQUIREAUTH", "PGAPPNAME",
                             "PGPASSFILE", "PGSERVICE", "PGSERVICEFILE"})
        unsetenv(name);
    setenv("HOME", "/nonexistent/relsnap-fuzz", 1);
    setenv("PGSYSCONFDIR", "/nonexistent/relsnap-fuzz", 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // The document is a C string: the reader must see exactly the fuzzer's bytes, NUL-terminated.
    char *text = static_cast<char *>(malloc(size + 1));
    if (!text) return 0;
    memcpy(text, data, size);
    text[size] = '\0';
    static dump_config cfg;
    char why[ERR_CAP] = "";
    if (parse_config(text, &cfg, why, sizeof why) == 0) {
        const size_t caps[] = {1, 7, 128, 512, 1024};
        for (size_t cap : caps) {
            escape_all(cfg.host, cap);
            escape_all(cfg.user, cap);
            escape_all(cfg.password, cap);
            escape_all(cfg.database, cap);
            escape_all(cfg.out_path, cap);
        }
        // The list of unknown keys goes into answers as it is: it must be JSON itself.
        if (cfg.unknown_keys[0] && !json_valid(cfg.unknown_keys)) abort();
        if (cfg.table_count < 0 || (cfg.table_count > 0 && !cfg.tables)) abort();
        for (int i = 0; i < cfg.table_count; i++) escape_all(cfg.tables[i], 512);
        if (cfg.rows_per_insert < 1 || cfg.rows_per_insert > 1000) abort();
        if (cfg.port < 1 || cfg.port > 65535) abort();
        if (cfg.connect_timeout < 0 || cfg.lock_timeout < 0) abort();
        config_release(&cfg);
    } else {
        if (strncmp(why, "invalid config json: ", 21) != 0 && strcmp(why, "out of memory") != 0)
            abort();
        if (cfg.tables || cfg.table_count != 0) abort();
    }
    escape_all(text, 1024);
    free(text);
    return 0;
}
