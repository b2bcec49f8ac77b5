// Reading the library's answers with nlohmann-json, and writing the string values of the
// configuration documents the host sends. Reading never throws past this file and never fails on
// a raw byte the library passed through; writing keeps every byte, so that a name or path that is
// not valid UTF-8 reaches the library as it is.
#include <climits>
#include <cmath>
#include <cstdio>

#include "cli.h"

namespace cli {

namespace {

// The text with every byte that is not part of valid UTF-8 replaced by U+FFFD.
std::string valid_utf8(std::string_view text) {
    std::string o;
    o.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        size_t n = utf8_sequence(text, i);
        if (n == 0) {
            o += "\xef\xbf\xbd";
            ++i;
        } else {
            o.append(text.substr(i, n));
            i += n;
        }
    }
    return o;
}

}  // namespace

bool json_parse(std::string_view text, json &out, std::string *error) {
    try {
        out = json::parse(valid_utf8(text));
        return true;
    } catch (const json::exception &e) {
        if (error) *error = e.what();
        out = nullptr;
        return false;
    }
}

const json *member_of(const json &v, std::string_view key) {
    if (!v.is_object()) return nullptr;
    auto it = v.find(key);
    return it == v.end() ? nullptr : &*it;
}

int64_t int_of(const json &v, std::string_view key, int64_t def) {
    const json *m = member_of(v, key);
    if (!m) return def;
    // An unsigned number counts as an integer too: asked first, so that a large one is kept.
    if (m->is_number_unsigned()) {
        uint64_t u = m->get<uint64_t>();
        return u > uint64_t(INT64_MAX) ? INT64_MAX : int64_t(u);
    }
    if (m->is_number_integer()) return m->get<int64_t>();
    if (m->is_number_float()) {
        double d = m->get<double>();
        if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) return def;
        return int64_t(d);
    }
    return def;
}

std::string str_of(const json &v, std::string_view key, const std::string &def) {
    const json *m = member_of(v, key);
    return m && m->is_string() ? m->get<std::string>() : def;
}

bool bool_of(const json &v, std::string_view key, bool def) {
    const json *m = member_of(v, key);
    return m && m->is_boolean() ? m->get<bool>() : def;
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
