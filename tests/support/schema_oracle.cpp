// Runs PostgreSQL's own dump and psql against the test server to compare two databases. The
// digests are read under one fixed session (UTF-8, ISO dates, exact floats, UTC, hex bytea,
// row security off so that a policy can never hide rows silently), so equal rows give equal text.
#include "schema_oracle.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>

#include "psql_capture.h"
#include "test_server.h"

namespace {

// Judges a restore by two readings of each database: the schema text that pg_dump prints, and one
// digest line per table, materialized view and sequence. oracle_compare takes both readings of
// both sides, diffs the schema texts and matches the digests by relation name. The digests need
// two psql runs: k_digest_queries makes the server write one SELECT per relation, and these are
// then joined into a single COPY. k_session has to run before that COPY in the same psql, because
// the row texts that go into md5 depend on its settings.
const char *const k_session =
    "SET client_encoding = 'UTF8'; SET standard_conforming_strings = on; "
    "SET DateStyle = 'ISO, MDY'; SET IntervalStyle = postgres; SET extra_float_digits = 3; "
    "SET TimeZone = 'UTC'; SET bytea_output = 'hex'; SET row_security = off";

// One query per relation, each giving one line "kind schema.name<TAB>digest". Names are
// written with quote_ident so that the digest query itself survives odd names.
const char *const k_digest_queries =
    "SELECT CASE c.relkind "
    "  WHEN 'S' THEN format('SELECT %L, last_value || '' '' || is_called FROM %I.%I', "
    "    'sequence ' || n.nspname || '.' || c.relname, n.nspname, c.relname) "
    "  WHEN 'm' THEN CASE WHEN c.relispopulated THEN format('SELECT %L, count(*) || '' '' || "
    "    coalesce(md5(string_agg(t::text, E''\\n'' ORDER BY t::text COLLATE \"C\")), ''-'') "
    "    FROM %I.%I t', 'matview ' || n.nspname || '.' || c.relname, n.nspname, c.relname) "
    "    ELSE format('SELECT %L, ''not populated''', "
    "    'matview ' || n.nspname || '.' || c.relname) END "
    "  ELSE format('SELECT %L, count(*) || '' '' || "
    "    coalesce(md5(string_agg(t::text, E''\\n'' ORDER BY t::text COLLATE \"C\")), ''-'') "
    "    FROM ONLY %I.%I t', 'table ' || n.nspname || '.' || c.relname, n.nspname, c.relname) "
    "  END "
    "FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace "
    "WHERE c.relkind IN ('r', 'm', 'S') AND c.relpersistence <> 't' "
    "AND n.nspname NOT LIKE 'pg\\_%' AND n.nspname <> 'information_schema' "
    "AND NOT EXISTS (SELECT 1 FROM pg_depend d WHERE d.classid = 'pg_class'::regclass "
    "  AND d.objid = c.oid AND d.deptype = 'e') ";

// Doubles each double quote inside the name and wraps the whole in quotes, so a"b becomes "a""b".
// An empty name becomes a pair of quotes.
std::string quote_ident(const std::string &name) {
    std::string o = "\"";
    for (char c : name) {
        if (c == '"') o += '"';
        o += c;
    }
    return o + "\"";
}

// A final line feed ends the last line and does not start another: "a\n\nb\n" gives "a", "" and
// "b", and an empty text gives no lines at all.
std::vector<std::string> split_lines(const std::string &text) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        if (nl == std::string::npos) nl = text.size();
        out.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    return out;
}

// The lines of a schema dump that differ between two dumps of one database: the random key of
// the restrict lines and the tools' banners.
bool varying_line(const std::string &line) {
    static const char *const prefixes[] = {"\\restrict ", "\\unrestrict ", "-- Dumped from ",
                                           "-- Dumped by ", "-- Started on ", "-- Completed on "};
    // rfind with position 0 can match only at the start, so a line that merely contains one of
    // these texts further on stays in the comparison.
    for (const char *p : prefixes)
        if (line.rfind(p, 0) == 0) return true;
    return false;
}

// The script line that a psql error names ("psql:FILE:LINE: ERROR: ..."), cut for a report.
std::string failing_line(const std::string &script, const std::string &psql_err) {
    // The message repeats the script path, a colon and the line number, and atol stops at the next
    // colon. From "psql:/tmp/a.sql:12: ERROR" it reads 12.
    size_t at = psql_err.find(script + ":");
    // Errors that name no script line, such as a failed connection, add nothing to the report.
    if (at == std::string::npos) return "";
    long line = atol(psql_err.c_str() + at + script.size() + 1);
    std::ifstream in(script, std::ios::binary);
    std::string l;
    // The body is empty on purpose: getline overwrites l on each turn, so after the loop it holds
    // the line with the wanted number.
    for (long n = 1; n <= line && std::getline(in, l); n++) {
    }
    return l.size() > 400 ? l.substr(0, 400) + "..." : l;
}

// A unified diff of two texts, by the system's diff.
std::string unified_diff(const std::string &a, const std::string &b) {
    // mkdtemp writes the folder's final name over the X characters, so this must be a writable
    // array and not a pointer to a literal.
    char dir[] = "/tmp/relsnap_oracle_XXXXXX";
    if (!mkdtemp(dir)) return "(could not make a folder for the diff)";
    std::string pa = std::string(dir) + "/source", pb = std::string(dir) + "/restored";
    std::string out;
    FILE *fa = fopen(pa.c_str(), "wb"), *fb = fopen(pb.c_str(), "wb");
    // Both files are closed before diff starts, as stdio may still hold the last bytes in its
    // buffers. The pointers are then cleared so that the closing calls below do not close them a
    // second time.
    if (fa && fb && fwrite(a.data(), 1, a.size(), fa) == a.size() &&
        fwrite(b.data(), 1, b.size(), fb) == b.size()) {
        fclose(fa);
        fclose(fb);
        fa = fb = nullptr;
        // diff exits with 1 when the texts differ, which is the expected case here, so the status
        // is not looked at; its stderr is appended so that real trouble still shows.
        psql_outcome r = program_capture({"/usr/bin/diff", "-u", "--label", "source",
                                          "--label", "restored", pa, pb});
        out = r.out + r.err;
    } else {
        out = "(could not write the texts for the diff)";
    }
    if (fa) fclose(fa);
    if (fb) fclose(fb);
    // The files go first, because rmdir removes only an empty folder.
    unlink(pa.c_str());
    unlink(pb.c_str());
    rmdir(dir);
    return out;
}

}  // namespace

std::string oracle_restore(const std::string &database, const std::string &script) {
    psql_outcome r = test_psql_capture(database, {"-f", script});
    if (r.status == 0) return "";
    return "restoring " + script + " failed (psql status " + std::to_string(r.status) +
           "): " + r.err + "script line: " + failing_line(script, r.err);
}

bool oracle_schema_text(const std::string &database, const std::vector<std::string> &schemas,
                        std::string *text, oracle_access access) {
    const test_server_facts &t = test_server();
    std::vector<std::string> argv = {t.pgbin + "/pg_dump", "--schema-only", "-h", t.host, "-p",
                                     std::to_string(t.port), "-U", t.superuser, "-d", database};
    // pg_dump prints owners and privileges unless told not to, so the flags are passed when access
    // does not ask for them.
    if (!access.owners) argv.push_back("--no-owner");
    if (!access.privileges) argv.push_back("--no-privileges");
    // Quoted, a name is taken as it is and not as a pattern.
    for (const std::string &s : schemas) argv.insert(argv.end(), {"-n", quote_ident(s)});
    psql_outcome r = program_capture(argv);
    if (r.status != 0) {
        *text = "dumping the schema of " + database + " failed: " + r.err;
        return false;
    }
    // The text is rebuilt from the lines that are kept, each with its line feed. On failure *text
    // held the complaint instead, so a caller must look at the result before comparing.
    text->clear();
    for (const std::string &line : split_lines(r.out))
        if (!varying_line(line)) *text += line + "\n";
    return true;
}

bool oracle_digests(const std::string &database, const std::vector<std::string> &schemas,
                    std::vector<std::string> *out, std::string *err) {
    std::string query = k_digest_queries;
    // The fixed query ends inside its WHERE clause with a space, so the schema filter can be added
    // as one more AND condition.
    if (!schemas.empty()) {
        query += "AND n.nspname IN (";
        for (size_t i = 0; i < schemas.size(); i++)
            query += (i ? ", " : "") + sql_lit(schemas[i]);
        query += ") ";
    }
    psql_outcome list = test_psql_capture(database, {"-A", "-t", "-c", query});
    if (list.status != 0) {
        *err = "listing the relations of " + database + " failed: " + list.err;
        return false;
    }
    out->clear();
    std::vector<std::string> queries = split_lines(list.out);
    // Without relations the COPY below would have an empty query and fail; an empty list is a
    // valid answer.
    if (queries.empty()) return true;
    std::string all;
    for (size_t i = 0; i < queries.size(); i++) all += (i ? " UNION ALL " : "") + queries[i];
    // Both -c commands run in one psql session, so the settings of the first apply to the COPY of
    // the second.
    psql_outcome r = test_psql_capture(
        database, {"-c", k_session, "-c", "COPY (" + all + ") TO STDOUT"});
    if (r.status != 0) {
        *err = "reading the digests of " + database + " failed: " + r.err;
        return false;
    }
    *out = split_lines(r.out);
    // UNION ALL promises no order, so the lines are sorted here.
    std::sort(out->begin(), out->end());
    return true;
}

oracle_result oracle_compare(const std::string &source, const std::string &restored,
                             const std::vector<std::string> &schemas, oracle_access access) {
    oracle_result res;
    std::string src_text, dst_text;
    // Both sides are read before either result is judged, so one run reports the failures of both.
    bool src_ok = oracle_schema_text(source, schemas, &src_text, access);
    bool dst_ok = oracle_schema_text(restored, schemas, &dst_text, access);
    if (!src_ok) res.faults.push_back(src_text);
    if (!dst_ok) res.faults.push_back(dst_text);
    if (src_ok && dst_ok && src_text != dst_text)
        res.faults.push_back("the schemas differ:\n" + unified_diff(src_text, dst_text));

    std::vector<std::string> src_rows, dst_rows;
    std::string src_err, dst_err;
    bool src_read = oracle_digests(source, schemas, &src_rows, &src_err);
    bool dst_read = oracle_digests(restored, schemas, &dst_rows, &dst_err);
    if (!src_read) res.faults.push_back(src_err);
    if (!dst_read) res.faults.push_back(dst_err);
    // With one list unread, every relation of the other would be reported as missing or extra, so
    // the comparison stops and relations stays 0.
    if (!src_read || !dst_read) return res;
    res.relations = int(src_rows.size());
    std::map<std::string, std::string> src_map, dst_map;
    auto fill = [](const std::vector<std::string> &lines, std::map<std::string, std::string> *m) {
        for (const std::string &l : lines) {
            // COPY writes a tab inside a value as a backslash and a t, so the first real tab is
            // the border between name and digest.
            size_t tab = l.find('\t');
            (*m)[l.substr(0, tab)] = tab == std::string::npos ? "" : l.substr(tab + 1);
        }
    };
    fill(src_rows, &src_map);
    fill(dst_rows, &dst_map);
    // This pass finds relations that are missing or changed; the one over dst_map finds those that
    // only the restored side has.
    for (const auto &[name, digest] : src_map) {
        auto it = dst_map.find(name);
        if (it == dst_map.end())
            res.faults.push_back(name + " is missing after the restore");
        else if (it->second != digest)
            res.faults.push_back(name + ": source " + digest + ", restored " + it->second);
    }
    for (const auto &[name, digest] : dst_map)
        if (!src_map.count(name)) res.faults.push_back(name + " exists only after the restore");
    return res;
}
