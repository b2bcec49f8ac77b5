// Connection strings as the PostgreSQL tools take them in -d: a URI
// (postgresql://user:password@host:port/dbname?keyword=value&...) with percent-decoding, or
// keyword=value pairs with single quotes and backslash escapes. Both give the same keyword list;
// an unknown keyword or a malformed text fails with a message that never repeats a password. Each
// reader stops at its first fault, which it stores into the caller's text.
#include <algorithm>
#include <cctype>

#include "interface/conninfo.h"

namespace conninfo {

namespace {

const char *const k_keywords[] = {"host",        "port",    "user",           "password",
                                  "dbname",      "connect_timeout",           "sslmode",
                                  "sslrootcert", "sslcert", "sslkey",         "channel_binding",
                                  "require_auth", "application_name", "service"};


size_t uri_prefix(std::string_view text) {
    for (std::string_view p : {"postgresql://", "postgres://"})
        if (text.substr(0, p.size()) == p) return p.size();
    return 0;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool fail(std::string &err, std::string text) {
    err = std::move(text);
    return false;
}

// %XX decoded; a '+' stays a '+', as in libpq. The message names the part (what), never its text.
bool percent_decode(std::string_view s, const std::string &what, std::string &o,
                    std::string &err) {
    o.clear();
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') {
            o += s[i];
            continue;
        }
        int hi = i + 2 < s.size() ? hex_digit(s[i + 1]) : -1;
        int lo = hi >= 0 ? hex_digit(s[i + 2]) : -1;
        if (lo < 0) return fail(err, "invalid percent-encoding in the URI's " + what);
        if (hi == 0 && lo == 0) return fail(err, "forbidden %00 in the URI's " + what);
        o += char(hi * 16 + lo);
        i += 2;
    }
    return true;
}

bool add_checked(params &out, std::string key, std::string value, const char *complaint,
                 std::string &err) {
    if (!is_keyword(key)) return fail(err, std::string(complaint) + " \"" + key + "\"");
    out.emplace_back(std::move(key), std::move(value));
    return true;
}

bool parse_uri(std::string_view uri, params &out, std::string &err) {
    std::string_view rest = uri.substr(uri_prefix(uri));
    std::string text;
    // user[:password]@, looked for only before the path and the query
    size_t at = rest.find('@');
    if (at != std::string_view::npos && at < rest.find_first_of("/?")) {
        std::string_view userinfo = rest.substr(0, at);
        size_t colon = userinfo.find(':');
        if (!percent_decode(userinfo.substr(0, colon), "user name", text, err)) return false;
        if (!text.empty()) out.emplace_back("user", text);
        if (colon != std::string_view::npos) {
            if (!percent_decode(userinfo.substr(colon + 1), "password", text, err)) return false;
            out.emplace_back("password", text);
        }
        rest.remove_prefix(at + 1);
    }
    // host, a bracketed IPv6 address, or nothing; then :port
    size_t end;
    std::string_view host;
    if (!rest.empty() && rest[0] == '[') {
        size_t close = rest.find(']');
        if (close == std::string_view::npos)
            return fail(err, "missing \"]\" after the IPv6 address in URI");
        if (close == 1) return fail(err, "empty IPv6 address in URI");
        host = rest.substr(1, close - 1);
        end = close + 1;
        if (end < rest.size() && std::string_view(":/?,").find(rest[end]) == std::string_view::npos)
            return fail(err, std::string("unexpected character \"") + rest[end] +
                                 "\" after the IPv6 address in URI (expected \":\" or \"/\")");
    } else {
        end = std::min(rest.find_first_of(":/?,"), rest.size());
        host = rest.substr(0, end);
    }
    std::string_view port;
    if (end < rest.size() && rest[end] == ':') {
        size_t port_end = std::min(rest.find_first_of("/?,", end + 1), rest.size());
        port = rest.substr(end + 1, port_end - end - 1);
        end = port_end;
    }
    if (end < rest.size() && rest[end] == ',')
        return fail(err, "a URI with several hosts is not supported");
    if (!host.empty()) {
        if (!percent_decode(host, "host", text, err)) return false;
        out.emplace_back("host", text);
    }
    if (!port.empty()) {
        if (!percent_decode(port, "port", text, err)) return false;
        out.emplace_back("port", text);
    }
    rest.remove_prefix(end);
    if (!rest.empty() && rest[0] == '/') {
        size_t q = std::min(rest.find('?'), rest.size());
        if (!percent_decode(rest.substr(1, q - 1), "database name", text, err)) return false;
        if (!text.empty()) out.emplace_back("dbname", text);
        rest.remove_prefix(q);
    }
    if (rest.empty()) return true;
    rest.remove_prefix(1);  // '?'
    for (;;) {
        size_t amp = std::min(rest.find('&'), rest.size());
        std::string_view param = rest.substr(0, amp);
        size_t eq = param.find('=');
        // The value may be a password: messages name the keyword only.
        std::string_view key = param.substr(0, eq);
        if (eq == std::string_view::npos)
            return fail(err, "missing \"=\" in URI query parameter \"" + std::string(key) + "\"");
        if (param.find('=', eq + 1) != std::string_view::npos)
            return fail(err, "extra \"=\" in URI query parameter \"" + std::string(key) + "\"");
        std::string name, value;
        if (!percent_decode(key, "query parameter name", name, err) ||
            !percent_decode(param.substr(eq + 1), "value of \"" + name + "\"", value, err) ||
            !add_checked(out, std::move(name), std::move(value), "invalid URI query parameter",
                         err))
            return false;
        if (amp == rest.size()) break;
        rest.remove_prefix(amp + 1);
    }
    return true;
}

bool parse_keywords(std::string_view s, params &out, std::string &err) {
    size_t i = 0;
    auto space = [&] { return i < s.size() && std::isspace(static_cast<unsigned char>(s[i])); };
    for (;;) {
        while (space()) ++i;
        if (i == s.size()) break;
        size_t b = i;
        while (i < s.size() && s[i] != '=' && !space()) ++i;
        std::string key(s.substr(b, i - b));
        while (space()) ++i;
        if (i == s.size() || s[i] != '=')
            return fail(err, "missing \"=\" after \"" + key + "\" in connection string");
        ++i;
        while (space()) ++i;
        std::string value;
        if (i < s.size() && s[i] == '\'') {
            for (++i;; ++i) {
                if (i < s.size() && s[i] == '\\') ++i;
                else if (i < s.size() && s[i] == '\'') break;
                if (i >= s.size())
                    return fail(err, "unterminated quoted string in connection string");
                value += s[i];
            }
            ++i;
        } else {
            for (; i < s.size() && !space(); ++i) {
                if (s[i] == '\\' && i + 1 < s.size()) ++i;
                value += s[i];
            }
        }
        if (!add_checked(out, std::move(key), std::move(value), "invalid connection option", err))
            return false;
    }
    return true;
}

}  // namespace

bool is_keyword(std::string_view keyword) {
    for (const char *name : k_keywords)
        if (keyword == name) return true;
    return false;
}

bool is_connection_string(std::string_view text) {
    return uri_prefix(text) != 0 || text.find('=') != std::string_view::npos;
}

bool parse(std::string_view text, params &out, std::string &err) {
    out.clear();
    bool ok = uri_prefix(text) != 0 ? parse_uri(text, out, err) : parse_keywords(text, out, err);
    if (!ok) out.clear();
    return ok;
}

std::optional<std::string> value_of(const params &p, std::string_view keyword) {
    std::optional<std::string> v;
    for (const auto &[k, value] : p)
        if (k == keyword) v = value;
    if (v && v->empty()) v.reset();
    return v;
}

}  // namespace conninfo
