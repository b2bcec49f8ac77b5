// Escaping a byte string for a JSON string member within a fixed output area. The output is
// always valid UTF-8 JSON string content: bytes that are not UTF-8 become U+FFFD, and a cut for
// room falls only between whole escapes and whole characters. The server's error fields of a
// failure answer are formatted here too.
#include <cassert>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "interface/interface_internal.h"

namespace {

// The length of the UTF-8 character (shortest form, no surrogate, at most U+10FFFF) whose lead
// byte from 0x80 up is at p; 0 when the bytes there are not one, with *bad the length of the
// invalid part to replace: the lead and the continuation bytes that were still possible.
size_t utf8_char(const uint8_t *p, size_t *bad) {
    uint8_t c = p[0], lo = 0x80, hi = 0xBF;
    size_t n;
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        *bad = 1;
        return 0;
    }
    // The terminating NUL is outside every range, so this never reads past it.
    for (size_t k = 1; k < n; k++) {
        if (p[k] < lo || p[k] > hi) {
            *bad = k;
            return 0;
        }
        lo = 0x80;
        hi = 0xBF;
    }
    return n;
}

}  // namespace

size_t utf8_cut(const char *s, size_t len, size_t max) {
    if (len <= max) return len;
    const auto *p = reinterpret_cast<const uint8_t *>(s);
    size_t lead = max;
    while (lead > 0 && max - lead < 3 && (p[lead - 1] & 0xC0) == 0x80) lead--;
    if (lead == 0) return max;
    lead--;
    uint8_t c = p[lead];
    size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    return lead + n > max ? lead : max;
}

void json_escape(const char *in, char *out, size_t cap) {
    static const char hex[] = "0123456789abcdef";
    if (cap == 0) return;
    const auto *p = reinterpret_cast<const uint8_t *>(in);
    size_t o = 0;
    while (*p) {
        // Six bytes is the longest unit written: stopping here keeps every unit whole.
        if (o + 6 >= cap) break;
        uint8_t c = *p;
        if (c >= 0x80) {
            size_t bad = 0, n = utf8_char(p, &bad);
            if (n) {
                memcpy(out + o, p, n);
                o += n;
                p += n;
            } else {
                memcpy(out + o, "\xef\xbf\xbd", 3);
                o += 3;
                p += bad;
            }
            continue;
        }
        p++;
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
    assert(o < cap);
    out[o] = '\0';
}

void server_error_members(const pg_error_fields *f, char *out, size_t cap) {
    out[0] = '\0';
    if (f == nullptr) return;
    const struct {
        const char *key, *value;
    } members[] = {{"sqlstate", f->sqlstate}, {"detail", f->detail}, {"hint", f->hint}};
    size_t used = 0;
    for (const auto &m : members) {
        if (m.value[0] == '\0') continue;
        char esc[6 * (sizeof f->detail - 1) + 1];
        json_escape(m.value, esc, sizeof esc);
        const int n = snprintf(out + used, cap - used, ",\"%s\":\"%s\"", m.key, esc);
        if (n < 0 || size_t(n) >= cap - used) {
            out[used] = '\0';  // a member that does not fit is left out whole
            return;
        }
        used += size_t(n);
    }
}
