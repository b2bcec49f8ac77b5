// Reads two databases through psql under one fixed session (UTF-8, ISO dates, postgres intervals,
// shortest exact floats, UTC, hex bytea) and reports every difference of their public tables.
// Rows are compared as the exact COPY text of whole tables ordered by row text; a difference is
// narrowed down to the row and the column so that a report names the value that changed.
#include "roundtrip_compare.h"

#include <algorithm>
#include <iterator>
#include <map>

#include "psql_capture.h"

namespace {

// Goes to psql as its own -c ahead of the COPY. psql runs its -c arguments in order in one
// session, so the settings still hold when the COPY prints its values.
const char *const k_session =
    "SET client_encoding = 'UTF8'; SET standard_conforming_strings = on; "
    "SET DateStyle = 'ISO, MDY'; SET IntervalStyle = postgres; SET extra_float_digits = 3; "
    "SET TimeZone = 'UTC'; SET bytea_output = 'hex'";

// COLLATE "C" sorts by bytes, so the list does not depend on the collation of either database. The
// relkind filter lets in ordinary tables; a partitioned parent has another relkind and is left
// out.
const char *const k_tables_query =
    "SELECT c.relname FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace "
    "WHERE n.nspname = 'public' AND c.relkind = 'r' ORDER BY c.relname COLLATE \"C\"";

// The table name has to come first, because by_table cuts it off as the key, and the column name
// next, because compare_columns and the row report read it as field 0. The three facts after it
// stand in the order of the facts array in compare_columns. The LEFT JOIN keeps columns without a
// default, which COPY prints as \N.
const char *const k_columns_query =
    "SELECT c.relname, a.attname, format_type(a.atttypid, a.atttypmod), a.attnotnull, "
    "pg_get_expr(d.adbin, d.adrelid) "
    "FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace "
    "JOIN pg_attribute a ON a.attrelid = c.oid AND a.attnum > 0 AND NOT a.attisdropped "
    "LEFT JOIN pg_attrdef d ON d.adrelid = c.oid AND d.adnum = a.attnum "
    "WHERE n.nspname = 'public' AND c.relkind = 'r' ORDER BY c.relname COLLATE \"C\", a.attnum";

// The constraint's own name is not selected, so two keys that differ in name alone compare as
// equal. A table has at most one primary key, hence at most one line here.
const char *const k_keys_query =
    "SELECT c.relname, pg_get_constraintdef(k.oid) "
    "FROM pg_constraint k JOIN pg_class c ON c.oid = k.conrelid "
    "JOIN pg_namespace n ON n.oid = c.relnamespace "
    "WHERE n.nspname = 'public' AND k.contype = 'p' ORDER BY c.relname COLLATE \"C\"";

// nextval folds a sequence's last value and its called flag into one number: with an increment of
// 1, a sequence at 5 that was already called gives 6, and one at 5 not yet called gives 5.
const char *const k_sequences_query =
    "SELECT c.relname, nextval(c.oid::regclass) "
    "FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace "
    "WHERE n.nspname = 'public' AND c.relkind = 'S' ORDER BY c.relname COLLATE \"C\"";

using lines = std::vector<std::string>;

// COPY writes a tab inside a value as \t, so a raw tab is a separator. Empty fields are kept: "a",
// tab, tab, "b" gives three fields. Even an empty line gives one empty field, which is why callers
// may read element 0 without a check.
std::vector<std::string> split_fields(const std::string &line) {
    std::vector<std::string> fields;
    size_t start = 0;
    for (;;) {
        size_t tab = line.find('\t', start);
        fields.push_back(line.substr(start, tab == std::string::npos ? tab : tab - start));
        if (tab == std::string::npos) return fields;
        start = tab + 1;
    }
}

// COPY text form back to the value's bytes (the server writes only these escapes).
std::string copy_unescape(const std::string &field) {
    std::string o;
    for (size_t i = 0; i < field.size(); i++) {
        // A backslash that ends the field has nothing to escape and is copied as it is, which also
        // keeps the read of the next character within the string.
        if (field[i] != '\\' || i + 1 == field.size()) {
            o += field[i];
            continue;
        }
        char c = field[++i];
        switch (c) {
        case 'b': o += '\b'; break;
        case 'f': o += '\f'; break;
        case 'n': o += '\n'; break;
        case 'r': o += '\r'; break;
        case 't': o += '\t'; break;
        case 'v': o += '\v'; break;
        // Covers the doubled backslash, which becomes a single one.
        default: o += c; break;
        }
    }
    return o;
}

// Takes the decoded name, not its COPY form. An embedded quote is doubled, so a"b becomes "a""b",
// and the case of the name survives.
std::string quote_ident(const std::string &name) {
    std::string o = "\"";
    for (char c : name) {
        if (c == '"') o += '"';
        o += c;
    }
    return o + "\"";
}

// A value as it appears in a report: its COPY text, cut so that a report stays readable.
std::string shown(const std::string &copy_text) {
    const size_t limit = 160;
    if (copy_text.size() <= limit) return "'" + copy_text + "'";
    return "'" + copy_text.substr(0, limit) + "'... (" + std::to_string(copy_text.size()) +
           " bytes)";
}

// Two values that differ, for a report: whole when short, else a window around the first
// differing byte of each, so that a change deep inside a long text is still visible.
std::string shown_change(const std::string &a, const std::string &b) {
    const size_t limit = 160;
    if (a.size() <= limit && b.size() <= limit)
        return "source held " + shown(a) + ", restored " + shown(b);
    // The offset counts bytes of the COPY text, where an escape such as \n takes two. If one text
    // is a prefix of the other, the loop stops at the length of the shorter one.
    size_t at = 0;
    while (at < a.size() && at < b.size() && a[at] == b[at]) at++;
    // Leaves up to 40 bytes of common text before the change. With the first difference at byte
    // 200 the window starts at 160 and shows bytes 160 to 279; with one at byte 25 it starts at 0.
    size_t from = at > 40 ? at - 40 : 0;
    auto window = [&](const std::string &v) {
        return "'" + v.substr(std::min(from, v.size()), 120) + "' (" + std::to_string(v.size()) +
               " bytes)";
    };
    return "first difference at byte " + std::to_string(at) + ": source held ..." + window(a) +
           ", restored ..." + window(b);
}

// Runs one COPY (query) TO STDOUT under the fixed session; false with a fault when psql fails.
bool copy_out(const std::string &db, const std::string &query, lines *out,
              std::vector<std::string> *faults) {
    // The query is wrapped in parentheses, so it must be a single statement without a closing
    // semicolon.
    psql_outcome r =
        test_psql_capture(db, {"-c", k_session, "-c", "COPY (" + query + ") TO STDOUT"});
    if (r.status != 0) {
        faults->push_back("reading database " + db + " failed (" + query.substr(0, 120) +
                          "...): " + r.err);
        return false;
    }
    // Cleared only once psql has succeeded; after a failure the caller's list is as it was.
    out->clear();
    size_t start = 0;
    // A final newline does not produce an extra empty line, but an empty line in the middle is
    // kept, since it can be a row whose only value is the empty string.
    while (start < r.out.size()) {
        size_t nl = r.out.find('\n', start);
        if (nl == std::string::npos) nl = r.out.size();
        out->push_back(r.out.substr(start, nl - start));
        start = nl + 1;
    }
    return true;
}

// Groups catalog lines by their first field, the table name (decoded).
std::map<std::string, lines> by_table(const lines &rows) {
    std::map<std::string, lines> m;
    for (const auto &row : rows) {
        auto tab = row.find('\t');
        // Only the table name is decoded, so that it matches the decoded names used as keys later.
        // The rest stays COPY text, and the lines of one table keep the order of the query.
        m[copy_unescape(row.substr(0, tab))].push_back(
            tab == std::string::npos ? "" : row.substr(tab + 1));
    }
    return m;
}

void compare_columns(const std::string &table, const lines &src, const lines &dst,
                     std::vector<std::string> *faults) {
    // Equal lists mean the same columns, facts and order, so the checks below run only when
    // something differs.
    if (src == dst) return;
    const char *facts[] = {"type", "NOT NULL", "default"};
    std::map<std::string, std::vector<std::string>> restored;
    lines src_names, dst_names;
    for (const auto &l : dst) {
        auto f = split_fields(l);
        dst_names.push_back(f[0]);
        restored[f[0]] = f;
    }
    for (const auto &l : src) {
        auto f = split_fields(l);
        src_names.push_back(f[0]);
        auto it = restored.find(f[0]);
        if (it == restored.end()) {
            faults->push_back("table \"" + table + "\": column " + shown(f[0]) +
                              " is missing after the restore");
            continue;
        }
        // Field 0 is the name, so fact i has its label at facts[i - 1]; the bound of 4 keeps that
        // index within the three labels.
        for (size_t i = 1; i < f.size() && i < 4; i++) {
            std::string d = i < it->second.size() ? it->second[i] : "";
            if (f[i] != d)
                faults->push_back("table \"" + table + "\" column " + shown(f[0]) + ": " +
                                  facts[i - 1] + " in the source " + shown(f[i]) +
                                  ", after the restore " + shown(d));
        }
        // Matched columns are taken out, so what remains after the loop exists only in the
        // restored table.
        restored.erase(it);
    }
    for (const auto &extra : restored)
        faults->push_back("table \"" + table + "\": column " + shown(extra.first) +
                          " exists only after the restore");
    // Order is judged only when both sides have the same names; otherwise a missing or added
    // column would be reported a second time as a change of order. Columns a, b, c restored as a,
    // c, b get this one line.
    if (restored.empty() && src_names.size() == dst_names.size() && src_names != dst_names)
        faults->push_back("table \"" + table + "\": the columns stand in another order");
}

// Lists the rows that differ, pairing a lost row with an unmatched restored row of the same first
// value (usually the key) so that the report names the column and both values.
void compare_rows(const std::string &table, const lines &column_names, const lines &src,
                  const lines &dst, std::vector<std::string> *faults) {
    if (src == dst) return;
    lines s = src, d = dst, lost, extra;
    // set_difference needs both inputs sorted by the same comparison. The server ordered the rows
    // by their row text, which is not the COPY text held here, so copies are sorted again.
    std::sort(s.begin(), s.end());
    std::sort(d.begin(), d.end());
    // Duplicates are counted: a row held three times in the source and once after the restore
    // appears twice in lost.
    std::set_difference(s.begin(), s.end(), d.begin(), d.end(), std::back_inserter(lost));
    std::set_difference(d.begin(), d.end(), s.begin(), s.end(), std::back_inserter(extra));
    faults->push_back("table \"" + table + "\": " + std::to_string(src.size()) +
                      " rows in the source, " + std::to_string(dst.size()) +
                      " after the restore; " + std::to_string(lost.size()) +
                      " source rows not restored as they were, " + std::to_string(extra.size()) +
                      " restored rows not in the source");
    // One limit for both loops below, lost rows first. The summary line above gives the full
    // counts, so a cut list still shows the extent of the difference.
    const size_t report_limit = 12;
    size_t reported = 0;
    for (const auto &row : lost) {
        if (reported++ >= report_limit) break;
        auto sf = split_fields(row);
        // With "7, abc" lost and "7, abd" extra, both start with 7 and are reported as one changed
        // value in the second column. If the first column is not unique, the first candidate in
        // sorted order is taken.
        auto match = std::find_if(extra.begin(), extra.end(), [&](const std::string &e) {
            return split_fields(e)[0] == sf[0];
        });
        if (match == extra.end()) {
            faults->push_back("table \"" + table + "\": source row " + shown(row) +
                              " not found after the restore");
            continue;
        }
        auto df = split_fields(*match);
        // Runs to the longer of the two rows, so that a field present on one side only is reported
        // against "(none)".
        for (size_t i = 0; i < std::max(sf.size(), df.size()); i++) {
            std::string a = i < sf.size() ? sf[i] : "(none)", b = i < df.size() ? df[i] : "(none)";
            if (a == b) continue;
            // Falls back to the position counted from 1 when the source has no column name for it.
            std::string col = i < column_names.size() ? column_names[i] : std::to_string(i + 1);
            faults->push_back("table \"" + table + "\" row " + shown(sf[0]) + " column " +
                              shown(col) + ": " + shown_change(a, b));
        }
        // A paired row must leave extra, or it would be paired again or listed below as a row not
        // in the source. The iterator is dead after this, so the fields were copied into df first.
        extra.erase(match);
    }
    for (const auto &row : extra) {
        if (reported++ >= report_limit) break;
        faults->push_back("table \"" + table + "\": restored row " + shown(row) +
                          " is not in the source");
    }
}

}  // namespace

db_comparison compare_public_tables(const std::string &source_db, const std::string &restored_db) {
    db_comparison c;
    auto &faults = c.faults;
    lines src_tables, dst_tables, src_cols, dst_cols, src_keys, dst_keys, src_seqs, dst_seqs;
    // The chain stops at the first failed read and returns that fault with both counters at 0. The
    // sequence queries come last because they change the databases: a failure in an earlier read
    // leaves the sequences where they were.
    if (!copy_out(source_db, k_tables_query, &src_tables, &faults) ||
        !copy_out(restored_db, k_tables_query, &dst_tables, &faults) ||
        !copy_out(source_db, k_columns_query, &src_cols, &faults) ||
        !copy_out(restored_db, k_columns_query, &dst_cols, &faults) ||
        !copy_out(source_db, k_keys_query, &src_keys, &faults) ||
        !copy_out(restored_db, k_keys_query, &dst_keys, &faults) ||
        !copy_out(source_db, k_sequences_query, &src_seqs, &faults) ||
        !copy_out(restored_db, k_sequences_query, &dst_seqs, &faults))
        return c;
    c.source_tables = int(src_tables.size());

    lines src_names, dst_names;
    // Decoded here because the names are quoted into queries and looked up in the maps of
    // by_table, whose keys are decoded too.
    for (const auto &t : src_tables) src_names.push_back(copy_unescape(t));
    for (const auto &t : dst_tables) dst_names.push_back(copy_unescape(t));
    for (const auto &t : src_names)
        if (std::find(dst_names.begin(), dst_names.end(), t) == dst_names.end())
            faults.push_back("table \"" + t + "\" is missing after the restore");
    for (const auto &t : dst_names)
        if (std::find(src_names.begin(), src_names.end(), t) == src_names.end())
            faults.push_back("table \"" + t + "\" exists only after the restore");

    auto src_columns = by_table(src_cols), dst_columns = by_table(dst_cols);
    auto src_pk = by_table(src_keys), dst_pk = by_table(dst_keys);
    for (const auto &t : src_names) {
        bool restored = std::find(dst_names.begin(), dst_names.end(), t) != dst_names.end();
        if (restored) {
            // operator[] gives an empty list for a table without an entry, so a table without
            // columns, or without a primary key below, compares as empty instead of needing a case
            // of its own.
            compare_columns(t, src_columns[t], dst_columns[t], &faults);
            if (src_pk[t] != dst_pk[t])
                faults.push_back("table \"" + t + "\": primary key in the source " +
                                 shown(src_pk[t].empty() ? "(none)" : src_pk[t][0]) +
                                 ", after the restore " +
                                 shown(dst_pk[t].empty() ? "(none)" : dst_pk[t][0]));
        }
        // The alias stands for the whole row, so its text orders tables that have no key as well,
        // and the "C" collation keeps that order the same in both databases.
        std::string rows_query =
            "SELECT * FROM public." + quote_ident(t) + " AS _row_ ORDER BY _row_::text COLLATE \"C\"";
        lines src_rows, dst_rows;
        if (!copy_out(source_db, rows_query, &src_rows, &faults)) continue;
        // Counted before the check for the restored table, so the rows of a table that went
        // missing are part of the total.
        c.source_rows += (long long)src_rows.size();
        if (!restored || !copy_out(restored_db, rows_query, &dst_rows, &faults)) continue;
        lines names;
        // The column query orders by attnum, the order in which SELECT * returns the columns, so
        // names[i] belongs to field i of a row.
        for (const auto &col : src_columns[t]) names.push_back(split_fields(col)[0]);
        compare_rows(t, names, src_rows, dst_rows, &faults);
    }

    // Each sequence has one line, so each list in these maps holds one element, the next value as
    // text, and next[0] is always there.
    auto src_next = by_table(src_seqs), dst_next = by_table(dst_seqs);
    for (const auto &[seq, next] : src_next) {
        auto it = dst_next.find(seq);
        if (it == dst_next.end())
            faults.push_back("sequence \"" + seq + "\" is missing after the restore");
        else if (it->second != next)
            faults.push_back("sequence \"" + seq + "\": nextval in the source " + next[0] +
                             ", after the restore " + it->second[0]);
    }
    for (const auto &[seq, next] : dst_next)
        if (!src_next.count(seq))
            faults.push_back("sequence \"" + seq + "\" exists only after the restore");
    return c;
}
