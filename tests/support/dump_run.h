// Runs dumps through the exported job calls and waits for them, plus small file, folder and
// process helpers for the dump tests: a scratch folder, the temporary files a dump leaves beside
// its output, a psql session of its own that holds a lock while a dump runs, and a connection
// that holds a table's lock.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pg_client.h"
#include "relsnap.h"
#include "resource_use.h"
#include "test_server.h"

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

inline void write_file(const std::string &path, const std::string &text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// The names in a folder, sorted, without "." and "..".
inline std::vector<std::string> folder_entries(const std::string &dir) {
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d)) {
            std::string n = e->d_name;
            if (n != "." && n != "..") names.push_back(n);
        }
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// The temporary files that a dump to path has left beside it (".name.<suffix>.tmp").
inline std::vector<std::string> leftover_temp_files(const std::string &path) {
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    std::string prefix = "." + path.substr(slash == std::string::npos ? 0 : slash + 1) + ".";
    std::vector<std::string> left;
    for (const std::string &n : folder_entries(dir))
        if (n.rfind(prefix, 0) == 0) left.push_back(n);
    return left;
}

// A folder of the test's own under /tmp, emptied (one level) and removed at the end.
struct scratch_dir {
    std::string path;
    scratch_dir() {
        char tmpl[] = "/tmp/relsnap_scratch_XXXXXX";
        path = mkdtemp(tmpl) ? tmpl : "";
    }
    ~scratch_dir() {
        for (const std::string &n : folder_entries(path)) unlink((path + "/" + n).c_str());
        rmdir(path.c_str());
    }
    std::string operator/(const std::string &name) const { return path + "/" + name; }
};

// A source and a restored database named by a prefix and a tag, dropped on every way out; the
// script lives in a scratch folder of the test's own.
struct database_pair {
    std::string source, restored;
    scratch_dir dir;
    std::string script = dir / "dump.sql";
    database_pair(const std::string &prefix, const std::string &tag)
        : source(prefix + tag + "_src"), restored(prefix + tag + "_dst") {}
    ~database_pair() {
        test_drop_database(source);
        test_drop_database(restored);
    }
};

// What a shell command writes on its standard output, and its exit status.
inline std::string command_output(const std::string &command, int *status) {
    std::string out;
    FILE *p = popen(command.c_str(), "r");
    if (!p) return out;
    char buf[65536];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    *status = pclose(p);
    return out;
}

// psql on the test server's database db, stopping at the first error.
inline std::string psql_command(const std::string &db) {
    const test_server_facts &t = test_server();
    return t.pgbin + "/psql -X -q -v ON_ERROR_STOP=1 -h " + t.host + " -p " +
           std::to_string(t.port) + " -U " + t.superuser + " -d " + db;
}

// Polls a query through psql until it prints want (bounded: about 30 s); true when it did.
inline bool await_output(const std::string &db, const std::string &sql, const std::string &want) {
    for (int i = 0; i < 600; i++) {
        if (test_psql_output(db, sql) == want + "\n") return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// A psql session of its own, named by its application_name, that runs sql (for instance: take
// a lock, then sleep) until end() ends its backend, which rolls back whatever it holds.
struct background_psql {
    pid_t pid = -1;
    std::string app;

    // Everything is built before the fork: the child only redirects and runs psql.
    void start(const std::string &db, const std::string &sql, const std::string &name) {
        const test_server_facts &t = test_server();
        app = name;
        std::vector<std::string> args = {t.pgbin + "/psql", "-X", "-q", "-h", t.host, "-p",
                                         std::to_string(t.port), "-U", t.superuser, "-d", db,
                                         "-c", sql};
        std::vector<std::string> env = {"PGAPPNAME=" + name};
        for (char **e = environ; *e; e++)
            if (std::string(*e).rfind("PGAPPNAME=", 0) != 0) env.push_back(*e);
        std::vector<char *> argv, envp;
        for (std::string &a : args) argv.push_back(a.data());
        for (std::string &e : env) envp.push_back(e.data());
        argv.push_back(nullptr);
        envp.push_back(nullptr);
        pid = fork();
        if (pid == 0) {
            int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            dup2(null, 2);
            execve(argv[0], argv.data(), envp.data());
            _exit(127);
        }
    }
    // psql's exit status once it has ended by itself.
    int wait() {
        int status = 0;
        if (pid > 0) waitpid(pid, &status, 0);
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    void end() {
        if (pid <= 0) return;
        test_psql("postgres", "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE "
                              "application_name = " + sql_lit(app));
        wait();
    }
    ~background_psql() { end(); }
};

// A connection of the test's own that holds ACCESS EXCLUSIVE on a table from its construction
// (error says why not, when it could not) until release(), which ends its transaction.
struct table_lock {
    pg_conn conn;
    std::string error;
    table_lock(const std::string &db, const std::string &table) {
        const test_server_facts &t = test_server();
        pg_meta meta{};
        if (pg_connect(&conn, t.host.c_str(), t.port, t.superuser.c_str(), "", db.c_str()) != 0 ||
            pg_query(&conn, "BEGIN", &meta) != 0 ||
            pg_query(&conn, ("LOCK TABLE " + table + " IN ACCESS EXCLUSIVE MODE").c_str(),
                     &meta) != 0)
            error = conn.error[0] ? conn.error : "no lock";
    }
    void release() { pg_close(&conn); }
    ~table_lock() { release(); }
};
