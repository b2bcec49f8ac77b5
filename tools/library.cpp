// Finds and loads vintrel-relsnap.so and binds its C interface with dlsym, as a host application
// does; the host uses no other way into the library. A library file that exists but does not
// load is reported rather than passed over, so that a broken install is not masked by another
// copy further down the search order.
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "cli.h"

#ifndef RELSNAP_INSTALL_LIBDIR
#define RELSNAP_INSTALL_LIBDIR "lib"
#endif

namespace cli {

namespace {

const char k_name[] = "vintrel-relsnap.so";

std::string exe_dir() {
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return "";
    std::string p(buf, size_t(n));
    size_t slash = p.rfind('/');
    return slash == std::string::npos ? "" : p.substr(0, slash);
}

bool exists(const std::string &p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

template <typename F>
bool bind(void *handle, const char *name, F &fn, std::string *error) {
    void *sym = dlsym(handle, name);
    if (!sym) {
        if (error) *error = std::string("the library has no function ") + name;
        return false;
    }
    // POSIX guarantees that a data pointer from dlsym converts to a function pointer.
    fn = reinterpret_cast<F>(sym);
    return true;
}

}  // namespace

bool load_library(library &lib, std::string *error) {
    std::vector<std::string> candidates;
    if (std::string dir = exe_dir(); !dir.empty()) {
        candidates.push_back(dir + "/" + k_name);
        candidates.push_back(dir + "/../lib/" + k_name);
        if (std::string(RELSNAP_INSTALL_LIBDIR) != "lib" && RELSNAP_INSTALL_LIBDIR[0] != '/')
            candidates.push_back(dir + "/../" RELSNAP_INSTALL_LIBDIR "/" + k_name);
    }
    std::string chosen;
    for (const auto &c : candidates)
        if (exists(c)) {
            chosen = c;
            break;
        }
    if (chosen.empty())
        if (const char *env = std::getenv("RELSNAP_LIBRARY"); env && *env) chosen = env;
    if (chosen.empty()) chosen = k_name;  // no slash: the loader's own search path

    void *handle = dlopen(chosen.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char *why = dlerror();
        if (error) *error = "cannot load " + chosen + ": " + (why ? why : "unknown error");
        return false;
    }
    lib.path = chosen;
    bool ok = bind(handle, "relsnap_version", lib.version, error) &&
              bind(handle, "relsnap_last_error", lib.last_error, error) &&
              bind(handle, "relsnap_test_connection", lib.test_connection, error) &&
              bind(handle, "relsnap_list_databases", lib.list_databases, error) &&
              bind(handle, "relsnap_list_tables", lib.list_tables, error) &&
              bind(handle, "relsnap_release_answer", lib.release_answer, error) &&
              bind(handle, "relsnap_start", lib.start, error) &&
              bind(handle, "relsnap_status", lib.status, error) &&
              bind(handle, "relsnap_progress", lib.progress, error) &&
              bind(handle, "relsnap_result", lib.result, error) &&
              bind(handle, "relsnap_cancel", lib.cancel, error) &&
              bind(handle, "relsnap_free", lib.free, error) &&
              bind(handle, "pg_connect_params", lib.connect_params, error) &&
              bind(handle, "pg_ssl_attribute", lib.ssl_attribute, error) &&
              bind(handle, "pg_close", lib.close, error);
    if (!ok) {
        if (error) *error += " (" + chosen + ")";
        dlclose(handle);
    }
    return ok;
}

}  // namespace cli
