// Fuzzes the script lexer. The first byte picks the session's standard_conforming_strings, whether
// SET LOCAL lasts, and a seed for the piece sizes; the rest is the script. It is lexed whole and
// again in pieces, each call seeing a fresh copy of only the bytes from the lexer's hold on (so
// a read of a dropped byte is caught), and both ways must give the same events. Checked on every
// input: events lie within the bytes held and after each other, rows are contiguous, statement
// lines never go back, and nothing hangs.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "restore/restore_internal.h"

namespace {

void require(bool ok, const char *what) {
    if (!ok) {
        fprintf(stderr, "fuzz_lexer: %s\n", what);
        abort();
    }
}

struct flat_event {
    int type, kind, block;
    uint64_t start, end;
    int64_t line;
    std::string name;
    bool operator==(const flat_event &o) const {
        return type == o.type && kind == o.kind && block == o.block && start == o.start &&
               end == o.end && line == o.line && name == o.name;
    }
};

// Events with consecutive row events joined into one.
std::vector<flat_event> lex(const uint8_t *script, size_t size, uint8_t options, bool whole) {
    sql_lexer lx;
    lex_init(&lx, options & 1, (options >> 1) & 1);
    std::vector<flat_event> out;
    uint32_t seed = options >> 2;
    size_t fed = 0;
    uint64_t last_statement_end = 0;
    int64_t last_line = 1;
    bool finishing = false;
    for (size_t calls = 0;; calls++) {
        require(calls < 8 * size + 64, "no progress");
        uint64_t hold = lex_hold(&lx);
        require(hold <= lx.pos && lx.pos <= fed, "hold or position out of order");
        lex_event ev;
        int type;
        if (finishing) {
            type = lex_finish(&lx, &ev);
        } else {
            std::vector<uint8_t> window(script + hold, script + fed);
            type = lex_next(&lx, window.data(), hold, window.size(), &ev);
        }
        if (type == LEX_MORE) {
            if (fed == size) {
                finishing = true;
            } else {
                seed = seed * 1103515245u + 12345u;
                size_t step = whole ? size : 1 + (seed >> 16) % 13;
                fed = fed + step < size ? fed + step : size;
            }
            continue;
        }
        if (type == LEX_END) break;
        if (type == LEX_ERROR) {
            require(ev.error != nullptr && ev.line >= 1, "error without text or line");
            out.push_back({type, 0, 0, 0, 0, ev.line, ev.error});
            break;
        }
        require(ev.start >= hold && ev.start <= ev.end && ev.end <= fed, "event outside the bytes held");
        // A psql command inside a statement lies within it; statements never overlap.
        if (type != LEX_META) require(ev.start >= last_statement_end, "events overlap");
        if (type == LEX_STATEMENT) {
            last_statement_end = ev.end;
            require(ev.line >= last_line, "statement lines go back");
            last_line = ev.line;
            require(ev.kind >= LEX_PLAIN && ev.kind <= LEX_CALL, "unknown kind");
            // Only a transaction statement opens or ends a block.
            require(ev.block == LEX_BLOCK_NONE || ev.kind == LEX_TRANSACTION, "block of no kind");
            require(strnlen(ev.name, sizeof ev.name) < sizeof ev.name, "name not terminated");
        }
        if (type == LEX_COPY_DATA && !out.empty() && out.back().type == LEX_COPY_DATA) {
            require(out.back().end == ev.start, "rows not contiguous");
            out.back().end = ev.end;
            continue;
        }
        out.push_back({type, ev.kind, ev.block, ev.start, ev.end, ev.line, ev.name});
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    uint8_t options = data[0];
    std::vector<flat_event> whole = lex(data + 1, size - 1, options, true);
    std::vector<flat_event> pieces = lex(data + 1, size - 1, options, false);
    require(whole == pieces, "pieces give other events than the whole script");
    return 0;
}
