// A scripted PostgreSQL "server" on a loopback port, for what a real server never sends (bad
// lengths, broken SCRAM answers, 4097 columns). Each test gives a handler that talks to one
// accepted connection through the blocking helpers below; the handler runs on its own thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

struct fake_server {
    int listen_fd = -1;
    int port = 0;
    std::thread thread;
    std::atomic<bool> stopping{false};
};

// Listens on 127.0.0.1 (a free port, in fs->port) and runs handler(fd) for the first connection
// accepted; the fd is closed after the handler returns. Returns 0, or -1 if it cannot listen.
int fake_server_start(fake_server *fs, std::function<void(int fd)> handler);
// Like fake_server_start, but accepts every connection until stopped and runs
// handler(fd, index) for each on a thread of its own (index counts from 0), so that a second
// connection (a CancelRequest, say) is served while the first handler still runs.
int fake_server_start_each(fake_server *fs, std::function<void(int fd, int index)> handler);
// Waits for the handler to finish and closes the listener. Call once per start.
void fake_server_stop(fake_server *fs);

// Blocking helpers for handlers. Each returns false once the peer has closed or failed.
bool fake_read_exact(int fd, void *dst, size_t n);
bool fake_write_all(int fd, const void *src, size_t n);
// Reads the untyped start-up packet, declining an SSLRequest before it with 'N'; body is
// everything after the length word.
bool fake_read_startup(int fd, std::string *body);
// Reads one typed frontend message.
bool fake_read_msg(int fd, char *type, std::string *payload);
// Reads queries up to the first one that is not a session setting, answering each "SET ..." as
// a finished command; the other query's text (with its NUL) goes to sql.
bool fake_read_query(int fd, std::string *sql);
// Sends one backend message with a correct length word.
bool fake_send(int fd, char type, const std::string &payload);
// Sends raw bytes, for malformed frames.
bool fake_send_raw(int fd, const std::string &bytes);

// One whole backend message (type, length word, payload) as bytes, for sending several
// messages in a single write.
std::string fake_frame(char type, const std::string &payload);

// Payload builders.
std::string be32(uint32_t v);
std::string be16(uint16_t v);
std::string auth_request(uint32_t code, const std::string &rest = "");
std::string error_fields(const std::string &severity, const std::string &message);

// Reads the start-up packet and answers as a trusting server: AuthenticationOk,
// ParameterStatus server_version, ReadyForQuery.
bool fake_trust_startup(int fd, const std::string &version = "15.0-fake");
// A RowDescription payload for columns of the given names, all of type text (OID 25) unless
// oids gives their types.
std::string row_description(const std::vector<std::string> &names,
                            const std::vector<uint32_t> &oids = {});
// A DataRow payload; values whose entry in nulls is true are sent as SQL NULL.
std::string data_row(const std::vector<std::string> &values, const std::vector<bool> &nulls = {});
