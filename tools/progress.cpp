// The progress display of a dump or a restore: a live line on a terminal (a bar by estimated
// size with percent, rate and ETA), and plain lines otherwise (one per finished table, and one at
// least every k_quiet_line_ms while the run goes on). The share shown stays below 100% until the
// run is done, since an estimate may fall short; every name passes through terminal_text.
#include <cmath>
#include <cstdio>
#include <initializer_list>
#include <vector>

#include "cli.h"
#include "relsnap.h"  // the session states

namespace cli {

std::string_view name_list::operator[](size_t i) const {
    const uint32_t begin = i == 0 ? 0 : ends[i - 1];
    return std::string_view(text).substr(begin, ends[i] - begin);
}

void name_list::push_back(std::string_view name) {
    text += name;
    ends.push_back(uint32_t(text.size()));
}

progress_sample sample_of(const json &answer, int64_t elapsed_ms) {
    progress_sample s;
    s.state = int32_t(int_of(answer, "state"));
    s.table = str_of(answer, "table");
    s.tables_done = int(int_of(answer, "tables_done"));
    s.tables_total = int(int_of(answer, "tables_total"));
    s.rows = int_of(answer, "rows_written");
    s.bytes = int_of(answer, "bytes_written");
    s.bytes_total = int_of(answer, "bytes_total");
    s.bytes_estimate = member_of(answer, "bytes_estimate") ? int_of(answer, "bytes_estimate") : -1;
    s.rows_estimate = member_of(answer, "rows_estimate") ? int_of(answer, "rows_estimate") : -1;
    s.elapsed_ms = elapsed_ms;
    if (const json *list = member_of(answer, "finished"); list && list->is_array())
        for (const json &t : *list) {
            if (!t.is_object()) continue;
            const std::string schema = str_of(t, "schema");
            s.finished.push_back({int_of(t, "number"),
                                  schema == "public" || schema.empty()
                                      ? str_of(t, "table")
                                      : schema + "." + str_of(t, "table"),
                                  int_of(t, "rows")});
        }
    return s;
}

int progress_percent(double fraction, bool done) {
    if (done) return 100;
    if (!(fraction >= 0)) return -1;
    int pct = int(std::floor(fraction * 100));
    return pct > 99 ? 99 : pct;
}

std::string progress_eta(double fraction, double pace_fraction, int64_t pace_ms, bool done) {
    if (done) return "0:00";
    if (!(fraction >= 0) || !(pace_fraction > 0) || pace_ms < 1000) return "--:--";
    double f = fraction > 0.99 ? 0.99 : fraction;
    double left_ms = double(pace_ms) * (1 - f) / pace_fraction;
    if (!(left_ms < 100.0 * 3600 * 1000)) return "--:--";
    // Whole milliseconds first, so that a rounding error does not add a second.
    long long s = (std::llround(left_ms) + 999) / 1000;
    char b[32];
    if (s >= 3600)
        snprintf(b, sizeof b, "%lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
    else
        snprintf(b, sizeof b, "%lld:%02lld", s / 60, s % 60);
    return b;
}

std::string progress_rate(int64_t bytes, int64_t ms) {
    int64_t per_s = ms > 0 && bytes > 0 ? int64_t(double(bytes) * 1000.0 / double(ms)) : 0;
    return human_bytes(per_s) + "/s";
}

std::string progress_line(const progress_view &p, size_t width) {
    const int bar_cells = 20;
    const int pct = progress_percent(p.fraction, p.done);
    // Cells round down, so that the bar is full only when the run is.
    int filled = p.done ? bar_cells : pct < 0 ? 0 : int(std::floor(p.fraction * bar_cells));
    if (!p.done && filled > bar_cells - 1) filled = bar_cells - 1;
    std::string line = "[";
    line.append(size_t(filled), '#');
    line.append(size_t(bar_cells - filled), '-');
    line += ']';
    char b[64];
    if (pct < 0)
        snprintf(b, sizeof b, "  --%%");
    else
        snprintf(b, sizeof b, " %3d%%", pct);
    line += b;
    if (display_width(line) > width) return fit_width(line, width);

    // The parts in the order they are given up when the terminal is narrow, from the end; none
    // is cut in the middle.
    std::vector<std::string> parts;
    if (p.restore) {
        parts.push_back("  " + human_bytes(p.bytes) + " of " + human_bytes(p.bytes_total));
    } else {
        snprintf(b, sizeof b, "  %d/%d tables", p.tables_done, p.tables_total);
        parts.push_back(b);
        parts.push_back("  " + human_bytes(p.bytes));
    }
    parts.push_back("  " + progress_rate(p.pace_bytes, p.pace_ms));
    parts.push_back("  ETA " + progress_eta(p.fraction, p.pace_fraction, p.pace_ms, p.done));
    if (p.restore) {
        parts.push_back("  " + std::to_string(p.rows) + " rows");
        parts.push_back("  " + human_duration(p.elapsed_ms));
    }
    size_t shown = 0;
    for (; shown < parts.size() && display_width(line) + display_width(parts[shown]) <= width;
         ++shown)
        line += parts[shown];
    // A dump's current table takes the room that is left, cut when it must be.
    std::string name = terminal_text(p.table);
    size_t used = display_width(line);
    if (!p.restore && shown == parts.size() && !name.empty() && width >= used + 2 + 8) {
        line += "  ";
        line += fit_width(name, width - used - 2);
    }
    return line;
}

namespace {

// A line of parts whose names may be of any length.
std::string joined(std::initializer_list<std::string_view> parts) {
    std::string o;
    for (std::string_view p : parts) o += p;
    return o;
}

bool plan_fits(const progress_display &d, const progress_sample &s) {
    return s.tables_total > 0 && size_t(s.tables_total) == d.table_names.size();
}

// The share of the run done: a restore's bytes of the script, a dump's bytes of its estimate,
// else its rows of theirs, else (no estimate given) its tables, the current one by its rows
// against the listing's estimate.
double fraction_of(const progress_display &d, const progress_sample &s) {
    if (s.state == SESSION_DONE) return 1;
    if (d.restore) return s.bytes_total > 0 ? double(s.bytes) / double(s.bytes_total) : -1;
    if (s.bytes_estimate > 0) return double(s.bytes) / double(s.bytes_estimate);
    if (s.rows_estimate > 0) return double(s.rows) / double(s.rows_estimate);
    if (s.tables_total <= 0) return -1;
    double cur = 0;
    if (plan_fits(d, s) && d.table_rows.size() == d.table_names.size() &&
        d.seen_done < s.tables_total) {
        int64_t est = d.table_rows[size_t(d.seen_done)];
        if (est > 0) cur = std::min(0.99, double(s.rows - d.rows_at_table_start) / double(est));
    }
    return (s.tables_done + cur) / s.tables_total;
}

std::string share_text(const progress_display &d, const progress_sample &s, double fraction) {
    int pct = progress_percent(fraction, false);
    if (pct < 0) return "";
    return std::to_string(pct) + "%, ETA " +
           progress_eta(fraction, fraction - d.pace_start_fraction,
                        d.pace_started ? s.elapsed_ms - d.pace_start_ms : 0, false);
}

// The line written when the run has been quiet for a while.
std::string quiet_line(const progress_display &d, const progress_sample &s, double fraction) {
    const std::string share = share_text(d, s, fraction);
    char b[512];
    if (d.restore && s.state == SESSION_STARTING) {
        snprintf(b, sizeof b, "relsnap: reading the script before applying it (%s)\n",
                 human_duration(s.elapsed_ms).c_str());
    } else if (d.restore) {
        snprintf(b, sizeof b, "relsnap: restored so far: %s of %s, %lld rows, %s%s%s\n",
                 human_bytes(s.bytes).c_str(), human_bytes(s.bytes_total).c_str(),
                 (long long)s.rows,
                 progress_rate(s.bytes - d.pace_start_bytes,
                               d.pace_started ? s.elapsed_ms - d.pace_start_ms : 0)
                     .c_str(),
                 share.empty() ? "" : ", ", share.c_str());
    } else if (s.tables_total <= 0) {
        snprintf(b, sizeof b, "relsnap: the dump is starting (%s)\n",
                 human_duration(s.elapsed_ms).c_str());
    } else {
        const std::string &name = s.table;
        const int at = d.seen_done + 1 > s.tables_total ? s.tables_total : d.seen_done + 1;
        return joined({"relsnap: table ", std::to_string(at), "/", std::to_string(s.tables_total),
                       " under way: ", terminal_text(name), " (dump so far: ",
                       std::to_string(s.rows), " rows, ", human_bytes(s.bytes),
                       share.empty() ? "" : "; ", share, ")\n"});
    }
    return b;
}

// The lines of the tables that finished since the last answer, as the library names them. Tables
// that came and went between two answers (the library keeps the last few) are counted instead.
std::string finished_tables(progress_display &d, const progress_sample &s) {
    std::string out;
    for (const finished_table &t : s.finished) {
        if (t.number <= d.finished_shown) continue;
        if (t.number > d.finished_shown + 1)
            out += joined({"relsnap: ", std::to_string(t.number - d.finished_shown - 1),
                           " more tables done, not shown\n"});
        out += joined({"relsnap: table ", std::to_string(t.number), "/",
                       std::to_string(s.tables_total), " done: ", terminal_text(t.name), " (",
                       std::to_string(t.rows), t.rows == 1 ? " row" : " rows",
                       "; dump so far: ", std::to_string(s.rows), " rows, ", human_bytes(s.bytes),
                       ")\n"});
        d.finished_shown = t.number;
    }
    return out;
}

}  // namespace

std::string progress_update(progress_display &d, const progress_sample &s) {
    std::string out;
    if (!d.terminal && !d.restore && !d.quiet) out = finished_tables(d, s);
    if (!d.restore && s.tables_done > d.seen_done) {
        d.seen_done = s.tables_done;
        d.rows_at_table_start = s.rows;
    }
    const double fraction = fraction_of(d, s);
    if (!d.pace_started && s.bytes > 0 && s.state != SESSION_DONE) {
        d.pace_started = true;
        d.pace_start_ms = s.elapsed_ms;
        d.pace_start_bytes = s.bytes;
        d.pace_start_fraction = fraction < 0 ? 0 : fraction;
    }
    if (d.terminal) {
        progress_view v;
        v.restore = d.restore;
        v.done = s.state == SESSION_DONE;
        v.tables_done = s.tables_done;
        v.tables_total = s.tables_total;
        v.table = s.table;
        v.rows = s.rows;
        v.bytes = s.bytes;
        v.bytes_total = s.bytes_total;
        v.elapsed_ms = s.elapsed_ms;
        v.fraction = fraction;
        if (d.pace_started) {
            v.pace_ms = s.elapsed_ms - d.pace_start_ms;
            v.pace_bytes = s.bytes - d.pace_start_bytes;
            v.pace_fraction = fraction - d.pace_start_fraction;
        }
        return "\r\033[K" + progress_line(v, d.width > 1 ? d.width - 1 : d.width);
    }
    const bool running = s.state >= 0 && s.state < SESSION_DONE;
    if (d.quiet) return "";
    if (!out.empty())
        d.last_line_ms = s.elapsed_ms;
    else if (running && s.elapsed_ms - d.last_line_ms >= k_quiet_line_ms) {
        out = quiet_line(d, s, fraction);
        d.last_line_ms = s.elapsed_ms;
    }
    return out;
}

}  // namespace cli
