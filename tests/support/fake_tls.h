// The TLS side of the scripted fake server: answers an SSLRequest and runs a server handshake with
// a given certificate (OpenSSL), then a trusting start-up over the encrypted channel. Each
// plan field breaks one step, for what a real server will not do.
#pragma once

#include <string>

struct fake_tls_plan {
    std::string cert_file, key_file;  // the server's certificate chain and key (PEM)
    std::string after_s;              // bytes sent right after the 'S', before any handshake
    bool garbage_handshake = false;   // answer the ClientHello with bytes that are not TLS
    bool tls12_only = false;          // speak TLS 1.2 at most
    // Answers the first query with stream_rows rows of one 1000-byte text column (row i holds
    // fake_stream_row(i)), written 8 KB at a time as a PostgreSQL backend writes; before the row
    // numbered break_row, the break below: a record altered on the way, a close_notify, a
    // KeyUpdate that asks the client to update its own keys too (TLS 1.3), or the end of the
    // connection without close_notify.
    long stream_rows = 0;
    long break_row = 0;
    enum class stream_break { none, tamper, close_notify, key_update, eof } brk = stream_break::none;
};

// The value of row i of a stream.
std::string fake_stream_row(long i);

// Serves one connection on fd as the plan says; returns when the client has gone.
void fake_tls_session(int fd, const fake_tls_plan &plan);
