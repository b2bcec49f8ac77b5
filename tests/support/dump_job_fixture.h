// A dump's job for tests that drive the dump's functions without the jobs module: a document, a
// progress record and the dump_job that points at both, as the dump's worker sets it up. It is
// neither copied nor moved, since the job points into it.
#pragma once

#include "dump/dump_internal.h"

struct test_dump_job {
    dump_config config{};
    job_progress progress{};
    dump_job job{&config, {}, &progress};

    test_dump_job() = default;
    test_dump_job(const test_dump_job &) = delete;
    test_dump_job &operator=(const test_dump_job &) = delete;
};
