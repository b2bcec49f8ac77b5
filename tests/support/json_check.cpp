// Recursive-descent check of one JSON value; see json_check.h.
#include "json_check.h"

#include <cctype>
#include <cstring>

namespace {

// Walks the text once from p to e without building anything, each method consuming the piece of
// grammar it recognises. value picks the rule from the first character and recurses through list
// for objects and arrays. A false result ends the whole check, so p need not be put back; lit is
// the exception, leaving p alone so that value can try the next alternative.
struct reader {
    const unsigned char *p, *e;
    int depth = 0;

    void ws() {
        while (p < e && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')) p++;
    }
    bool lit(const char *w) {
        size_t n = strlen(w);
        if (size_t(e - p) < n || memcmp(p, w, n) != 0) return false;
        p += n;
        return true;
    }
    bool digits() {
        const unsigned char *s = p;
        while (p < e && *p >= '0' && *p <= '9') p++;
        return p > s;
    }
    bool number() {
        if (p < e && *p == '-') p++;
        // After a leading 0 no further digit is taken, so in "01" the 1 is left over and the
        // caller rejects it.
        if (p < e && *p == '0') p++;
        else if (p == e || *p < '1' || *p > '9' || !digits()) return false;
        if (p < e && *p == '.' && (++p, !digits())) return false;
        if (p < e && (*p == 'e' || *p == 'E')) {
            p++;
            if (p < e && (*p == '+' || *p == '-')) p++;
            if (!digits()) return false;
        }
        return true;
    }
    // One UTF-8 character from 0x80 up: shortest form, no surrogates, at most U+10FFFF.
    bool utf8() {
        // The caller has seen that *p is at least 0x80. C3 A9, for example, gives n = 1 and (0x03
        // << 6) | 0x29 = 0xE9.
        unsigned c = *p, n, cp;
        if (c >= 0xC2 && c <= 0xDF) n = 1, cp = c & 0x1F;
        else if (c >= 0xE0 && c <= 0xEF) n = 2, cp = c & 0x0F;
        else if (c >= 0xF0 && c <= 0xF4) n = 3, cp = c & 0x07;
        else return false;
        // e - p counts the lead byte too, so it must exceed n.
        if (size_t(e - p) <= n) return false;
        for (unsigned k = 1; k <= n; k++) {
            if ((p[k] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (p[k] & 0x3F);
        }
        // Rejects E0 80 80 (0, too long a form), ED A0 80 (0xD800) and F4 90 80 80 (0x110000).
        if ((n == 2 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
            (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)))
            return false;
        p += n + 1;
        return true;
    }
    bool string() {
        if (p == e || *p++ != '"') return false;
        while (p < e && *p != '"') {
            if (*p < 0x20) return false;
            if (*p >= 0x80) {
                if (!utf8()) return false;
                continue;
            }
            if (*p++ != '\\') continue;
            if (p == e) return false;
            // strchr also finds the terminating NUL of its list, which is why a zero byte is
            // tested for separately.
            unsigned char c = *p++;
            if (c == 'u') {
                for (int k = 0; k < 4; k++, p++)
                    if (p == e || !isxdigit(*p)) return false;
            } else if (!strchr("\"\\/bfnrt", c) || c == 0) {
                return false;
            }
        }
        // True only if the loop stopped at a closing quote and not at the end of the text.
        return p++ < e;
    }
    template <class F> bool list(char close, F item) {
        ws();
        // An empty list is accepted only here; after a comma an item must follow, so "[1,]" fails.
        if (p < e && *p == close) return ++p, true;
        for (;;) {
            if (!item()) return false;
            ws();
            if (p < e && *p == ',') {
                p++;
                ws();
                continue;
            }
            return p < e && *p++ == close;
        }
    }
    bool value() {
        ws();
        // Limits the recursion, and with it the stack used: a number inside 511 arrays passes,
        // inside 512 it does not.
        if (p == e || ++depth > 512) return false;
        bool ok;
        if (*p == '{') {
            p++;
            ok = list('}', [&] {
                if (!string()) return false;
                ws();
                return p < e && *p++ == ':' && value();
            });
        } else if (*p == '[') {
            p++;
            ok = list(']', [&] { return value(); });
        } else if (*p == '"') {
            ok = string();
        } else {
            ok = lit("true") || lit("false") || lit("null") || number();
        }
        depth--;
        return ok;
    }
};

}  // namespace

bool json_valid(const std::string &text) {
    reader r{reinterpret_cast<const unsigned char *>(text.data()),
             reinterpret_cast<const unsigned char *>(text.data()) + text.size()};
    if (!r.value()) return false;
    r.ws();
    // Anything left over, such as the second value in "1 2", makes the text invalid.
    return r.p == r.e;
}
