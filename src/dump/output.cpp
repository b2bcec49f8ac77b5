// The dump's output file. A run never destroys a good file: a regular file at out_path (or none)
// is replaced only by a complete script, written to a temporary file beside it, brought to disk
// and renamed over it once the run has succeeded; a failed run removes its temporary file. Other
// kinds of file (pipes, terminals, devices), and a descriptor that the host hands over, are
// written directly.
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>

#include "common/threads.h"
#include "dump/dump_internal.h"

enum { SYMLINK_HOPS = 40, TEMP_TRIES = 16, TEMP_BASE_MAX = 200, PIPE_WAIT_MS = 20 };

// While a run that syncs its script writes it, a thread of its own brings what has been written
// to disk every FLUSH_EVERY_MS, once FLUSH_MIN more is there, while the rows are still being
// read. A disk that caches writes (most virtual ones do) would otherwise keep the whole script
// until the final sync, which would then wait for all of it at once.
enum { FLUSH_EVERY_MS = 100 };
constexpr off_t FLUSH_MIN = off_t(16) << 20;

struct output_flusher {
    pthread_t thread;
    int fd;  // the script's file
    thread_monitor monitor;
    bool stop;    // under the monitor's lock: the run is ending
    bool failed;  // under the monitor's lock: a sync failed, which a later sync may not report
};

static bool flusher_stopping(output_flusher *f) {
    pthread_mutex_lock(&f->monitor.lock);
    if (!f->stop) monitor_wait_ms(&f->monitor, FLUSH_EVERY_MS);
    bool stop = f->stop;
    pthread_mutex_unlock(&f->monitor.lock);
    return stop;
}

static void *flusher_main(void *arg) {
    auto *f = static_cast<output_flusher *>(arg);
    off_t synced = 0;
    while (!flusher_stopping(f)) {
        struct stat st;
        if (fstat(f->fd, &st) != 0 || st.st_size - synced < FLUSH_MIN) continue;
        if (fdatasync(f->fd) != 0) {
            pthread_mutex_lock(&f->monitor.lock);
            f->failed = true;
            pthread_mutex_unlock(&f->monitor.lock);
            return nullptr;
        }
        synced = st.st_size;
    }
    return nullptr;
}

// Without the thread the run is as right, its final sync only longer.
static void flusher_start(dump_output *o) {
    auto *f = static_cast<output_flusher *>(calloc(1, sizeof(output_flusher)));
    if (f == nullptr) return;
    f->fd = o->fd;
    monitor_init(&f->monitor);
    if (start_quiet_thread(&f->thread, flusher_main, f) == 0) {
        o->flusher = f;
        return;
    }
    monitor_destroy(&f->monitor);
    free(f);
}

// Stops the thread; false when one of its syncs failed.
static bool flusher_stop(dump_output *o) {
    output_flusher *f = o->flusher;
    if (f == nullptr) return true;
    pthread_mutex_lock(&f->monitor.lock);
    f->stop = true;
    pthread_cond_broadcast(&f->monitor.changed);
    pthread_mutex_unlock(&f->monitor.lock);
    pthread_join(f->thread, nullptr);
    // The thread has ended: what it wrote is the caller's to read.
    bool ok = !f->failed;
    monitor_destroy(&f->monitor);
    free(f);
    o->flusher = nullptr;
    return ok;
}

void worker_fail_errno(dump_job *s, const char *what, int err) {
    char text[SESSION_TEXT_CAP], reason[128];
    // A text cut at the cap is still worth reporting, so the length is only checked for errors.
    const int n = err == 0 ? snprintf(text, sizeof text, "%s", what)
                           : snprintf(text, sizeof text, "%s: %s", what,
                                      strerror_r(err, reason, sizeof reason));
    if (n < 0) text[0] = '\0';
    worker_fail(s, text);
}

static int open_failed(dump_job *s, const char *path, int err) {
    char what[SESSION_TEXT_CAP];
    snprintf(what, sizeof what, "could not open output file \"%.400s\"", path);
    worker_fail_errno(s, what, err);
    return -1;
}

// The length of the folder part of path, up to and including its last slash (0 when none).
static size_t folder_length(const char *path) {
    const char *slash = strrchr(path, '/');
    return slash ? size_t(slash - path) + 1 : 0;
}

// Follows a chain of symbolic links that ends in a missing file, so that the script is created
// where the last link points. 0 with target set, -1 when the chain is too long or too deep.
static int follow_dangling(const char *path, char *target) {
    char link[PATH_MAX];
    snprintf(target, PATH_MAX, "%s", path);
    for (int hop = 0; hop < SYMLINK_HOPS; hop++) {
        struct stat st;
        if (lstat(target, &st) != 0 || !S_ISLNK(st.st_mode)) return 0;
        ssize_t n = readlink(target, link, sizeof link - 1);
        if (n < 0) return -1;
        link[n] = '\0';
        if (link[0] == '/') {
            memcpy(target, link, size_t(n) + 1);
            continue;
        }
        size_t keep = folder_length(target);
        if (keep + size_t(n) + 1 > PATH_MAX) {
            errno = ENAMETOOLONG;
            return -1;
        }
        memcpy(target + keep, link, size_t(n) + 1);
    }
    errno = ELOOP;
    return -1;
}

// A name that no other run picks: random bytes from the kernel, or the clock and the thread's
// stack address when those cannot be had.
static uint64_t temp_suffix() {
    uint64_t v = 0;
    if (getrandom(&v, sizeof v, GRND_NONBLOCK) != ssize_t(sizeof v)) {
        struct timespec ts;
        clock_gettime(CLOCK_REALTIME, &ts);
        v = uint64_t(ts.tv_nsec) ^ (uint64_t(ts.tv_sec) << 30) ^ uint64_t(uintptr_t(&ts));
    }
    return v;
}

// Creates the temporary file beside o->target, exclusively. A new file gets what a plain create
// would give it (0666 less the umask, applied by the kernel); a replaced one keeps its mode and,
// where the process may set them, its owner and group.
static int create_temp(dump_output *o, const struct stat *existing) {
    size_t keep = folder_length(o->target);
    const char *base = o->target + keep;
    int base_len = int(strnlen(base, TEMP_BASE_MAX));
    for (int attempt = 0; attempt < TEMP_TRIES; attempt++) {
        int n = snprintf(o->temp, sizeof o->temp, "%.*s.%.*s.%016llx.tmp", int(keep), o->target,
                         base_len, base, (unsigned long long)temp_suffix());
        if (n < 0 || size_t(n) >= sizeof o->temp) {
            errno = ENAMETOOLONG;
            break;
        }
        int fd = open(o->temp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY,
                      existing ? 0600 : 0666);
        if (fd < 0 && errno == EEXIST) continue;
        if (fd < 0) break;
        if (existing) {
            if (existing->st_uid != geteuid() || existing->st_gid != getegid())
                (void)!fchown(fd, existing->st_uid, existing->st_gid);
            (void)fchmod(fd, existing->st_mode & 07777);
        }
        return fd;
    }
    o->temp[0] = '\0';
    return -1;
}

// Opens a file that is not replaced. A pipe without a reader yet is waited for, with an eye on
// the cancel flag, rather than in an open that nothing could interrupt.
static int open_direct(dump_job *s, const char *path) {
    for (;;) {
        int fd = open(path, O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
        if (fd >= 0) {
            int flags = fcntl(fd, F_GETFL);
            if (flags != -1 && fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0) return fd;
            close(fd);
            return -1;
        }
        if (errno != ENXIO) return -1;
        if (job_cancel_asked(s->progress)) return -2;
        struct timespec pause = {0, PIPE_WAIT_MS * 1000000L};
        nanosleep(&pause, nullptr);
    }
}

// The host's descriptor, written directly through a copy of its own, which the run closes.
static int open_given(dump_job *s, dump_output *o) {
    const int given = s->config->out_fd;
    const int flags = fcntl(given, F_GETFL);
    const int fd = flags == -1 || (flags & O_ACCMODE) == O_RDONLY ? -1
                                                                   : fcntl(given, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
        const int err = flags != -1 && (flags & O_ACCMODE) == O_RDONLY ? EBADF : errno;
        char what[SESSION_TEXT_CAP];
        snprintf(what, sizeof what, "could not write to descriptor %d", given);
        worker_fail_errno(s, what, err);
        return -1;
    }
    o->direct = 1;
    o->fd = fd;
    return 0;
}

int output_open(dump_job *s, dump_output *o) {
    const char *path = s->config->out_path;
    struct stat st, link_st;
    int fd = -1;
    *o = dump_output{};
    if (!path[0] && config_given(s->config, "out_fd")) return open_given(s, o);
    int found = stat(path, &st);
    if (found == 0 && !S_ISREG(st.st_mode)) {
        o->direct = 1;
        fd = open_direct(s, path);
        if (fd == -2) return -2;
    } else if (found == 0) {
        // A link to the file stays a link: the file it names is the one replaced.
        bool linked = lstat(path, &link_st) == 0 && S_ISLNK(link_st.st_mode);
        if (linked ? realpath(path, o->target) != nullptr
                   : snprintf(o->target, sizeof o->target, "%s", path) >= 0)
            fd = create_temp(o, &st);
    } else if (errno == ENOENT && follow_dangling(path, o->target) == 0) {
        fd = create_temp(o, nullptr);
    }
    if (fd < 0) {
        const int err = errno;
        if (o->temp[0]) unlink(o->temp);
        o->temp[0] = '\0';
        return open_failed(s, path, err);
    }
    o->fd = fd;
    if (!o->direct && s->config->sync) flusher_start(o);
    return 0;
}

static int sync_folder(const char *target) {
    char folder[PATH_MAX];
    size_t keep = folder_length(target);
    if (keep == 0)
        memcpy(folder, ".", 2);
    else
        snprintf(folder, sizeof folder, "%.*s", int(keep), target);
    int fd = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return -1;
    int r = fsync(fd);
    close(fd);
    return r;
}

int output_commit(dump_job *s, dump_output *o) {
    const bool sync = s->config->sync != 0;
    const char *failure = nullptr;
    if (!flusher_stop(o)) failure = "cannot sync output file";
    // A file written in place (a host's descriptor may be one) is brought to disk as well.
    struct stat st;
    const bool in_place_file = o->direct && fstat(o->fd, &st) == 0 && S_ISREG(st.st_mode);
    if ((!o->direct || in_place_file) && sync && !failure && fsync(o->fd) != 0)
        failure = "cannot sync output file";
    if (close(o->fd) != 0 && !failure) failure = "cannot close output file";
    o->fd = -1;
    if (o->direct) {
        if (failure) worker_fail(s, failure);
        return failure ? -1 : 0;
    }
    if (!failure && rename(o->temp, o->target) != 0) failure = "cannot replace output file";
    if (failure) {
        unlink(o->temp);
    } else if (sync && sync_folder(o->target) != 0) {
        // In place already: the old file is gone, but the new one may not survive a crash.
        failure = "cannot sync output folder";
    }
    o->temp[0] = '\0';
    if (failure) worker_fail(s, failure);
    return failure ? -1 : 0;
}

void output_discard(dump_output *o) {
    (void)flusher_stop(o);
    if (o->fd >= 0) close(o->fd);
    o->fd = -1;
    if (o->temp[0]) unlink(o->temp);
    o->temp[0] = '\0';
}

void output_spill_folder(const dump_output *o, char *dir, size_t cap) {
    const char *tmp = getenv("TMPDIR");
    size_t keep = folder_length(o->target);
    if (o->direct)
        snprintf(dir, cap, "%s", tmp && tmp[0] == '/' ? tmp : "/tmp");
    else if (keep == 0)
        snprintf(dir, cap, ".");
    else
        snprintf(dir, cap, "%.*s", int(keep), o->target);
}

int output_spill_open(const char *dir) {
    // A file without a name where the system has them: it goes with its descriptor on every
    // path, a crash included. Elsewhere a named one, removed as soon as it is open.
    int fd = open(dir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
    char path[PATH_MAX];
    for (int attempt = 0; attempt < TEMP_TRIES; attempt++) {
        int n = snprintf(path, sizeof path, "%s/.relsnap-spill.%016llx.tmp", dir,
                         (unsigned long long)temp_suffix());
        if (n < 0 || size_t(n) >= sizeof path) return -1;
        fd = open(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0600);
        if (fd < 0 && errno == EEXIST) continue;
        if (fd >= 0) unlink(path);
        return fd;
    }
    return -1;
}
