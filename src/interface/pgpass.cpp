// The password file in the usual PostgreSQL format: lines hostname:port:database:username:password,
// a field of a single * matching anything, \: and \\ (a backslash before any byte) standing for
// that byte, # starting a comment line. A file that group or others may read is refused, so that
// a password kept there stays private to its owner.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "interface/conninfo.h"

namespace conninfo {

namespace {

// One field of a line from pos up to the next unescaped colon (or the end), unescaped. Sets
// *wildcard when the field is exactly an unescaped *. Leaves pos after the colon; returns false
// when the line ended before a colon.
bool next_field(std::string_view line, size_t &pos, std::string &out, bool *wildcard) {
    out.clear();
    bool escaped_any = false;
    while (pos < line.size()) {
        char c = line[pos++];
        if (c == '\\' && pos < line.size()) {
            out += line[pos++];
            escaped_any = true;
        } else if (c == ':') {
            if (wildcard) *wildcard = !escaped_any && out == "*";
            return true;
        } else {
            out += c;
        }
    }
    if (wildcard) *wildcard = !escaped_any && out == "*";
    return false;
}

}  // namespace

std::optional<std::string> pgpass_find(std::istream &in, const pgpass_key &key) {
    const std::string *wanted[4] = {&key.host, &key.port, &key.database, &key.user};
    std::string line, field;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        size_t pos = 0;
        bool match = true;
        for (const std::string *w : wanted) {
            bool wildcard = false;
            if (!next_field(line, pos, field, &wildcard)) {
                match = false;  // fewer than five fields: not a usable line
                break;
            }
            if (!wildcard && field != *w) match = false;
        }
        if (!match) continue;
        // The password runs to the end of the line or to an unescaped colon.
        next_field(line, pos, field, nullptr);
        return field;
    }
    return std::nullopt;
}

std::optional<std::string> pgpass_lookup(const std::string &path, const pgpass_key &key,
                                         std::string *warning) {
    struct stat st;
    if (path.empty() || stat(path.c_str(), &st) != 0) return std::nullopt;
    if (!S_ISREG(st.st_mode)) {
        if (warning) *warning = "password file \"" + path + "\" is not a plain file";
        return std::nullopt;
    }
    if (st.st_mode & (S_IRWXG | S_IRWXO)) {
        if (warning)
            *warning = "password file \"" + path +
                       "\" has group or world access; permissions should be u=rw (0600) or less";
        return std::nullopt;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        if (warning)
            *warning = "could not read password file \"" + path + "\": " + std::strerror(errno);
        return std::nullopt;
    }
    return pgpass_find(in, key);
}

}  // namespace conninfo
