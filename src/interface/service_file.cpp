// The connection service file (pg_service.conf) as PostgreSQL's client reads it: sections named
// [service], keyword=value lines under them, # comments; the user's file is searched first and
// the first file that has the service gives all of its settings, so the system's file never
// mixes into a service that the user defines.
#include <sys/stat.h>

#include <fstream>

#include "interface/conninfo.h"

namespace conninfo {

namespace {

bool blank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

std::string where(const std::string &file, int line) {
    return " in service file \"" + file + "\", line " + std::to_string(line);
}

}  // namespace

int service_read(std::istream &in, const std::string &file, const std::string &service,
                 params &out, std::string &err) {
    bool in_group = false, found = false;
    std::string text;
    for (int number = 1; std::getline(in, text); ++number) {
        size_t b = 0, e = text.size();
        while (e > b && blank(text[e - 1])) --e;
        while (b < e && blank(text[b])) ++b;
        std::string_view line(text.data() + b, e - b);
        if (line.empty() || line[0] == '#') continue;
        if (line[0] == '[') {
            // The section of the service ends at the next one.
            if (in_group) break;
            in_group = line.size() == service.size() + 2 && line.back() == ']' &&
                       line.substr(1, service.size()) == service;
            found = found || in_group;
            continue;
        }
        if (!in_group) continue;
        size_t eq = line.find('=');
        if (eq == std::string_view::npos) {
            err = "syntax error" + where(file, number);
            return SERVICE_FAULT;
        }
        std::string key(line.substr(0, eq)), value(line.substr(eq + 1));
        if (key == "service") {
            err = "nested service specifications not supported" + where(file, number);
            return SERVICE_FAULT;
        }
        if (!is_keyword(key)) {
            err = "syntax error" + where(file, number);
            return SERVICE_FAULT;
        }
        // The first line for a keyword counts.
        if (!value_of(out, key)) out.emplace_back(std::move(key), std::move(value));
    }
    return found ? SERVICE_FOUND : SERVICE_ABSENT;
}

std::vector<std::string> service_files(const char *service_file, const std::string &home,
                                       const char *sysconfdir) {
    std::vector<std::string> files;
    if (service_file && *service_file)
        files.emplace_back(service_file);
    else if (!home.empty())
        files.push_back(home + "/.pg_service.conf");
    files.push_back(std::string(sysconfdir && *sysconfdir ? sysconfdir : k_sysconfdir) +
                    "/pg_service.conf");
    return files;
}

bool service_lookup(const std::string &service, const std::vector<std::string> &files,
                    params &out, std::string &err) {
    for (const std::string &file : files) {
        struct stat st;
        if (stat(file.c_str(), &st) != 0) continue;
        std::ifstream in(file, std::ios::binary);
        if (!in) {
            err = "service file \"" + file + "\" not found";
            return false;
        }
        int rc = service_read(in, file, service, out, err);
        if (rc == SERVICE_FAULT) return false;
        if (rc == SERVICE_FOUND) return true;
    }
    err = "definition of service \"" + service + "\" not found";
    return false;
}

}  // namespace conninfo
