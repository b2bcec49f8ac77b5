// Runs dumps through the exported job calls and waits for them, plus small file and process
// helpers for the dump tests. Header-only, so that a test linking it needs nothing but the
// library's own symbols.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "relsnap.h"
#include "resource_use.h"

// What a finished dump left: its final state and its last answers, read before the slot is freed.
struct dump_outcome {
    int slot = -1;
    int state = -1;
    std::string result;
    std::string progress;
    std::string start_error;  // relsnap_last_error() when the start itself failed
};

// Polls until the slot is in a terminal state; returns it.
inline int dump_wait(int slot) {
    int st;
    while ((st = relsnap_status(slot)) == SESSION_STARTING || st == SESSION_DUMPING)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return st;
}

// Starts a dump, waits for its end, keeps its answers and frees the slot (which waits for the
// worker to close the file).
inline dump_outcome run_dump(const std::string &config) {
    dump_outcome o;
    o.slot = relsnap_start(config.c_str());
    if (o.slot < 0) {
        o.start_error = relsnap_last_error();
        return o;
    }
    o.state = dump_wait(o.slot);
    o.result = relsnap_result(o.slot);
    o.progress = relsnap_progress(o.slot);
    relsnap_free(o.slot);
    return o;
}

// A file name in /tmp unique to this process and the given tag.
inline std::string dump_path(const std::string &tag) {
    return "/tmp/relsnap_" + tag + "_" + std::to_string(getpid()) + ".sql";
}

inline std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline bool file_exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

// The JSON number member "key" of an answer, or -1.
inline long long json_number(const std::string &answer, const std::string &key) {
    size_t at = answer.find("\"" + key + "\":");
    if (at == std::string::npos) return -1;
    return atoll(answer.c_str() + at + key.size() + 3);
}
