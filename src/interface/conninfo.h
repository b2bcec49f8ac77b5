// Connection strings, the password file and the service file as PostgreSQL's client reads them,
// shared by the library (a document's "dsn" and "use_environment") and the command line, which
// links this code too: one reader of each, with no exceptions, whose messages never repeat a
// password.
#pragma once

#include <istream>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace conninfo {

// Keyword and value pairs in the order given; a later pair for the same keyword wins.
using params = std::vector<std::pair<std::string, std::string>>;

// A text that is a connection string rather than a database name: a URI (postgresql:// or
// postgres://) or a text with an '='.
bool is_connection_string(std::string_view text);

// Parses a URI (postgresql://user:password@host:port/dbname?keyword=value&...) or a
// keyword/value string (host=db sslmode='verify-full' ...). Keywords are those of the
// connection: host, port, user, password, dbname, connect_timeout, sslmode, sslrootcert,
// sslcert, sslkey, channel_binding, require_auth, application_name, service. true with out
// filled; false with err set on malformed input or an unknown keyword.
bool parse(std::string_view text, params &out, std::string &err);

// A keyword of the connection, as parse takes it.
bool is_keyword(std::string_view keyword);

// The last value of keyword in p; an empty one counts as not given.
std::optional<std::string> value_of(const params &p, std::string_view keyword);

struct pgpass_key {
    std::string host, port, database, user;
};

// The password of the first line of a password file that matches the key (fields
// hostname:port:database:username:password, * matching anything, \: and \\ escapes, # comments).
std::optional<std::string> pgpass_find(std::istream &in, const pgpass_key &key);

// Reads the file at path. A missing file gives nothing silently; a file that is not a plain file
// or that is readable by group or others is ignored with a warning in *warning.
std::optional<std::string> pgpass_lookup(const std::string &path, const pgpass_key &key,
                                         std::string *warning);

// The system's folder of the service file when PGSYSCONFDIR is not set (Debian's).
inline constexpr const char *k_sysconfdir = "/etc/postgresql-common";

enum { SERVICE_FOUND, SERVICE_ABSENT, SERVICE_FAULT };

// Reads the section [service] of one service file (named file in messages): each of its
// keyword=value lines whose keyword out does not hold yet is added to out. SERVICE_FOUND,
// SERVICE_ABSENT when the file has no such section, or SERVICE_FAULT with err set for a line
// without "=", an unknown keyword or a nested service.
int service_read(std::istream &in, const std::string &file, const std::string &service,
                 params &out, std::string &err);

// The files searched for a service, in order: service_file (PGSERVICEFILE), else
// HOME/.pg_service.conf, then SYSCONFDIR/pg_service.conf (sysconfdir is PGSYSCONFDIR, else
// k_sysconfdir).
std::vector<std::string> service_files(const char *service_file, const std::string &home,
                                       const char *sysconfdir);

// Reads the service from the first of files (those that exist) that has it. false with err set
// when none has it ("definition of service \"x\" not found") or a file is at fault.
bool service_lookup(const std::string &service, const std::vector<std::string> &files,
                    params &out, std::string &err);

}  // namespace conninfo
