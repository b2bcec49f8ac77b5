// Fuzzes the configuration document walk, then escapes every parsed text as an answer would:
// no input may read or write out of bounds, and every escaped text stays inside its area.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "interface/interface_internal.h"

namespace {

void escape_all(const char *text, size_t cap) {
    char out[1024];
    json_escape(text, out, cap);
    if (strlen(out) >= cap) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // The document is a C string: the walk must see exactly the fuzzer's bytes, NUL-terminated.
    char *text = static_cast<char *>(malloc(size + 1));
    if (!text) return 0;
    memcpy(text, data, size);
    text[size] = '\0';
    static dump_config cfg;
    if (parse_config(text, &cfg) == 0) {
        const size_t caps[] = {1, 7, 128, 512, 1024};
        for (size_t cap : caps) {
            escape_all(cfg.host, cap);
            escape_all(cfg.user, cap);
            escape_all(cfg.password, cap);
            escape_all(cfg.database, cap);
            escape_all(cfg.out_path, cap);
        }
        if (cfg.table_count < 0 || (cfg.table_count > 0 && !cfg.tables)) abort();
        for (int i = 0; i < cfg.table_count; i++) escape_all(cfg.tables[i], 512);
        if (cfg.rows_per_insert < 1 || cfg.rows_per_insert > 1000) abort();
        config_release(&cfg);
    }
    escape_all(text, 1024);
    free(text);
    return 0;
}
