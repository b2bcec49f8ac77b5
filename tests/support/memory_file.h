// A file in memory that stands in for the dump's output descriptor in tests: it grows as it is
// written, or, given a limit, holds at most that many bytes and refuses a write that would go past
// them, as a full disk does.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>

struct memory_file {
    int fd;
    explicit memory_file(size_t limit = 0)
        : fd(memfd_create("relsnap-test", MFD_CLOEXEC | (limit ? MFD_ALLOW_SEALING : 0))) {
        if (fd >= 0 && limit &&
            (ftruncate(fd, off_t(limit)) != 0 || fcntl(fd, F_ADD_SEALS, F_SEAL_GROW) != 0)) {
            close(fd);
            fd = -1;
        }
    }
    memory_file(const memory_file &) = delete;
    memory_file &operator=(const memory_file &) = delete;
    ~memory_file() {
        if (fd >= 0) close(fd);
    }
    // What was written: the bytes before the file's position.
    std::string text() const {
        const off_t end = lseek(fd, 0, SEEK_CUR);
        std::string all(end > 0 ? size_t(end) : 0, '\0');
        size_t got = 0;
        while (got < all.size()) {
            const ssize_t n = pread(fd, all.data() + got, all.size() - got, off_t(got));
            if (n <= 0) break;
            got += size_t(n);
        }
        all.resize(got);
        return all;
    }
};
