/* relsnap: test a PostgreSQL connection, list databases and tables, run background dumps of a
 * database's schemas into a plain SQL script and restores of such scripts. Every request is a
 * JSON configuration document; every answer is a JSON text owned by the library (never freed by
 * the host) or a number. Plain C99. */
#ifndef RELSNAP_H
#define RELSNAP_H

#include <stdint.h>

#if defined(__GNUC__)
#define RELSNAP_API __attribute__((visibility("default")))
#else
#define RELSNAP_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* States of a dump session, as relsnap_status returns them. */
enum {
    SESSION_IDLE = 0,
    SESSION_STARTING = 1,
    SESSION_DUMPING = 2,
    SESSION_DONE = 3,
    SESSION_CANCELLED = 4,
    SESSION_FAILED = 5
};

/* Synchronous calls. Each answer stays valid until the next synchronous call. */
RELSNAP_API const char *relsnap_version(void);
RELSNAP_API const char *relsnap_last_error(void);
RELSNAP_API const char *relsnap_test_connection(const char *config_json);
RELSNAP_API const char *relsnap_list_databases(const char *config_json);
RELSNAP_API const char *relsnap_list_tables(const char *config_json);
/* Gives back the memory of the last synchronous answer (a listing of many tables can be large);
 * that answer must not be read after it. The next synchronous call works as before. */
RELSNAP_API void relsnap_release_answer(void);

/* Background dumps in four session slots. relsnap_start returns the slot (0..3), -1 when the
 * document is rejected or the worker cannot start, -2 when no slot is free; the reason is in
 * relsnap_last_error(). */
RELSNAP_API int32_t relsnap_start(const char *config_json);
RELSNAP_API int32_t relsnap_status(int32_t slot);
RELSNAP_API const char *relsnap_progress(int32_t slot);
RELSNAP_API const char *relsnap_result(int32_t slot);
RELSNAP_API void relsnap_cancel(int32_t slot);
RELSNAP_API void relsnap_free(int32_t slot);

#ifdef __cplusplus
}
#endif

#endif
