/* A minimal C99 host: compiles against both public headers and calls into the library. */
#include <stdio.h>
#include <string.h>

#include "pg_client.h"
#include "relsnap.h"
#include "relsnap_version.h"

int main(void) {
    pg_conn conn;
    memset(&conn, 0, sizeof conn);
    conn.socket_fd = -1;
    pg_close(&conn);
    if (strcmp(relsnap_version(), "vintrel-relsnap " RELSNAP_VERSION) != 0) {
        fprintf(stderr, "unexpected version %s\n", relsnap_version());
        return 1;
    }
    return 0;
}
