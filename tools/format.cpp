// Human-readable sizes and durations, the escaping of texts for the terminal and the dump's
// summary line. Widths count UTF-8 code points, so that a table name in any script keeps a line
// within the terminal's columns; no byte of a name or message reaches the terminal as a control
// character.
#include <cstdio>

#include "cli.h"

namespace cli {

std::string listed_name(const std::string &schema, const std::string &name) {
    return schema.empty() || schema == "public" ? name : schema + "." + name;
}

std::string human_bytes(int64_t bytes) {
    static const char *units[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB"};
    if (bytes < 1024) return std::to_string(bytes < 0 ? 0 : bytes) + " B";
    double v = double(bytes);
    int u = 0;
    while (v >= 1024 && u < 5) {
        v /= 1024;
        ++u;
    }
    // 1023.96 KiB would print as 1024.0 KiB: move up a unit instead.
    if (v >= 1023.95 && u < 5) {
        v /= 1024;
        ++u;
    }
    char b[32];
    snprintf(b, sizeof b, "%.1f %s", v, units[u]);
    return b;
}

std::string human_duration(int64_t ms) {
    if (ms < 0) ms = 0;
    char b[32];
    if (ms < 60000) {
        snprintf(b, sizeof b, "%.1f s", double(ms) / 1000.0);
        return b;
    }
    int64_t s = ms / 1000;
    if (s < 3600)
        snprintf(b, sizeof b, "%lld:%02lld", (long long)(s / 60), (long long)(s % 60));
    else
        snprintf(b, sizeof b, "%lld:%02lld:%02lld", (long long)(s / 3600),
                 (long long)(s / 60 % 60), (long long)(s % 60));
    return b;
}

size_t utf8_sequence(std::string_view s, size_t i) {
    auto at = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = at(i);
    if (c < 0x80) return 1;
    size_t n = c >= 0xC2 && c <= 0xDF   ? 2
               : c >= 0xE0 && c <= 0xEF ? 3
               : c >= 0xF0 && c <= 0xF4 ? 4
                                        : 0;
    if (n == 0 || i + n > s.size()) return 0;
    for (size_t k = 1; k < n; ++k)
        if ((at(i + k) & 0xC0) != 0x80) return 0;
    unsigned char c1 = at(i + 1);
    if ((c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 > 0x9F) || (c == 0xF0 && c1 < 0x90) ||
        (c == 0xF4 && c1 > 0x8F))
        return 0;
    return n;
}

namespace {

void put_hex_escape(std::string &o, unsigned char c) {
    static const char digits[] = "0123456789abcdef";
    o += "\\x";
    o += digits[c >> 4];
    o += digits[c & 15];
}

}  // namespace

// A backslash is doubled so that the shown text reads back to exactly one name.
std::string terminal_text(std::string_view s) {
    std::string o;
    o.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        size_t n = utf8_sequence(s, i);
        // A C1 control (U+0080 to U+009F) shows both of its bytes; a byte that is not part of
        // valid UTF-8 shows alone, since a terminal may read it as an 8-bit control.
        bool c1 = n == 2 && c == 0xC2 && static_cast<unsigned char>(s[i + 1]) < 0xA0;
        if (c == '\\') {
            o += "\\\\";
        } else if (n == 0 || c < 0x20 || c == 0x7f || c1) {
            if (n == 0) n = 1;
            for (size_t k = 0; k < n; ++k) put_hex_escape(o, static_cast<unsigned char>(s[i + k]));
        } else {
            o.append(s.substr(i, n));
        }
        i += n;
    }
    return o;
}

size_t display_width(std::string_view s) {
    size_t w = 0;
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80) ++w;
    return w;
}

std::string fit_width(std::string_view s, size_t width) {
    if (display_width(s) <= width) return std::string(s);
    if (width <= 3) return std::string(width, '.');
    std::string o;
    size_t w = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if ((c & 0xC0) != 0x80) {
            if (w == width - 3) break;
            ++w;
        }
        o += char(c);
    }
    return o + "...";
}

// Built by appending only, as config_document is (GCC 12 misreports "literal" + temporary at
// -O3). One connection, the usual case, is left unsaid, as is a result without "jobs".
std::string dump_summary_line(const json &r, const std::string &out_path) {
    int64_t ms = int_of(r, "elapsed_ms"), bytes = int_of(r, "bytes"), rows = int_of(r, "rows");
    int64_t per_s = ms > 0 ? bytes * 1000 / ms : bytes;
    int64_t tables = int_of(r, "tables"), jobs = int_of(r, "jobs", 1);
    char head[96];
    snprintf(head, sizeof head, "dumped %lld table%s, %lld rows", (long long)tables,
             tables == 1 ? "" : "s", (long long)rows);
    std::string line = head;
    if (jobs > 1) {
        line += " on ";
        line += std::to_string(jobs);
        line += " connections";
    }
    line += ", ";
    line += human_bytes(bytes);
    line += " in ";
    line += human_duration(ms);
    line += " (";
    line += human_bytes(per_s);
    line += "/s)";
    if (r.contains("compressed_bytes")) {
        line += ", compressed to ";
        line += human_bytes(int_of(r, "compressed_bytes"));
    }
    line += " to ";
    line += terminal_text(out_path);
    line += '\n';
    return line;
}

}  // namespace cli
