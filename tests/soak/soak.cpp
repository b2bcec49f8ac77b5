// The soak driver: a host that loads the library and keeps all four dump slots busy for a set
// time, polling every slot's progress at a high rate, and checks every finished script byte for
// byte against a reference made once before (the data does not change during the soak). A dump
// that fails, differs, goes past its deadline, or whose progress goes back, is counted; the
// summary goes to stdout, and the exit status is 0 only when none was.
//
//   relsnap_soak reference CONFIG_JSON_TEMPLATE OUT_FILE
//   relsnap_soak run CONFIG_JSON_TEMPLATE REFERENCE_FILE OUT_DIR SECONDS [DEADLINE_SECONDS]
//
// CONFIG_JSON_TEMPLATE is a configuration document without "out_path"; the driver adds it.
#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "relsnap.h"

namespace {

using clock_type = std::chrono::steady_clock;
// run expects relsnap_start(i) to land in slot i, so the process must hold no dump besides these.
constexpr int SLOTS = 4;

// Inserts the member before the last closing brace, with a comma unless the object is empty:
// {"port":1} becomes {"port":1,"out_path":"x"}, while {} becomes {"out_path":"x"}. The path goes
// in unescaped, so it must hold no quote or backslash. A template without a closing brace is
// returned unchanged.
std::string with_out_path(const std::string &tmpl, const std::string &path) {
    std::string doc = tmpl;
    size_t close = doc.rfind('}');
    if (close == std::string::npos) return doc;
    // With the opening brace among the skipped characters, the first one left is the closing brace
    // only when the object has no members.
    bool empty = doc.find_first_not_of(" \t\r\n{", 0) == close;
    doc.insert(close, std::string(empty ? "" : ",") + "\"out_path\":\"" + path + "\"");
    return doc;
}

// Takes the first "key": in the answer and lets atoll read what follows. The quotes and colon in
// the pattern keep "rows" from matching "rows_written". A missing key gives -1, which run counts
// as a bad answer.
long long number(const std::string &answer, const char *key) {
    std::string k = std::string("\"") + key + "\":";
    size_t at = answer.find(k);
    return at == std::string::npos ? -1 : atoll(answer.c_str() + at + k.size());
}

// Byte-for-byte comparison without holding either file in memory.
bool same_file(const std::string &a, const std::string &b, long long *where) {
    FILE *fa = fopen(a.c_str(), "rb"), *fb = fopen(b.c_str(), "rb");
    // A file that does not open makes the two differ at offset 0.
    bool same = fa && fb;
    long long pos = 0;
    // Static keeps these 2 MB off the stack, but also means that only one thread at a time may
    // call this.
    static char ba[1 << 20], bb[1 << 20];
    while (same) {
        size_t na = fread(ba, 1, sizeof ba, fa), nb = fread(bb, 1, sizeof bb, fb);
        // Only the length both blocks share is compared. If that part is equal but one file is
        // shorter, the difference is reported where the shorter one ends: 10 and 12 bytes with the
        // same first 10 give 10.
        size_t n = na < nb ? na : nb;
        if (memcmp(ba, bb, n) != 0) {
            for (size_t i = 0; i < n; i++)
                if (ba[i] != bb[i]) {
                    // pos holds the bytes of the earlier equal blocks, so index 5 of the second
                    // block is reported as 1048576 + 5 = 1048581.
                    pos += long(i);
                    break;
                }
            same = false;
        } else if (na != nb) {
            pos += long(n);
            same = false;
        } else if (na == 0) {
            break;
        } else {
            pos += long(n);
        }
    }
    if (fa) fclose(fa);
    if (fb) fclose(fb);
    *where = pos;
    return same;
}

int count_entries(const char *dir) {
    DIR *d = opendir(dir);
    if (!d) return -1;
    int n = 0;
    while (dirent *e = readdir(d))
        if (e->d_name[0] != '.') n++;
    closedir(d);
    // While /proc/self/fd is being read, the descriptor opendir holds is listed too. With 0, 1 and
    // 2 open the loop counts four, and this returns three.
    return n - (strcmp(dir, "/proc/self/fd") == 0 ? 1 : 0);
}

int make_reference(const std::string &tmpl, const std::string &out) {
    auto t0 = clock_type::now();
    int slot = relsnap_start(with_out_path(tmpl, out).c_str());
    if (slot < 0) {
        fprintf(stderr, "soak: cannot start the reference dump: %s\n", relsnap_last_error());
        return 1;
    }
    int st;
    while ((st = relsnap_status(slot)) == SESSION_STARTING || st == SESSION_DUMPING)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The answer has to be copied out before the slot is freed.
    std::string result = relsnap_result(slot);
    relsnap_free(slot);
    double secs = std::chrono::duration<double>(clock_type::now() - t0).count();
    if (st != SESSION_DONE) {
        fprintf(stderr, "soak: reference dump failed: %s\n", result.c_str());
        return 1;
    }
    printf("reference: %s in %.2f s\n", result.c_str(), secs);
    return 0;
}

// start replaces the whole record for each dump, so the counters begin at zero again and a new
// dump's low numbers do not look like a step back.
struct slot_run {
    bool busy = false;
    std::string path;
    clock_type::time_point started;
    long long rows = 0, bytes = 0, tables = 0;  // last progress seen
};

struct totals {
    long long done = 0, failed = 0, mismatched = 0, hung = 0, went_back = 0, bad_answers = 0;
    long long polls = 0, bytes = 0;
    double longest = 0;
};

int run(const std::string &tmpl, const std::string &ref, const std::string &dir, double seconds,
        double deadline) {
    // Taken before the first dump starts; the same counts at the end must match, so a descriptor
    // or thread left behind by the library fails the run.
    const int fds0 = count_entries("/proc/self/fd");
    const int threads0 = count_entries("/proc/self/task");
    totals t;
    slot_run slots[SLOTS];
    long long serial = 0;
    const auto end = clock_type::now() + std::chrono::duration<double>(seconds);
    auto next_report = clock_type::now() + std::chrono::seconds(30);

    // Starts the next dump in slot i. On failure busy stays false, so the slot is left idle for
    // the rest of the run. The serial number gives each dump its own file name, so a kept file is
    // never overwritten by a later dump.
    auto start = [&](int i) {
        slot_run &s = slots[i];
        s = slot_run();
        s.path = dir + "/soak_" + std::to_string(i) + "_" + std::to_string(serial++) + ".sql";
        int got = relsnap_start(with_out_path(tmpl, s.path).c_str());
        if (got != i) {
            fprintf(stderr, "soak: start in slot %d gave %d: %s\n", i, got, relsnap_last_error());
            t.failed++;
            return;
        }
        s.busy = true;
        s.started = clock_type::now();
    };

    for (int i = 0; i < SLOTS; i++) start(i);
    bool stuck = false;
    for (;;) {
        bool any = false;
        for (int i = 0; i < SLOTS; i++) {
            slot_run &s = slots[i];
            if (!s.busy) continue;
            any = true;
            std::string p = relsnap_progress(i);
            t.polls++;
            long long st = number(p, "state"), rows = number(p, "rows_written"),
                      bytes = number(p, "bytes_written"), tables = number(p, "tables_done");
            // The last test catches an answer cut short. It must stay last: an empty answer
            // already fails on its missing state, so p.back() is not reached on an empty string.
            if (st < 0 || st > SESSION_FAILED || rows < 0 || bytes < 0 || tables < 0 || p.back() != '}') {
                fprintf(stderr, "soak: slot %d answered %s\n", i, p.c_str());
                t.bad_answers++;
            }
            // Compared with the previous poll, not the highest value seen: 500, 480, 490 rows
            // count as one regression. A missing number reads as -1 and so counts here as well.
            if (rows < s.rows || bytes < s.bytes || tables < s.tables) {
                fprintf(stderr, "soak: slot %d went back: %s\n", i, p.c_str());
                t.went_back++;
            }
            s.rows = rows;
            s.bytes = bytes;
            s.tables = tables;
            double age = std::chrono::duration<double>(clock_type::now() - s.started).count();
            if (st == SESSION_STARTING || st == SESSION_DUMPING) {
                if (age > deadline) {
                    fprintf(stderr, "soak: slot %d past its deadline (%.0f s): %s\n", i, age, p.c_str());
                    t.hung++;
                    // The pass still finishes the other slots, but nothing new is started.
                    stuck = true;
                }
                continue;
            }
            std::string result = relsnap_result(i);
            // Freeing waits for the worker to close the file, so the comparison below reads a
            // finished script.
            relsnap_free(i);
            s.busy = false;
            if (age > t.longest) t.longest = age;
            long long where = 0;
            if (st != SESSION_DONE) {
                bool keep = t.failed < 3;
                fprintf(stderr, "soak: slot %d ended %lld: %s%s%s\n", i, st, result.c_str(),
                        keep ? " (file kept: " : "", keep ? (s.path + ")").c_str() : "");
                if (!keep) unlink(s.path.c_str());
                t.failed++;
            } else if (!same_file(s.path, ref, &where)) {
                // The first few are kept for a look; the rest would only fill the disk.
                bool keep = t.mismatched < 3;
                fprintf(stderr, "soak: %s differs from the reference at byte %lld%s\n",
                        s.path.c_str(), where, keep ? " (kept)" : "");
                if (!keep) unlink(s.path.c_str());
                t.mismatched++;
            } else {
                t.done++;
                t.bytes += number(result, "bytes");
                unlink(s.path.c_str());
            }
            // After the set time the slots are only drained, so the run outlasts SECONDS until the
            // last dumps end.
            if (clock_type::now() < end && !stuck) start(i);
        }
        if (stuck || !any) break;
        if (clock_type::now() > next_report) {
            printf("... %lld dumps checked, %lld polls\n", t.done, t.polls);
            fflush(stdout);
            next_report += std::chrono::seconds(30);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    if (stuck) {
        // A worker that does not end cannot be joined; leave without waiting for it.
        printf("soak: FAILED (a dump hung)\n");
        fflush(stdout);
        // _exit skips stdio's flushing, hence the fflush before it.
        _exit(2);
    }
    int fds = count_entries("/proc/self/fd"), threads = count_entries("/proc/self/task");
    printf("soak: %lld dumps identical to the reference (%.1f GB), %lld failed, %lld differed, "
           "%lld hung, %lld progress regressions, %lld bad answers, %lld progress polls, "
           "longest dump %.1f s; descriptors %d -> %d, threads %d -> %d\n",
           t.done, double(t.bytes) / 1e9, t.failed, t.mismatched, t.hung, t.went_back, t.bad_answers,
           t.polls, t.longest, fds0, fds, threads0, threads);
    // Requiring one finished dump keeps a run that compared nothing from passing.
    bool ok = t.done > 0 && t.failed == 0 && t.mismatched == 0 && t.hung == 0 && t.went_back == 0 &&
              t.bad_answers == 0 && fds == fds0 && threads == threads0;
    printf("soak: %s\n", ok ? "PASSED" : "FAILED");
    return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
    std::vector<std::string> a(argv + 1, argv + argc);
    if (a.size() == 3 && a[0] == "reference") return make_reference(a[1], a[2]);
    // SECONDS of 0 still checks one dump per slot, since the first four start unconditionally. The
    // deadline defaults to 300 seconds per dump.
    if ((a.size() == 5 || a.size() == 6) && a[0] == "run")
        return run(a[1], a[2], a[3], atof(a[4].c_str()), a.size() == 6 ? atof(a[5].c_str()) : 300);
    fprintf(stderr,
            "usage: %s reference CONFIG OUT_FILE\n"
            "       %s run CONFIG REFERENCE OUT_DIR SECONDS [DEADLINE_SECONDS]\n",
            argv[0], argv[0]);
    return 2;
}
