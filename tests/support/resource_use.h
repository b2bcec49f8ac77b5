// What a test process holds right now, for tests that repeat an operation many times and check
// that nothing accumulates: open descriptors, threads, heap bytes in use and resident memory.
// Header-only. Heap bytes come from the sanitizer's allocator in sanitizer builds (where glibc's
// malloc is not the one in use) and from mallinfo2 otherwise.
#pragma once

#include <dirent.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define RELSNAP_SANITIZER_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define RELSNAP_SANITIZER_HEAP 1
#endif
#endif
#ifdef RELSNAP_SANITIZER_HEAP
// The sanitizer runtime's own count (declared here: not every compiler ships its header).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

// Entries of /proc/self/fd or /proc/self/task.
inline int proc_entries(const char *what) {
    std::string dir = std::string("/proc/self/") + what;
    DIR *d = opendir(dir.c_str());
    if (!d) return -1;
    int n = 0;
    while (dirent *e = readdir(d))
        if (e->d_name[0] != '.') n++;
    closedir(d);
    // opendir's own descriptor is counted in /proc/self/fd while the folder is open.
    return std::string(what) == "fd" ? n - 1 : n;
}

inline int64_t heap_in_use() {
#ifdef RELSNAP_SANITIZER_HEAP
    return int64_t(__sanitizer_get_current_allocated_bytes());
#else
    struct mallinfo2 mi = mallinfo2();
    return int64_t(mi.uordblks + mi.hblkhd);
#endif
}

inline int64_t resident_bytes() {
    FILE *f = fopen("/proc/self/statm", "re");
    if (!f) return -1;
    long long size = 0, resident = 0;
    int got = fscanf(f, "%lld %lld", &size, &resident);
    fclose(f);
    return got == 2 ? int64_t(resident) * sysconf(_SC_PAGESIZE) : -1;
}

// A snapshot of the four, to compare after a run against one taken after a warm-up.
struct resource_use {
    int fds = proc_entries("fd");
    int threads = proc_entries("task");
    int64_t heap = heap_in_use();
    int64_t rss = resident_bytes();
};
