// The monotonic millisecond clock that every module times its work and deadlines by.
#include "common/clock.h"

#include <time.h>

int64_t monotonic_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + int64_t(ts.tv_nsec) / 1000000;
}
