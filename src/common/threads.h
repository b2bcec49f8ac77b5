// The library's own threads: how they start and how they wait for one another. Each starts with
// every signal blocked, so that the host's handlers run on the host's threads alone. A wait
// between threads is a mutex and a condition variable (a monitor); it is bounded only where the
// waiter must also watch something no thread announces, such as the host's cancel flag.
#pragma once

#include <pthread.h>

// Starts a thread of the library's own with every signal blocked. 0, or pthread_create's error.
int start_quiet_thread(pthread_t *thread, void *(*main)(void *), void *arg);

// A mutex and a condition variable that times its waits on the monotonic clock.
struct thread_monitor {
    pthread_mutex_t lock;
    pthread_cond_t changed;
};
void monitor_init(thread_monitor *m);
void monitor_destroy(thread_monitor *m);
// With the lock held: waits for a wake, or at most ms milliseconds.
void monitor_wait_ms(thread_monitor *m, int ms);
// Wakes every waiter. Called after the change it announces, without the lock: it takes the
// lock itself, so a waiter that looked before the change is asleep by then and is woken.
void monitor_wake(thread_monitor *m);

// Waits until ready() holds (true) or stop() does (false), looking at both on every wake and at
// least every ms milliseconds. Both are called with the lock held.
template <class Ready, class Stop>
bool monitor_wait_until(thread_monitor *m, int ms, Ready ready, Stop stop) {
    pthread_mutex_lock(&m->lock);
    bool ok;
    for (;;) {
        if ((ok = ready()) || stop()) break;
        monitor_wait_ms(m, ms);
    }
    pthread_mutex_unlock(&m->lock);
    return ok;
}
