// The host's JSON reader for the library's answers, and the string writer for the configuration
// documents it sends. The reader is strict JSON (RFC 8259) except that it takes any byte from
// 0x20 up inside strings as it is, because the library passes names through as raw bytes, which
// need not be valid UTF-8.
#include <charconv>
#include <cstdio>
#include <cmath>

#include "cli.h"

namespace cli {

const json_value *json_value::get(std::string_view key) const {
    if (kind != object_v) return nullptr;
    for (const auto &m : members)
        if (m.first == key) return &m.second;
    return nullptr;
}

int64_t json_value::int_of(std::string_view key, int64_t def) const {
    const json_value *v = get(key);
    if (!v || v->kind != number_v) return def;
    int64_t n = 0;
    const char *b = v->text.data(), *e = b + v->text.size();
    auto r = std::from_chars(b, e, n);
    if (r.ec == std::errc() && r.ptr == e) return n;
    double d = 0;
    auto rd = std::from_chars(b, e, d);
    if (rd.ec != std::errc() || !std::isfinite(d)) return def;
    return int64_t(d);
}

std::string json_value::str_of(std::string_view key, const std::string &def) const {
    const json_value *v = get(key);
    return v && v->kind == string_v ? v->text : def;
}

bool json_value::bool_of(std::string_view key, bool def) const {
    const json_value *v = get(key);
    return v && v->kind == bool_v ? v->boolean : def;
}

namespace {

struct reader {
    std::string_view s;
    size_t i = 0;
    std::string err;
    int depth = 0;

    bool fail(const char *what) {
        if (err.empty()) err = std::string(what) + " at offset " + std::to_string(i);
        return false;
    }
    void ws() {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
    }
    bool literal(std::string_view word) {
        if (s.substr(i, word.size()) != word) return fail("invalid literal");
        i += word.size();
        return true;
    }
    static void put_utf8(std::string &o, uint32_t cp) {
        if (cp < 0x80) {
            o += char(cp);
        } else if (cp < 0x800) {
            o += char(0xC0 | (cp >> 6));
            o += char(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            o += char(0xE0 | (cp >> 12));
            o += char(0x80 | ((cp >> 6) & 0x3F));
            o += char(0x80 | (cp & 0x3F));
        } else {
            o += char(0xF0 | (cp >> 18));
            o += char(0x80 | ((cp >> 12) & 0x3F));
            o += char(0x80 | ((cp >> 6) & 0x3F));
            o += char(0x80 | (cp & 0x3F));
        }
    }
    bool hex4(uint32_t &v) {
        if (i + 4 > s.size()) return fail("short \\u escape");
        v = 0;
        for (int k = 0; k < 4; ++k) {
            char c = s[i++];
            v <<= 4;
            if (c >= '0' && c <= '9') v |= uint32_t(c - '0');
            else if (c >= 'a' && c <= 'f') v |= uint32_t(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') v |= uint32_t(c - 'A' + 10);
            else return fail("bad hex digit in \\u escape");
        }
        return true;
    }
    bool string(std::string &o) {
        ++i;  // opening quote
        for (;;) {
            if (i >= s.size()) return fail("unterminated string");
            unsigned char c = static_cast<unsigned char>(s[i]);
            if (c == '"') {
                ++i;
                return true;
            }
            if (c < 0x20) return fail("control byte in string");
            if (c != '\\') {
                o += char(c);
                ++i;
                continue;
            }
            if (++i >= s.size()) return fail("unterminated escape");
            char e = s[i++];
            switch (e) {
            case '"': o += '"'; break;
            case '\\': o += '\\'; break;
            case '/': o += '/'; break;
            case 'b': o += '\b'; break;
            case 'f': o += '\f'; break;
            case 'n': o += '\n'; break;
            case 'r': o += '\r'; break;
            case 't': o += '\t'; break;
            case 'u': {
                uint32_t cp = 0;
                if (!hex4(cp)) return false;
                if (cp >= 0xD800 && cp < 0xDC00) {
                    // A high surrogate joins the low one that must follow; alone it is U+FFFD.
                    uint32_t lo = 0;
                    if (s.substr(i, 2) == "\\u") {
                        size_t save = i;
                        i += 2;
                        if (!hex4(lo)) return false;
                        if (lo >= 0xDC00 && lo < 0xE000) {
                            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                        } else {
                            i = save;
                            cp = 0xFFFD;
                        }
                    } else {
                        cp = 0xFFFD;
                    }
                } else if (cp >= 0xDC00 && cp < 0xE000) {
                    cp = 0xFFFD;
                }
                put_utf8(o, cp);
                break;
            }
            default: return fail("invalid escape");
            }
        }
    }
    bool number(std::string &o) {
        size_t b = i;
        if (i < s.size() && s[i] == '-') ++i;
        auto digit = [&] { return i < s.size() && s[i] >= '0' && s[i] <= '9'; };
        if (!digit()) return fail("invalid number");
        if (s[i] == '0') ++i;
        else while (digit()) ++i;
        if (i < s.size() && s[i] == '.') {
            ++i;
            if (!digit()) return fail("invalid number");
            while (digit()) ++i;
        }
        if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
            ++i;
            if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
            if (!digit()) return fail("invalid number");
            while (digit()) ++i;
        }
        o.assign(s.substr(b, i - b));
        return true;
    }
    bool value(json_value &v) {
        ws();
        if (i >= s.size()) return fail("unexpected end");
        if (++depth > 200) return fail("nesting too deep");
        bool ok = true;
        char c = s[i];
        if (c == '{') {
            v.kind = json_value::object_v;
            ++i;
            ws();
            if (i < s.size() && s[i] == '}') {
                ++i;
            } else {
                for (;;) {
                    ws();
                    if (i >= s.size() || s[i] != '"') { ok = fail("expected a member name"); break; }
                    std::string key;
                    if (!(ok = string(key))) break;
                    ws();
                    if (i >= s.size() || s[i] != ':') { ok = fail("expected ':'"); break; }
                    ++i;
                    json_value member;
                    if (!(ok = value(member))) break;
                    v.members.emplace_back(std::move(key), std::move(member));
                    ws();
                    if (i < s.size() && s[i] == ',') { ++i; continue; }
                    if (i < s.size() && s[i] == '}') { ++i; break; }
                    ok = fail("expected ',' or '}'");
                    break;
                }
            }
        } else if (c == '[') {
            v.kind = json_value::array_v;
            ++i;
            ws();
            if (i < s.size() && s[i] == ']') {
                ++i;
            } else {
                for (;;) {
                    json_value item;
                    if (!(ok = value(item))) break;
                    v.items.push_back(std::move(item));
                    ws();
                    if (i < s.size() && s[i] == ',') { ++i; continue; }
                    if (i < s.size() && s[i] == ']') { ++i; break; }
                    ok = fail("expected ',' or ']'");
                    break;
                }
            }
        } else if (c == '"') {
            v.kind = json_value::string_v;
            ok = string(v.text);
        } else if (c == 't') {
            v.kind = json_value::bool_v;
            v.boolean = true;
            ok = literal("true");
        } else if (c == 'f') {
            v.kind = json_value::bool_v;
            ok = literal("false");
        } else if (c == 'n') {
            v.kind = json_value::null_v;
            ok = literal("null");
        } else {
            v.kind = json_value::number_v;
            ok = number(v.text);
        }
        --depth;
        return ok;
    }
};

}  // namespace

bool json_parse(std::string_view text, json_value &out, std::string *error) {
    reader r;
    r.s = text;
    out = json_value{};
    bool ok = r.value(out);
    if (ok) {
        r.ws();
        if (r.i != text.size()) ok = r.fail("text after the value");
    }
    if (!ok && error) *error = r.err;
    return ok;
}

std::string config_string(std::string_view bytes) {
    std::string o;
    o.reserve(bytes.size() + 2);
    o += '"';
    for (char c : bytes) {
        switch (c) {
        case '"': o += "\\\""; break;
        case '\\': o += "\\\\"; break;
        case '\n': o += "\\n"; break;
        case '\r': o += "\\r"; break;
        case '\t': o += "\\t"; break;
        case '\b': o += "\\b"; break;
        case '\f': o += "\\f"; break;
        default:
            if (static_cast<unsigned char>(c) < 0x20) {
                char esc[8];
                snprintf(esc, sizeof esc, "\\u%04x", static_cast<unsigned char>(c));
                o += esc;
            } else {
                o += c;
            }
            break;
        }
    }
    o += '"';
    return o;
}

}  // namespace cli
