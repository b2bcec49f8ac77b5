// What the command asks of the terminal: a password typed with echo off (the terminal's
// settings restored on every way out), and the width that the progress line fits in; and the
// wiping of the secrets it held.
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "program.h"

namespace cli {

// Reads a password from the controlling terminal with echo off; the terminal's settings come
// back on every way out, a Ctrl-C during the prompt included.
bool prompt_password(const std::string &user, std::string &out, std::string *error) {
    int fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        *error = std::string("cannot prompt for a password: /dev/tty: ") + strerror(errno);
        return false;
    }
    termios saved{}, quiet{};
    bool have_termios = tcgetattr(fd, &saved) == 0;
    if (have_termios) {
        quiet = saved;
        quiet.c_lflag &= ~tcflag_t(ECHO);
        quiet.c_lflag |= ECHONL;
        tcsetattr(fd, TCSAFLUSH, &quiet);
    }
    struct sigaction sa{}, old_int{}, old_term{};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, &old_int);
    sigaction(SIGTERM, &sa, &old_term);

    const std::string ask = "Password for user " + terminal_text(user) + ": ";
    ssize_t w = write(fd, ask.data(), ask.size());
    (void)w;
    bool ok = true;
    out.clear();
    for (;;) {
        char c;
        ssize_t r = read(fd, &c, 1);
        if (r == 1) {
            if (c == '\n') break;
            out += c;
            continue;
        }
        if (r < 0 && errno == EINTR && !g_stop_signal) continue;
        if (r == 0 && !out.empty()) break;
        ok = false;
        *error = g_stop_signal ? "password prompt interrupted" : "no password entered";
        break;
    }
    if (!out.empty() && out.back() == '\r') out.pop_back();
    if (have_termios) tcsetattr(fd, TCSAFLUSH, &saved);
    sigaction(SIGINT, &old_int, nullptr);
    sigaction(SIGTERM, &old_term, nullptr);
    close(fd);
    return ok;
}

// Clears a secret's bytes before its memory is given back.
void wipe(std::string &s) {
    volatile char *p = s.data();
    for (size_t i = 0; i < s.size(); ++i) p[i] = 0;
    s.clear();
}

size_t terminal_width() {
    winsize ws{};
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 10) return ws.ws_col;
    return 80;
}

}  // namespace cli
