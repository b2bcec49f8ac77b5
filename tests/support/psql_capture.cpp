// Runs psql (or another program) with stdout and stderr on two pipes that are drained together, so that neither can
// fill up and stall the child; every descriptor is closed and the child reaped on every path.
#include "psql_capture.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include "test_server.h"

// Runs a child program to its end and returns its output and exit status. test_psql_capture only
// puts the connection options in front of the caller's arguments; program_capture forks, executes
// the program and collects from both pipes until each reaches its end. Only then does it wait for
// the child.
psql_outcome test_psql_capture(const std::string &database, const std::vector<std::string> &args) {
    const auto &t = test_server();
    std::vector<std::string> argv = {t.pgbin + "/psql", "-X", "-q", "-v", "ON_ERROR_STOP=1",
                                     "-h", t.host, "-p", std::to_string(t.port),
                                     "-U", t.superuser, "-d", database};
    argv.insert(argv.end(), args.begin(), args.end());
    return program_capture(argv);
}

psql_outcome program_capture(std::vector<std::string> argv) {
    // These point into argv's strings, so argv must not change before execv. Building the list
    // before the fork also spares the child any allocation.
    std::vector<char *> cargv;
    for (auto &a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);

    psql_outcome result;
    int out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
    if (pipe(out_pipe) != 0) return result;
    if (pipe(err_pipe) != 0) {
        close(out_pipe[0]);
        close(out_pipe[1]);
        return result;
    }
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out_pipe[1], 1);
        dup2(err_pipe[1], 2);
        int devnull_in = open("/dev/null", O_RDONLY);
        if (devnull_in >= 0) {
            dup2(devnull_in, 0);
            close(devnull_in);
        }
        close(out_pipe[0]);
        close(out_pipe[1]);
        close(err_pipe[0]);
        close(err_pipe[1]);
        execv(cargv[0], cargv.data());
        // Reached only if execv failed. _exit skips the exit handlers and stdio buffers copied
        // from the parent.
        _exit(127);
    }
    // While the parent held a write end, read would never report the end of the output and the
    // loop below would not finish.
    close(out_pipe[1]);
    close(err_pipe[1]);
    if (pid < 0) {
        close(out_pipe[0]);
        close(err_pipe[0]);
        return result;
    }
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string *sinks[2] = {&result.out, &result.err};
    int open_count = 2;
    char buf[65536];
    while (open_count > 0) {
        if (poll(fds, 2, -1) < 0) break;
        for (int i = 0; i < 2; i++) {
            // POLLHUP counts as well, because a pipe whose writers have gone may report that
            // alone; the read then returns 0.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t r = read(fds[i].fd, buf, sizeof buf);
            if (r > 0) {
                sinks[i]->append(buf, size_t(r));
            } else {
                close(fds[i].fd);
                // poll ignores negative descriptors, so the other pipe can be drained alone.
                fds[i].fd = -1;
                open_count--;
            }
        }
    }
    for (auto &f : fds)
        if (f.fd >= 0) close(f.fd);
    int status = 0;
    waitpid(pid, &status, 0);
    // A child ended by a signal has no exit code and gives -1.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}
