// Starting the library's threads with every signal blocked, and the monitor their waits use: a
// mutex and a condition variable whose timed waits run on the monotonic clock.
#include "common/threads.h"

#include <signal.h>
#include <time.h>

int start_quiet_thread(pthread_t *thread, void *(*main)(void *), void *arg) {
    // A new thread inherits the mask of the one that creates it.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    int r = pthread_create(thread, nullptr, main, arg);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return r;
}

void monitor_init(thread_monitor *m) {
    pthread_mutex_init(&m->lock, nullptr);
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&m->changed, &attr);
    pthread_condattr_destroy(&attr);
}

void monitor_destroy(thread_monitor *m) {
    pthread_cond_destroy(&m->changed);
    pthread_mutex_destroy(&m->lock);
}

void monitor_wait_ms(thread_monitor *m, int ms) {
    struct timespec until;
    clock_gettime(CLOCK_MONOTONIC, &until);
    until.tv_sec += ms / 1000;
    until.tv_nsec += long(ms % 1000) * 1000000L;
    if (until.tv_nsec >= 1000000000L) {
        until.tv_sec++;
        until.tv_nsec -= 1000000000L;
    }
    pthread_cond_timedwait(&m->changed, &m->lock, &until);
}

void monitor_wake(thread_monitor *m) {
    pthread_mutex_lock(&m->lock);
    pthread_cond_broadcast(&m->changed);
    pthread_mutex_unlock(&m->lock);
}
