// pg_connect and pg_close against the real test server: every authentication method, the
// server's texts for refused logins, local failures, host lists, and that a failed connect
// leaves no socket, buffer or descriptor behind. Then start-up answers a real server never
// gives, from the scripted fake server, and the exact bytes of the client's start-up messages.
#include <arpa/inet.h>
#include <dirent.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include <openssl/evp.h>

#include "client/client_internal.h"
#include "fake_server.h"
#include "resource_use.h"
#include "test_server.h"

namespace {

// Callers use the difference of two counts: one taken before a connection attempt and one after
// it, which must be equal.
int open_fd_count() { return proc_entries("fd"); }

// A loopback port that nothing listens on: bound once to learn a free number, then closed.
// The address a name resolves to first, as text.
std::string first_address(const char *name) {
    // Zeroed hints leave the address family open, so a name such as localhost may give an IPv4 or
    // an IPv6 address first, depending on the machine.
    addrinfo hints{}, *list = nullptr;
    hints.ai_socktype = SOCK_STREAM;
    // Stays empty when the name does not resolve, and the caller then gets an empty string rather
    // than an error.
    char text[64] = "";
    if (getaddrinfo(name, nullptr, &hints, &list) == 0) {
        // NI_NUMERICHOST gives the address in digits; without it the lookup could turn the address
        // back into a name, which is not what the client's error text holds in its brackets.
        getnameinfo(list->ai_addr, list->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST);
        freeaddrinfo(list);
    }
    return text;
}

// The port comes back in host byte order. Since listen is not called on the socket and it is
// closed before the return, a connect to the port is expected to be refused.
int closed_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    // sin_port stays 0 from the initialisation above, which makes bind pick a free port by itself.
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    // Must come after bind, because the port is chosen there; this overwrites the 0 in the address
    // with the number picked.
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

// What a record must look like after a failed connect as well as after pg_close. The error text
// and server_version are left out on purpose: both outlive the release, and tests read them
// afterwards.
void expect_released(const pg_conn &c) {
    EXPECT_EQ(c.socket_fd, -1);
    EXPECT_EQ(c.msg_buf, nullptr);
    EXPECT_EQ(c.msg_cap, 0u);
    EXPECT_EQ(c.msg_len, 0u);
    EXPECT_EQ(c.rx_buf, nullptr);
}

// One account of the test server. The method is more than a trace label: tests compare it with
// "trust" to leave out the account that is not asked for a password, so that spelling has to stay.
struct login {
    const char *method;
    std::string user, password;
};

std::vector<login> logins() {
    const test_server_facts &t = test_server();
    return {{"trust", t.trust_user, ""},
            {"password", t.password_user, t.password_secret},
            {"md5", t.md5_user, t.md5_secret},
            {"scram", t.scram_user, t.scram_secret}};
}

TEST(Connect, EveryMethodConnectsAndReportsTheServerVersion) {
    const test_server_facts &t = test_server();
    // The expected version is read through psql, a path that does not go through pg_connect. Its
    // output ends in a line break, which the loop below strips before the comparison.
    std::string version = test_psql_output("postgres", "SHOW server_version");
    while (!version.empty() && (version.back() == '\n' || version.back() == '\r')) version.pop_back();
    // An empty expected text would match a record in which no version was stored, so the test
    // stops here instead of passing on nothing.
    ASSERT_FALSE(version.empty());
    for (const login &l : logins()) {
        SCOPED_TRACE(l.method);
        pg_conn c;
        ASSERT_EQ(pg_connect(&c, t.host.c_str(), t.port, l.user.c_str(), l.password.c_str(),
                             "postgres"),
                  0)
            << c.error;
        // 0 is a valid descriptor, and -1 is the value that stands for no socket.
        EXPECT_GE(c.socket_fd, 0);
        EXPECT_STREQ(c.server_version, version.c_str());
        EXPECT_STREQ(c.error, "");
        EXPECT_EQ(c.cancel_flag, nullptr);
        pg_close(&c);
        expect_released(c);
        // Closing keeps the version text, so it can still be read from a closed record.
        EXPECT_STREQ(c.server_version, version.c_str());
        pg_close(&c);  // a second close does nothing
        expect_released(c);
    }
}

TEST(Connect, WrongPasswordGivesTheServersText) {
    const test_server_facts &t = test_server();
    for (const login &l : logins()) {
        // The trust account is let in whatever password is given, so a wrong one would not fail
        // there.
        if (std::string(l.method) == "trust") continue;
        SCOPED_TRACE(l.method);
        // Counted anew for each method, so a leaked descriptor is charged to the method that
        // caused it.
        int fds = open_fd_count();
        pg_conn c;
        ASSERT_EQ(pg_connect(&c, t.host.c_str(), t.port, l.user.c_str(), "not-the-secret",
                             "postgres"),
                  -1);
        EXPECT_EQ(std::string(c.error),
                  connection_failed("FATAL: password authentication failed for user \"" + l.user +
                                    "\""));
        // Checked before pg_close, because the failed connect itself has to release everything.
        // The close further down must then find nothing to do.
        expect_released(c);
        EXPECT_EQ(open_fd_count(), fds);
        pg_close(&c);
        expect_released(c);
    }
}

TEST(Connect, LocalAndServerFailuresReleaseEverything) {
    const test_server_facts &t = test_server();
    // The two sides of the client's length limit: 128 bytes are sent to the server, 129 are
    // refused locally.
    std::string u128(128, 'u'), u129(129, 'u'), d129(129, 'd');
    // Taken once for the whole table, since the rows that use it also spell the number out in
    // their expected error text.
    const int refused_port = closed_port();
    // Each row gives the connection arguments and the complete error text. The password is empty
    // in all of them, and the rows that get through to the server fail on the role or the database
    // name, not on a password.
    struct row {
        const char *what;
        std::string host;
        int port;
        std::string user, database, error;
    } rows[] = {
        {"unresolvable host", "relsnap-no-such-host.invalid", t.port, t.trust_user, "postgres",
         "could not translate host name \"relsnap-no-such-host.invalid\" to address: Name or "
         "service not known"},
        {"closed port", "127.0.0.1", refused_port, t.trust_user, "postgres",
         connection_failed("127.0.0.1", refused_port, "Connection refused")},
        // A name is said with the address it resolved to.
        {"closed port by name", "localhost", refused_port, t.trust_user, "postgres",
         "connection to server at \"localhost\" (" + first_address("localhost") + "), port " +
             std::to_string(refused_port) + " failed: Connection refused"},
        {"no socket in the folder", "/nonexistent", 5432, t.trust_user, "postgres",
         "connection to server on socket \"/nonexistent/.s.PGSQL.5432\" failed: No such file or "
         "directory"},
        // Refused before anything is opened.
        {"129-byte user", t.host, t.port, u129, "postgres", "name too long"},
        {"129-byte database", t.host, t.port, t.trust_user, d129, "name too long"},
        // 128 bytes goes out; the server cuts the name to its own limit and refuses the role.
        {"128-byte user", t.host, t.port, u128, "postgres",
         connection_failed("FATAL: role \"" + u128.substr(0, 63) + "\" does not exist")},
        {"missing database", t.host, t.port, t.trust_user, "connect_test_no_such_db",
         connection_failed("FATAL: database \"connect_test_no_such_db\" does not exist")},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        int fds = open_fd_count();
        pg_conn c;
        EXPECT_EQ(pg_connect(&c, r.host.c_str(), r.port, r.user.c_str(), "", r.database.c_str()),
                  -1);
        EXPECT_EQ(std::string(c.error), r.error);
        expect_released(c);
        EXPECT_EQ(open_fd_count(), fds);
        pg_close(&c);
        // pg_close must not wipe the error, so a caller may close first and report afterwards.
        EXPECT_EQ(std::string(c.error), r.error);
    }
}

TEST(Connect, OverIpv6Loopback) {
    const test_server_facts &t = test_server();
    pg_conn c;
    ASSERT_EQ(pg_connect(&c, "::1", t.port, t.scram_user.c_str(), t.scram_secret.c_str(),
                         "postgres"),
              0)
        << c.error;
    // The version arrives in a report after authentication, so a non-empty one shows that start-up
    // ran to its end over IPv6 too.
    EXPECT_NE(c.server_version[0], 0);
    pg_close(&c);
    expect_released(c);
}

// A record reused after a failure connects normally.
TEST(Connect, RecordIsReusableAfterAFailure) {
    const test_server_facts &t = test_server();
    pg_conn c;
    // No pg_close follows this failure: the record goes straight into the next pg_connect, which
    // works because a failed connect holds nothing that would be lost.
    ASSERT_EQ(pg_connect(&c, t.host.c_str(), t.port, t.md5_user.c_str(), "wrong", "postgres"), -1);
    ASSERT_EQ(pg_connect(&c, t.host.c_str(), t.port, t.md5_user.c_str(), t.md5_secret.c_str(),
                         "postgres"),
              0)
        << c.error;
    // The text of the first, refused attempt must be gone after the successful one.
    EXPECT_STREQ(c.error, "");
    pg_close(&c);
}

// pg_connect_params sends application_name at start-up, its bytes as they are (quotes and
// backslashes are no SQL there); the server shows at most 63 of them. Plain pg_connect sends none.
TEST(Connect, ParamsSendTheApplicationName) {
    const test_server_facts &t = test_server();
    const std::string port = std::to_string(t.port), odd = "a'b\"c\\d; --";
    struct name_case {
        const char *what;
        std::string value;  // the keyword's value; none when null_keyword
        bool null_keyword;
        int rc;
        std::string shown;  // SHOW application_name, or the error text
    } cases[] = {
        {"no keyword", "", true, 0, ""},
        {"empty", "", false, 0, ""},
        {"odd bytes", odd, false, 0, odd},
        {"128 bytes, shown cut", std::string(128, 'n'), false, 0, std::string(63, 'n')},
        {"129 bytes", std::string(129, 'n'), false, -1, "name too long"},
    };
    for (const name_case &c : cases) {
        SCOPED_TRACE(c.what);
        // Keywords and values are parallel arrays ended by a null keyword. application_name stands
        // last so that a row can drop it without moving the others.
        const char *keys[] = {"host", "port", "user", "dbname", "application_name", nullptr};
        const char *vals[] = {t.host.c_str(), port.c_str(), t.trust_user.c_str(), "postgres",
                              c.value.c_str(), nullptr};
        // Ends the list one keyword early, leaving host, port, user and dbname. This is a
        // different case from the row that sends the keyword with an empty value.
        if (c.null_keyword) keys[4] = nullptr;
        pg_conn conn;
        ASSERT_EQ(pg_connect_params(&conn, keys, vals), c.rc) << conn.error;
        char shown[128] = "";
        if (c.rc == 0) pg_query_single(&conn, "SHOW application_name", shown, sizeof shown);
        // For a row that must fail, the expected text is the client's error instead of the name
        // the server shows.
        EXPECT_EQ(std::string(c.rc == 0 ? shown : conn.error), c.shown);
        pg_close(&conn);
    }
    pg_conn plain;
    ASSERT_EQ(pg_connect(&plain, t.host.c_str(), t.port, t.trust_user.c_str(), "", "postgres"), 0)
        << plain.error;
    // Starts as "x" so that the empty string expected below has to come from the query's result
    // and not from the initial value.
    char shown[128] = "x";
    pg_query_single(&plain, "SHOW application_name", shown, sizeof shown);
    EXPECT_STREQ(shown, "");
    pg_close(&plain);
}

// --- scripted start-up answers ---

std::string ps(const std::string &name, const std::string &value) {
    // The zeros are added as characters, because appending the literal "\0" would add nothing.
    // ps("a", "b") is 4 bytes: a, zero, b, zero.
    return name + '\0' + value + '\0';
}

// Computes the expected digest directly with OpenSSL, so the MD5 login test does not check the
// client's md5_hex against itself.
std::string md5_text(const std::string &in) {
    unsigned char d[16];
    EVP_Digest(in.data(), in.size(), d, nullptr, EVP_md5(), nullptr);
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : d) {
        // High half first, in lower-case digits: the byte 0xd4 becomes "d4". The 16 bytes give 32
        // characters.
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    return out;
}

// What is left of one connect_fake run after its record is closed and its server stopped. The port
// is kept because the expected error texts contain it and the caller has no other way to learn it.
struct fake_result {
    int rc;
    std::string error, version;
    int port;  // the fake server's
};

// Connects to a fake server whose handler answers the start-up packet with `answer` (raw
// frames) and then closes, or with `hold` keeps the connection until the client closes it.
fake_result connect_fake(const std::string &answer, bool hold = true, const char *password = "pw",
                         std::string *startup = nullptr, std::string *reply = nullptr) {
    // Counted before the fake server starts and again after it stops, so descriptors left behind
    // on either side would show.
    int fds = open_fd_count();
    fake_server fs;
    EXPECT_EQ(fake_server_start(&fs,
                                [answer, hold, startup, reply](int fd) {
                                    std::string body;
                                    // A start-up packet that cannot be read ends the handler, and
                                    // the client gets no answer.
                                    if (!fake_read_startup(fd, &body)) return;
                                    // Written by the handler while pg_connect waits for its
                                    // answer. Callers look at this string and at the reply only
                                    // once connect_fake has returned, which is after the server
                                    // was stopped.
                                    if (startup) *startup = body;
                                    if (!fake_send_raw(fd, answer) || !hold) return;
                                    char type;
                                    std::string payload;
                                    // Keeps the connection open and reads until the client closes
                                    // it, so an error seen by a test comes from the client's
                                    // judgement of the answer and not from a lost connection.
                                    while (fake_read_msg(fd, &type, &payload)) {
                                        // A password message is answered only when the caller
                                        // asked for the reply; it is then accepted whatever it
                                        // holds, and the login goes through to ready. Without a
                                        // reply pointer it is read and dropped.
                                        if (reply && type == 'p') {
                                            *reply = payload;
                                            fake_send_raw(fd, fake_frame('R', auth_request(0)) +
                                                                  fake_frame('Z', "I"));
                                        }
                                    }
                                }),
              0);
    pg_conn c;
    fake_result r;
    // The user and database names are fixed here and appear again in the expected start-up bytes
    // and in the expected MD5 hash, so they must be changed together.
    r.rc = pg_connect(&c, "127.0.0.1", fs.port, "fake_user", password, "fake_db");
    r.port = fs.port;
    r.error = c.error;
    r.version = c.server_version;
    // Has to come before pg_close, which would itself release what a failed connect had left
    // behind and so hide the leak.
    if (r.rc != 0) expect_released(c);
    pg_close(&c);
    fake_server_stop(&fs);
    EXPECT_EQ(open_fd_count(), fds);
    return r;
}

// Each row plays one server answer and gives the client's verdict. The bad-length row sends a
// length word of 2, although that word counts its own 4 bytes and so cannot be below 4. The trust
// row is the one that succeeds, showing that the same set-up lets a proper answer through.
TEST(StartupFake, AnswersDuringAuthentication) {
    std::string ready = fake_frame('Z', "I");
    struct row {
        const char *what;
        std::string answer;
        int rc;
        const char *error;
        // Only the two rows about a closed connection turn this off; there the server hangs up
        // straight after its answer, and the read error is the expected result.
        bool hold = true;
    } rows[] = {
        {"3-byte request", fake_frame('R', std::string("\0\0\0", 3)), -1, "short auth message"},
        {"empty request", fake_frame('R', ""), -1, "short auth message"},
        {"7-byte MD5 request", fake_frame('R', auth_request(5, "abc")), -1, "short md5 auth"},
        {"Kerberos", fake_frame('R', auth_request(2)), -1, "unsupported auth method"},
        {"GSSAPI", fake_frame('R', auth_request(7)), -1, "unsupported auth method"},
        {"SSPI", fake_frame('R', auth_request(9)), -1, "unsupported auth method"},
        {"SASL continue out of turn", fake_frame('R', auth_request(11, "r=x")), -1,
         "unsupported auth method"},
        {"notice before the result",
         fake_frame('N', error_fields("NOTICE", "hi")) + fake_frame('R', auth_request(0)) + ready,
         -1, "unexpected message during auth"},
        {"ready before the result", ready, -1, "unexpected message during auth"},
        {"error", fake_frame('E', error_fields("FATAL", "too many connections")), -1,
         "FATAL: too many connections"},
        {"bad length", std::string("R\0\0\0\2", 5), -1, "bad message length"},
        {"close during auth", "", -1, "socket read failed", false},
        {"close before ready", fake_frame('R', auth_request(0)), -1, "socket read failed", false},
        {"error after authentication",
         fake_frame('R', auth_request(0)) + fake_frame('E', error_fields("FATAL", "db gone")), -1,
         "FATAL: db gone"},
        {"trust", fake_frame('R', auth_request(0)) + ready, 0, ""},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        fake_result got = connect_fake(r.answer, r.hold);
        EXPECT_EQ(got.rc, r.rc);
        // The rows hold just the reason. The prefix with host and port is added here, because the
        // fake server's port is known only after the run.
        EXPECT_EQ(got.error, r.rc == 0 ? "" : connection_failed("127.0.0.1", got.port, r.error));
    }
}

// Without a password a request for one fails before it is answered, so that the server has no
// failed login to log: against the test server for each method, and against a fake one that
// would see any answer.
TEST(Connect, NoPasswordFailsBeforeAnswering) {
    const test_server_facts &t = test_server();
    const std::string none = "fe_sendauth: no password supplied";
    for (const login &l : logins()) {
        if (std::string(l.method) == "trust") continue;
        SCOPED_TRACE(l.method);
        pg_conn c;
        // An empty password counts as none given, which is why the text differs from the one for a
        // wrong password.
        ASSERT_EQ(pg_connect(&c, t.host.c_str(), t.port, l.user.c_str(), "", "postgres"), -1);
        EXPECT_EQ(std::string(c.error), connection_failed(none));
        expect_released(c);
    }
    // The first bytes of each kind of request for a password. The SASL body is 15 bytes: 13 for
    // the mechanism name, its zero, and one more zero that ends the list. The length is passed
    // explicitly because a plain literal would stop at the first zero.
    const struct {
        const char *what;
        std::string request;
    } requests[] = {
        {"cleartext", auth_request(3)},
        {"md5", auth_request(5, "salt")},
        {"sasl", auth_request(10, std::string("SCRAM-SHA-256\0\0", 15))},
    };
    for (const auto &r : requests) {
        SCOPED_TRACE(r.what);
        // The handler overwrites this as soon as a password message arrives, even an empty one, so
        // finding the text unchanged proves that the client sent none.
        std::string reply = "nothing answered";
        fake_result got = connect_fake(fake_frame('R', r.request), true, "", nullptr, &reply);
        EXPECT_EQ(got.rc, -1);
        EXPECT_EQ(got.error, connection_failed("127.0.0.1", got.port, none));
        EXPECT_EQ(reply, "nothing answered");
    }
}

// Reports are placed between the authentication result and ready, and the version is read once
// pg_connect has returned. With 1.0 followed by 2.0, the later one must be kept; a report that
// lacks its value, or no report at all, leaves the version empty without failing the login.
TEST(StartupFake, ParameterReportsUpToReady) {
    // Longer than the 63 characters the client keeps, so the row checks that the text is cut and
    // not refused.
    std::string v80(80, '9');
    struct row {
        const char *what;
        std::string reports;
        std::string version;
    } rows[] = {
        {"80-byte version cut to 63",
         fake_frame('S', ps("server_version", v80)), v80.substr(0, 63)},
        {"version without a value", fake_frame('S', std::string("server_version") + '\0'), ""},
        {"last report counts, others ignored",
         fake_frame('S', ps("server_version", "1.0")) + fake_frame('S', ps("TimeZone", "UTC")) +
             fake_frame('S', ps("server_version", "2.0")),
         "2.0"},
        {"notices and key data ignored",
         fake_frame('N', error_fields("NOTICE", "n")) +
             fake_frame('K', be32(1) + be32(2)) + fake_frame('S', ps("server_version", "3.0")),
         "3.0"},
        {"no report", "", ""},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        fake_result got =
            connect_fake(fake_frame('R', auth_request(0)) + r.reports + fake_frame('Z', "I"));
        EXPECT_EQ(got.rc, 0) << got.error;
        EXPECT_EQ(got.version, r.version);
    }
}

TEST(StartupFake, StartupPacketAndPasswordReplies) {
    std::string startup, reply;
    // The fake server asks for a cleartext password and accepts it, so one run yields both the
    // start-up body and the reply. The body is 37 bytes: 4 for the protocol version, 5 + 10 for
    // the user pair, 9 + 8 for the database pair and 1 for the final zero.
    fake_result got =
        connect_fake(fake_frame('R', auth_request(3)), true, "open sesame", &startup, &reply);
    ASSERT_EQ(got.rc, 0) << got.error;
    // The body after the length word; the length word itself is 9 + 7 + 25 = 41.
    EXPECT_EQ(startup, std::string("\0\3\0\0user\0fake_user\0database\0fake_db\0\0", 37));
    // The password goes out with its terminating zero, which is part of the payload.
    EXPECT_EQ(reply, std::string("open sesame") + '\0');

    std::string salt = "\x01\xfe\x00\x7f";
    // The salt must be exactly 4 bytes, and it contains a zero byte: a client that treated it as C
    // text would stop early and send another hash.
    salt.resize(4);
    salt[2] = 0;
    // Emptied so that the check below cannot be looking at the reply from the first connection.
    reply.clear();
    got = connect_fake(fake_frame('R', auth_request(5, salt)), true, "md5 pw", nullptr, &reply);
    ASSERT_EQ(got.rc, 0) << got.error;
    // Two rounds: the password directly followed by the user name is hashed to 32 hex digits, and
    // those digits plus the 4 salt bytes are hashed again. With the "md5" prefix and the final
    // zero the payload is 36 bytes.
    EXPECT_EQ(reply, "md5" + md5_text(md5_text("md5 pwfake_user") + salt) + '\0');
}

TEST(StartupFake, Md5Hex) {
    // 32 hex digits and the terminating zero.
    char out[33];
    EXPECT_EQ(md5_hex(reinterpret_cast<const uint8_t *>(""), 0, out), 0);
    EXPECT_STREQ(out, "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(md5_hex(reinterpret_cast<const uint8_t *>("abc"), 3, out), 0);
    EXPECT_STREQ(out, "900150983cd24fb0d6963f7d28e17f72");
}

// A list of hosts against the real test server (it listens on 127.0.0.1 and ::1): the hosts are
// tried in turn with their own ports, the one reached is reported, target_session_attrs turns
// away a server that does not fit, and a failure names every host, one a line.
TEST(Hosts, ListsAndTargetSessionAttrs) {
    const test_server_facts &t = test_server();
    const int closed = closed_port();
    const std::string open = std::to_string(t.port), shut = std::to_string(closed);
    // Two addresses of one and the same server, so each fits or fails a target alike. A target
    // that fits must report the first address; one that does not must yield an error line for
    // both.
    const std::string v4_v6 = "127.0.0.1,::1";
    // The expected text when both addresses are turned away for the same reason: one line per host
    // in list order, with no line break after the last.
    const auto both = [&](const std::string &reason) {
        return connection_failed("127.0.0.1", t.port, reason) + "\n" +
               connection_failed("::1", t.port, reason);
    };
    // Ports pair up with hosts by position, and a single port serves every host. Three ports for
    // two hosts is an error, as is a port that is not a number. prefer-standby differs from
    // standby in that it settles for the primary when the list has no standby.
    struct host_case {
        const char *what;
        std::string hosts, ports, target;  // target empty: keyword left out
        int rc;
        std::string reached_host;  // on success
        int reached_port;
        std::string error;  // on failure
    } cases[] = {
        {"closed port first, then the open one", "127.0.0.1,127.0.0.1", shut + "," + open, "", 0,
         "127.0.0.1", t.port, ""},
        {"one port for every host", v4_v6, open, "any", 0, "127.0.0.1", t.port, ""},
        {"read-write on a primary", v4_v6, open, "read-write", 0, "127.0.0.1", t.port, ""},
        {"primary on a primary", v4_v6, open, "primary", 0, "127.0.0.1", t.port, ""},
        {"prefer-standby takes the primary", v4_v6, open, "prefer-standby", 0, "127.0.0.1",
         t.port, ""},
        {"standby on a primary", v4_v6, open, "standby", -1, "", 0,
         both("server is not in hot standby mode")},
        {"read-only on a primary", v4_v6, open, "read-only", -1, "", 0,
         both("session is not read-only")},
        {"every host refused", "127.0.0.1,127.0.0.1", shut, "", -1, "", 0,
         connection_failed("127.0.0.1", closed, "Connection refused") + "\n" +
             connection_failed("127.0.0.1", closed, "Connection refused")},
        {"ports that do not match the hosts", v4_v6, open + "," + open + "," + open, "", -1, "",
         0, "could not match 3 port numbers to 2 hosts"},
        {"a port of the list not a number", v4_v6, open + ",x", "", -1, "", 0,
         "invalid port number: \"x\""},
        {"unknown target", t.host, open, "replica", -1, "", 0,
         "invalid target_session_attrs value: \"replica\""},
    };
    for (const host_case &c : cases) {
        SCOPED_TRACE(c.what);
        const char *keys[] = {"host", "port", "user", "dbname", "target_session_attrs", nullptr};
        const char *vals[] = {c.hosts.c_str(), c.ports.c_str(), t.trust_user.c_str(),
                              "postgres", c.target.c_str(), nullptr};
        // Ends the keyword list before target_session_attrs, so these rows run with the client's
        // default and not with an empty value.
        if (c.target.empty()) keys[4] = nullptr;
        pg_conn conn;
        ASSERT_EQ(pg_connect_params(&conn, keys, vals), c.rc) << conn.error;
        if (c.rc == 0) {
            // The host is reported as it was written in the list, together with the port that
            // belongs to it. In the first row that is the second entry, since the first one is
            // refused.
            EXPECT_EQ(std::string(pg_reached_host(&conn)), c.reached_host);
            EXPECT_EQ(pg_reached_port(&conn), c.reached_port);
            char one[8] = "";
            // A query must still work after the target check, which shows that the connection was
            // handed over in step and ready for use.
            EXPECT_EQ(pg_query_single(&conn, "SELECT 1", one, sizeof one), 0) << conn.error;
            EXPECT_STREQ(one, "1");
        } else {
            EXPECT_EQ(std::string(conn.error), c.error);
            // Once the whole list has failed, no socket of a host that was reached and then turned
            // away may stay open.
            EXPECT_EQ(conn.socket_fd, -1);
        }
        pg_close(&conn);
    }
}

} // namespace
