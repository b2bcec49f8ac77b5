/* Built against an installed relsnap: the version macros of relsnap_version.h agree with each
 * other and with the library that the program loads at run time. */
#include <stdio.h>
#include <string.h>

#include <relsnap.h>
#include <relsnap_version.h>

#if RELSNAP_VERSION_NUMBER != \
    10000 * RELSNAP_VERSION_MAJOR + 100 * RELSNAP_VERSION_MINOR + RELSNAP_VERSION_PATCH
#error "RELSNAP_VERSION_NUMBER does not match its parts"
#endif

int main(void) {
    char built[64];
    snprintf(built, sizeof built, "%d.%d.%d", RELSNAP_VERSION_MAJOR, RELSNAP_VERSION_MINOR,
             RELSNAP_VERSION_PATCH);
    const char *loaded = relsnap_version();
    printf("%s\n", loaded);
    if (strcmp(built, RELSNAP_VERSION) != 0 || strcmp(loaded + strlen("vintrel-relsnap "), built))
        return 1;
    return relsnap_status(0) == SESSION_IDLE ? 0 : 1;
}
