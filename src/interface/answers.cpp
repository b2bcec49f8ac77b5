// The smallest synchronous calls: the library's version and the last error text.
#include "interface/interface_internal.h"
#include "relsnap.h"

extern "C" RELSNAP_API const char *relsnap_version(void) { return "vintrel-relsnap 1.0.0"; }
