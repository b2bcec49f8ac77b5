// Human-readable sizes, durations and the live progress line of a dump. Widths count UTF-8 code
// points, so that a table name in any script keeps the line within the terminal's columns.
#include <cstdio>

#include "cli.h"

namespace cli {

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

std::string progress_line(const progress_view &p, size_t width) {
    const int bar_cells = 20;
    double f = p.fraction < 0 ? 0 : p.fraction > 1 ? 1 : p.fraction;
    int filled = int(f * bar_cells + 0.5);
    std::string bar = "[";
    bar.append(size_t(filled), '#');
    bar.append(size_t(bar_cells - filled), '-');
    bar += ']';
    char counts[160];
    snprintf(counts, sizeof counts, " %d/%d tables  %lld rows  %s  %s", p.tables_done,
             p.tables_total, (long long)p.rows, human_bytes(p.bytes).c_str(),
             human_duration(p.elapsed_ms).c_str());
    std::string head = bar + counts;
    // Control bytes in a name would move the cursor; the line shows them as '?'.
    std::string name;
    for (char c : p.table) name += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? '?' : c;
    size_t used = display_width(head);
    if (!name.empty() && width > used + 8) {
        head += "  ";
        head += fit_width(name, width - used - 2);
    }
    return display_width(head) <= width ? head : fit_width(head, width);
}

}  // namespace cli
