// The library's one clock for timings and deadlines: milliseconds on the monotonic clock, which
// a change of the wall clock never moves.
#pragma once

#include <stdint.h>

int64_t monotonic_ms();
