/* dump.c: start a background dump, poll its progress, read its result, release the slot.
 * Build: cc -std=c99 dump.c $(pkg-config --cflags --libs relsnap) */
#define _POSIX_C_SOURCE 200809L
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <relsnap.h>

int main(int argc, char **argv) {
    const char *config = argc > 1 ? argv[1]
        : "{\"host\":\"127.0.0.1\",\"port\":5432,\"user\":\"postgres\",\"password\":\"secret\","
          "\"database\":\"shop\",\"out_path\":\"shop.sql\",\"rows_per_insert\":500}";
    int32_t slot = relsnap_start(config);
    if (slot < 0) {
        fprintf(stderr, "cannot start: %s\n", relsnap_last_error());
        return 1;
    }
    int32_t state;
    while ((state = relsnap_status(slot)) == SESSION_STARTING || state == SESSION_DUMPING) {
        /* {"state":2,"table":"orders","tables_done":1,"tables_total":3,"rows_written":...} */
        printf("%s\n", relsnap_progress(slot));
        struct timespec pause = {0, 200000000L};
        nanosleep(&pause, NULL);
    }
    /* {"ok":true,"out_path":"shop.sql","tables":3,...} or {"ok":false,"error":"..."} */
    const char *result = relsnap_result(slot);
    int ok = strncmp(result, "{\"ok\":true", 10) == 0;
    printf("%s\n", result);
    relsnap_free(slot); /* joins the worker and clears the slot, its answers included */
    return ok ? 0 : 1;
}
