// The server side of a SCRAM-SHA-256 exchange for the scripted fake server. It computes the
// client proof it expects and its own signature independently of the client code, so a test can
// check the client's messages byte for byte and break the server's answers one at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

// Standard Base64 (with padding) and its inverse, for building and reading SCRAM attributes.
std::string fake_b64(const std::string &bytes);
std::string fake_unb64(const std::string &text);

// RFC 5802 quantities for one exchange, as Base64 texts.
struct fake_scram_keys {
    std::string client_proof;
    std::string server_signature;
};
fake_scram_keys fake_scram_compute(const std::string &password, const std::string &salt,
                                   int iterations, const std::string &auth_message);

struct fake_scram_plan {
    std::string password = "pencil";
    // Offered mechanism names, each followed by its NUL; the empty name ending the list is added.
    std::string mechanisms = std::string("SCRAM-SHA-256") + '\0';
    std::string salt = "fake-salt-16byte";  // raw bytes
    int iterations = 4096;
    std::string nonce_suffix = "+fake/server/nonce";
    // When set, replaces the server-first data (the text after code 11) built from the fields
    // above; gets the client nonce.
    std::function<std::string(const std::string &client_nonce)> server_first;
    // When set, replaces the whole first answer frame; gets the server-first data. An empty
    // frame closes the connection instead.
    std::function<std::string(const std::string &server_first)> continue_frame;
    // When set, replaces the whole final answer frame (sent only for a correct proof); gets the
    // right verifier text.
    std::function<std::string(const std::string &verifier)> final_frame;
    std::string server_version = "16.0-fake-scram";
};

struct fake_scram_record {
    std::string initial_wire;   // the SASLInitialResponse exactly as it came, type byte included
    std::string client_nonce;   // taken from it
    std::string client_final;   // the client-final-message as it came
    std::string expected_final; // what the server expected it to be
    bool authenticated = false; // the proof matched and the final answer was sent
};

// Runs a whole start-up on fd: reads the start-up packet, asks for SASL, plays the exchange per
// plan and, after a verified proof and final answer, finishes with AuthenticationOk,
// server_version and ReadyForQuery. A wrong proof is answered with a FATAL ErrorResponse.
void fake_scram_session(int fd, const fake_scram_plan &plan, fake_scram_record *rec);
