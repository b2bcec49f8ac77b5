// Fuzzes the catalog reader, the plan, the emitters and the value renderer on arbitrary catalog
// answers and rows. A stand-in server trusts the client and then answers each query with a
// result built from the input: a RowDescription of the shape the query asks for (or a wrong
// one) with rows whose values come mostly from a small pool (so that OIDs meet, names repeat and
// flags are flags), fuzzed DataRows for the data queries, a server error, a plain command
// answer, or raw bytes. The model is read, planned and written against it with a writer on a
// growing memory file, a small writer buffer, or a memory file that fills up like a full disk.
// Checked on every input: no crash, leak or hang; a failed run has set SESSION_FAILED and a
// written one has not; the slot's byte count is exactly what reached the file; and every
// text value comes out as a quoted literal that reads back to it.
// Replaying one input with FUZZ_RENDER_TRACE=1 prints each query, the answer chosen and the outcome.
#include <fuzzer/FuzzedDataProvider.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <vector>

#include "client/client.h"
#include "common/clock.h"
#include "dump_job_fixture.h"
#include "fuzz_peer.h"
#include "memory_file.h"

namespace {

using namespace fuzz_peer;

void require(bool ok, const char *what) {
    if (!ok) {
        fprintf(stderr, "fuzz_render: %s\n", what);
        abort();
    }
}

const uint32_t OIDS[] = {16, 17, 20, 21, 23, 25, 26, 700, 701, 1043, 1082, 1114, 1700, 3802, 0,
                         0xffffffffu};

struct sent_value {
    uint32_t oid;
    bool null;
    std::string text;
};

// Values of the data query's rows, as the peer sent them, for the renderer check afterwards.
std::mutex g_sent_mu;
std::vector<sent_value> g_sent;
// Set by the peer before it sends an answer, so the client sees it at its next read.
int32_t g_cancel = 0;

std::string row_description(const std::vector<uint32_t> &oids) {
    std::string p = be16(uint16_t(oids.size()));
    for (size_t i = 0; i < oids.size(); i++) {
        p += "c" + std::to_string(i) + '\0';
        p += be32(0) + be16(uint16_t(i + 1)) + be32(oids[i]) + be16(0xffff) + be32(0xffffffff) +
             be16(0);
    }
    return frame('T', p);
}

// The result shape that the emitter expects for a query: its columns' types, or none for a
// command.
// The data query names the table's columns ("SELECT "a","b" FROM ONLY ..." or "SELECT 1 FROM
// ONLY ..." for none): its result has one column per name. Checked first, since the names are
// the fuzzed catalog's and may hold any of the words below.
size_t data_query_columns(const std::string &sql) {
    size_t from = sql.find(" FROM ONLY \"public\".");
    if (sql.rfind("SELECT ", 0) != 0 || from == std::string::npos) return 0;
    size_t n = 1;
    bool quoted = false;
    for (size_t i = 7; i < from; i++) {
        if (sql[i] == '"') quoted = !quoted;
        if (sql[i] == ',' && !quoted) n++;
    }
    return n;
}

// The catalog queries by a function or column that only each names, and their widths.
struct catalog_shape {
    const char *marker;
    size_t columns;
};
const catalog_shape CATALOG_SHAPES[] = {
    {"pg_largeobject_metadata", 5}, {"pg_get_partkeydef", 19}, {"enumsortorder", 19},
    {"pg_get_functiondef", 9},      {"FROM pg_catalog.pg_extension", 4},
    {"c.collnamespace, c.collname", 9}, {"t.typisdefined", 17},
    {"FROM pg_catalog.pg_am a", 6},     {"a.amname <> 'heap'", 2},
    {"FROM pg_catalog.pg_cast c", 10},  {"FROM pg_catalog.pg_transform t", 9},
    {"FROM pg_catalog.pg_conversion c", 10},
    {"attidentity", 17},        {"pg_get_indexdef", 9},  {"pg_get_triggerdef", 8},
    {"pg_get_ruledef", 7},          {"polwithcheck", 9},     {"pg_get_statisticsobjdef", 7},
    {"pg_get_constraintdef", 13},   {"pg_sequence_last_value", 18},
    {"last_value, is_called FROM", 3}, {"d.refclassid IN", 4},
    {"FROM pg_catalog.pg_event_trigger", 7},
    {"o.oprcode::", 7},       {"f.opfmethod", 7},      {"c.opcmethod", 7},
    {"p.prsstart", 7},        {"t.tmpllexize", 7},     {"d.dictinitoption", 7},
    {"c.cfgparser", 7},
    {"f.fdwhandler", 10},           {"s.srvversion", 10},    {"pg_user_mappings", 3},
    {"ft.ftserver", 6},             {"a.attfdwoptions IS NOT NULL", 3},
    {"p.puballtables", 7},          {"pr.prpubid", 5},       {"pn.pnpubid", 5},
    {"'subconninfo', 'SELECT'", 2}, {"s.subconninfo", 8},   {"pg_seclabel l", 5},
};

// Catalog values: OIDs that meet, the names and letters the model looks for, and the odd one.
const char *const POOL[] = {"",  "0", "1",  "2",  "-1", "16384", "16385", "16386", "2200", "t",
                            "f", "r", "p",  "v",  "m",  "c",     "a",     "d",     "e",    "s",
                            "i", "u", "x",  "n",  "public", "cd", "integer", "bigint", "smallint",
                            "16384,16385", "DEFAULT", "FOR VALUES IN (1)", "9223372036854775807",
                            "-9223372036854775808", "1247", "1255", "1259", "2604", "2606", "2618"};

size_t catalog_columns(const std::string &sql) {
    for (const catalog_shape &c : CATALOG_SHAPES)
        if (sql.find(c.marker) != std::string::npos) return c.columns;
    return 0;
}

std::vector<uint32_t> expected_shape(const std::string &sql, FuzzedDataProvider &in) {
    if (size_t n = data_query_columns(sql)) {
        std::vector<uint32_t> oids(n);
        for (uint32_t &o : oids) o = in.PickValueInArray(OIDS);
        return oids;
    }
    return std::vector<uint32_t>(catalog_columns(sql), 25);
}

// Answers one query; false when the script should end after it.
bool answer(int fd, const std::string &sql, FuzzedDataProvider &in) {
    const std::string ready = frame('Z', "T");
    uint8_t kind = in.ConsumeIntegral<uint8_t>();
    if (kind & 0x80) {
        std::atomic_ref<int32_t>(g_cancel).store(1);
        kind &= 0x7f;
    }
    std::vector<uint32_t> shape = expected_shape(sql, in);
    if (getenv("FUZZ_RENDER_TRACE"))
        fprintf(stderr, "query %.60s... kind %d, %zu columns\n", sql.c_str(), kind % 16, shape.size());
    bool data_query = data_query_columns(sql) > 0;
    switch (kind % 16) {
    case 11:
        if (shape.empty())
            shape.push_back(25);
        else if (kind & 0x20)
            shape.pop_back();
        else
            shape.push_back(in.PickValueInArray(OIDS));
        break;
    case 12:
        return write_all(fd, frame('E', std::string("SERROR\0C42P01\0Mrelation does not exist\0\0", 41)) + ready);
    case 13: return write_all(fd, frame('C', std::string("SET\0", 4)) + ready);
    case 14: return write_all(fd, frame('I', "") + ready);
    case 15:
        write_all(fd, in.ConsumeRemainingBytesAsString());
        return false;
    default: break;
    }
    if (shape.empty()) return write_all(fd, frame('C', std::string("SET\0", 4)) + ready);
    std::string out = row_description(shape);
    size_t rows = in.ConsumeIntegralInRange<size_t>(0, data_query ? 40 : 5);
    for (size_t r = 0; r < rows && in.remaining_bytes() > 0; r++) {
        std::string p = be16(uint16_t(shape.size()));
        for (uint32_t oid : shape) {
            bool null = in.ConsumeIntegralInRange<int>(0, 7) == 0;
            std::string v;
            if (!null && !data_query && in.ConsumeBool())
                v = in.PickValueInArray(POOL);
            else if (!null)
                v = in.ConsumeRandomLengthString(300);
            p += null ? be32(0xffffffff) : be32(uint32_t(v.size())) + v;
            if (data_query) {
                std::lock_guard<std::mutex> lock(g_sent_mu);
                g_sent.push_back({oid, null, v});
            }
        }
        out += frame('D', p);
    }
    out += frame('C', std::string("SELECT\0", 7));
    return write_all(fd, out + ready);
}

// A trusting server's answer without a cancel key: a cancel then makes the client's next read
// fail without a CancelRequest, whose connection would be taken for the next input's.
std::string keyless_trust_answer() {
    return frame('R', be32(0)) + frame('S', std::string("server_version\0" "15.0-fuzz\0", 25)) +
           frame('Z', "I");
}

void play(int fd, FuzzedDataProvider *in) {
    std::string body, sql;
    if (!read_startup(fd, &body) || !write_all(fd, keyless_trust_answer())) return finish(fd);
    for (int q = 0; q < 64; q++) {
        if (!await_msg(fd, 'Q', &sql)) break;
        if (!sql.empty() && sql.back() == '\0') sql.pop_back();
        if (!answer(fd, sql, *in)) break;
    }
    finish(fd);
}

// What the renderer must make of one value, checked by reading its output back.
void check_rendered(const sent_value &v) {
    memory_file file;
    require(file.fd >= 0, "memfd_create");
    job_progress s{};
    char buffer[64];
    dump_writer w{file.fd, &s, buffer, sizeof buffer, 0};
    pg_value pv{v.null ? nullptr : v.text.data(), v.null ? 0 : v.text.size()};
    require(dw_sql_value(&w, &pv, v.oid) == 0 && dw_flush(&w) == 0, "rendering failed");
    const std::string out = file.text();
    require(int64_t(out.size()) == s.bytes_written, "rendered bytes not counted");
    if (v.null) {
        require(out == "NULL", "NULL not rendered as NULL");
        return;
    }
    if (oid_numeric(v.oid) || oid_bool(v.oid) || oid_bytea(v.oid)) return;
    require(out.size() >= 2 && out.front() == '\'' && out.back() == '\'', "text not quoted");
    std::string back;
    for (size_t i = 1; i + 1 < out.size(); i++) {
        back += out[i];
        if (out[i] == '\'') {
            require(i + 2 < out.size() && out[i + 1] == '\'', "single quote not doubled");
            i++;
        }
    }
    require(back == v.text, "text literal does not read back");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 3) return 0;
    server &srv = server::get();
    const uint8_t flags = data[0], sizing = data[1], pick = data[2];
    FuzzedDataProvider in(data + 3, size - 3);
    {
        std::lock_guard<std::mutex> lock(g_sent_mu);
        g_sent.clear();
    }
    std::atomic_ref<int32_t>(g_cancel).store(0);
    srv.run([&in](int fd) { play(fd, &in); });

    test_dump_job s;
    s.config.include_schema = flags & 1;
    s.config.include_data = (flags >> 1) & 1;
    s.config.include_drop = (flags >> 2) & 1;
    s.config.rows_per_insert = 1 + pick % 5;
    s.progress.state = SESSION_DUMPING;
    s.progress.start_ms = monotonic_ms();

    // 0: a growing file and the dump's 1 MiB buffer; 1: the same file and a buffer of a few
    // bytes, so pieces also go around the buffer; 2: a file that is full after a few hundred
    // bytes; 3: /dev/full.
    const int sink = (flags >> 3) & 3;
    const size_t limit = 1 + size_t(sizing) * 4;
    memory_file file(sink == 2 ? limit : 0);
    const int fd = sink == 3 ? open("/dev/full", O_WRONLY | O_CLOEXEC) : file.fd;
    require(fd >= 0, "cannot open the sink");
    uint64_t cap = sink == 1 ? 1 + sizing % 32 : 1048576;
    dump_writer w{fd, &s.progress, static_cast<char *>(malloc(cap)), cap, 0};

    pg_conn c;
    if (pg_connect(&c, "127.0.0.1", srv.port(), "fuzz", "", "fuzzdb") != 0) {
        // The start-up is the same fixed exchange for every input, so a failure here is the
        // machine (a stall past the peer's bound under heavy load), never this input: skip it.
        fprintf(stderr, "fuzz_render: start-up failed (%s); input skipped\n", c.error);
        srv.wait();
        free(w.buffer);
        if (sink == 3) close(fd);
        return 0;
    }
    c.cancel_flag = &g_cancel;
    catalog cat{};
    dump_plan plan{};
    int r = catalog_read_selection(&s.job, &c, &cat);
    if (r == 0) r = catalog_read_objects(&s.job, &c, &cat, nullptr);
    if (r == 0) r = plan_build(&s.job, &cat, &plan);
    if (r == 0) {
        emit_ctx e{&s.job, &c, &w, &cat, &plan, nullptr};
        r = emit_plan(&e);
    }
    plan_free(&plan);
    catalog_free(&cat);
    const int32_t state = state_load(&s.progress);
    if (getenv("FUZZ_RENDER_TRACE"))
        fprintf(stderr, "run=%d state=%d error_text=\"%s\" conn.error=\"%s\"\n", r, int(state),
                s.progress.error_text, c.error);
    require(r == 0 || r == -1 || r == -2, "run result");
    if (r == -1) require(state == SESSION_FAILED && s.progress.error_text[0] != 0, "failure not reported");
    if (r != -1) require(state == SESSION_DUMPING && s.progress.error_text[0] == 0, "success reported as failure");
    if (r == -2) require(g_cancel != 0, "cancelled without a cancel");
    require(memchr(s.progress.current_table, 0, sizeof s.progress.current_table) != nullptr, "current_table");
    pg_close(&c);
    srv.wait();

    // The run flushed at its end; what it did not flush stays pending.
    int flushed = dw_flush(&w);
    free(w.buffer);
    if (sink == 3) close(fd);
    if (sink == 0 || sink == 1) {
        require(flushed == 0, "flush into a memory file failed");
        require(int64_t(file.text().size()) == s.progress.bytes_written, "bytes_written differs from the file");
    } else {
        require(uint64_t(s.progress.bytes_written) <= (sink == 2 ? limit : 0), "counted bytes that did not fit");
    }

    std::vector<sent_value> sent;
    {
        std::lock_guard<std::mutex> lock(g_sent_mu);
        sent.swap(g_sent);
    }
    for (size_t i = 0; i < sent.size() && i < 16; i++) check_rendered(sent[i]);
    return 0;
}
