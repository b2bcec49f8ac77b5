// Escaping a byte string for a JSON string member within a fixed output area. The output never
// ends inside an escape nor inside a UTF-8 character, so a cut answer is still valid JSON.
#include <cstdint>
#include <cstring>

#include "interface/interface_internal.h"

void json_escape(const char *in, char *out, size_t cap) {
    static const char hex[] = "0123456789abcdef";
    if (cap == 0) return;
    const auto *p = reinterpret_cast<const uint8_t *>(in);
    size_t o = 0;
    for (; *p; p++) {
        // Six bytes is the longest escape: stopping here keeps every escape whole.
        if (o + 6 >= cap) {
            if ((*p & 0xC0) == 0x80) {
                // The cut falls inside a character: drop its lead and continuation bytes too.
                // Escapes are ASCII, so every byte from 0x80 up in out was copied from in.
                size_t k = o;
                while (k > 0 && o - k < 3 && (uint8_t(out[k - 1]) & 0xC0) == 0x80) k--;
                if (k > 0 && uint8_t(out[k - 1]) >= 0xC0) o = k - 1;
            }
            break;
        }
        uint8_t c = *p;
        if (c == '"' || c == '\\') {
            out[o++] = '\\';
            out[o++] = char(c);
        } else if (c == '\n') {
            out[o++] = '\\';
            out[o++] = 'n';
        } else if (c == '\r') {
            out[o++] = '\\';
            out[o++] = 'r';
        } else if (c == '\t') {
            out[o++] = '\\';
            out[o++] = 't';
        } else if (c < 0x20) {
            memcpy(out + o, "\\u00", 4);
            out[o + 4] = hex[c >> 4];
            out[o + 5] = hex[c & 15];
            o += 6;
        } else {
            out[o++] = char(c);
        }
    }
    out[o] = '\0';
}
