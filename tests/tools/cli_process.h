// Runs a built program of the tree as a child process for the tests of tests/tools/: on pipes
// (stdout and stderr apart, stdin from /dev/null) or on a pseudo-terminal, with an environment
// that starts from the test's own, less every PG* variable and HOME, plus the given additions.
// The reads wait on the child's output, never on a clock; a generous poll limit only keeps a
// broken child from hanging the suite, and finish_within bounds a child that must not hang.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <vector>

extern char **environ;

namespace cli_test {

constexpr int k_safety_ms = 120000;

inline std::vector<std::string> child_env(const std::map<std::string, std::string> &add) {
    std::vector<std::string> env;
    for (char **e = environ; *e; ++e) {
        std::string kv = *e;
        std::string key = kv.substr(0, kv.find('='));
        if (key.rfind("PG", 0) == 0 || key == "HOME" || key == "RELSNAP_LIBRARY") continue;
        if (add.count(key)) continue;
        env.push_back(kv);
    }
    for (const auto &[k, v] : add) env.push_back(k + "=" + v);
    return env;
}

inline std::vector<char *> c_array(std::vector<std::string> &v) {
    std::vector<char *> out;
    for (auto &s : v) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

struct child {
    pid_t pid = -1;
    int out_fd = -1, err_fd = -1;  // on a pseudo-terminal, out_fd is the master and err_fd -1
    std::string out, err;
    int status = -1;

    // Reads what is ready on the child's streams, waiting at most limit_ms; returns false when
    // every stream has ended or the limit passed.
    bool pump(int limit_ms = k_safety_ms) {
        pollfd fds[2];
        int n = 0;
        if (out_fd >= 0) fds[n++] = {out_fd, POLLIN, 0};
        if (err_fd >= 0) fds[n++] = {err_fd, POLLIN, 0};
        if (n == 0) return false;
        if (poll(fds, nfds_t(n), limit_ms) <= 0) return false;
        for (int i = 0; i < n; ++i) {
            if (!fds[i].revents) continue;
            char buf[65536];
            ssize_t r = read(fds[i].fd, buf, sizeof buf);
            std::string &dst = fds[i].fd == out_fd ? out : err;
            if (r > 0) {
                dst.append(buf, size_t(r));
            } else if (!(r < 0 && errno == EINTR)) {
                // End of a pipe, or EIO on a terminal master whose other side has closed.
                if (fds[i].fd == out_fd) {
                    close(out_fd);
                    out_fd = -1;
                } else {
                    close(err_fd);
                    err_fd = -1;
                }
            }
        }
        return true;
    }
    // Waits until text shows on stdout (or on stderr when on_err); false if the child ended first.
    bool wait_for(const std::string &text, bool on_err = false) {
        for (;;) {
            if ((on_err ? err : out).find(text) != std::string::npos) return true;
            if (!pump()) return false;
        }
    }
    void send(const std::string &text) {
        ssize_t w = write(out_fd, text.data(), text.size());
        (void)w;
    }
    // Reads everything, reaps the child and returns its exit status (128 + n for signal n).
    int finish() {
        while (pump()) {
        }
        if (out_fd >= 0) close(out_fd);
        if (err_fd >= 0) close(err_fd);
        out_fd = err_fd = -1;
        if (pid > 0) {
            int st = 0;
            if (waitpid(pid, &st, 0) == pid)
                status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            pid = -1;
        }
        return status;
    }
    // As finish(), but a child still running after limit_ms is killed and -1 returned.
    int finish_within(int limit_ms) {
        timespec start{}, now{};
        clock_gettime(CLOCK_MONOTONIC, &start);
        for (;;) {
            clock_gettime(CLOCK_MONOTONIC, &now);
            long spent =
                (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
            if (spent >= limit_ms || !pump(int(limit_ms - spent))) break;
        }
        if (out_fd < 0 && err_fd < 0) return finish();
        kill(pid, SIGKILL);
        finish();
        return status = -1;
    }
    ~child() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            finish();
        }
    }
};

// Starts the program on pipes.
inline void spawn(child &c, const std::string &program, std::vector<std::string> args,
                  const std::map<std::string, std::string> &env_add) {
    std::vector<std::string> env = child_env(env_add);
    args.insert(args.begin(), program);
    int o[2], e[2];
    if (pipe2(o, O_CLOEXEC) != 0 || pipe2(e, O_CLOEXEC) != 0) return;
    c.pid = fork();
    if (c.pid == 0) {
        int devnull = open("/dev/null", O_RDONLY);
        dup2(devnull, 0);
        dup2(o[1], 1);
        dup2(e[1], 2);
        auto argv = c_array(args);
        auto envp = c_array(env);
        execve(program.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    close(o[1]);
    close(e[1]);
    c.out_fd = o[0];
    c.err_fd = e[0];
}

// Starts the program on a new pseudo-terminal, which becomes its controlling terminal and its
// stdin, stdout and stderr; everything it writes arrives in c.out.
inline void spawn_pty(child &c, const std::string &program, std::vector<std::string> args,
                      const std::map<std::string, std::string> &env_add) {
    std::vector<std::string> env = child_env(env_add);
    args.insert(args.begin(), program);
    winsize ws{};
    ws.ws_col = 100;
    ws.ws_row = 30;
    int master = -1;
    c.pid = forkpty(&master, nullptr, nullptr, &ws);
    if (c.pid == 0) {
        auto argv = c_array(args);
        auto envp = c_array(env);
        execve(program.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    c.out_fd = master;
}

struct result {
    int status;
    std::string out, err;
};

inline result run(const std::string &program, const std::vector<std::string> &args,
                  const std::map<std::string, std::string> &env_add = {}) {
    child c;
    spawn(c, program, args, env_add);
    int st = c.finish();
    return {st, c.out, c.err};
}

}  // namespace cli_test
