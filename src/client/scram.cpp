// SCRAM-SHA-256 client exchange (RFC 5802 / RFC 7677), with tls-server-end-point channel binding
// (SCRAM-SHA-256-PLUS, RFC 5929) over TLS when the server offers it: scram_auth runs the steps in
// protocol order, one helper per step, each error text set by exactly one step.
// The server messages are decoded by pure functions; every secret-derived buffer lives on the
// stack of one call and is wiped before it returns.
#include <cstdio>
#include <cstring>

#include <openssl/crypto.h>

#include "client/client_internal.h"
#include "client/crypto.h"
#include "common/big_endian.h"

namespace {

const char MECHANISM[] = "SCRAM-SHA-256";
const char MECHANISM_PLUS[] = "SCRAM-SHA-256-PLUS";
enum { OFFERS_SCRAM = 1, OFFERS_PLUS = 2 };
constexpr size_t NONCE_RANDOM_BYTES = 18;
constexpr size_t CLIENT_NONCE_LEN = 24;
constexpr int64_t ITERATIONS_LIMIT = 0x7fffffffLL;
// Rounds of the key derivation between two looks at the clock and the cancel flag (a few ms).
constexpr int32_t CHECK_EVERY = 4096;

void copy_cut(char *dst, size_t cap, const char *src, size_t len) {
    if (len > cap - 1) len = cap - 1;
    memcpy(dst, src, len);
    dst[len] = 0;
}

// atoi's reading (blanks, sign, digits, rest ignored), saturating one past the int32 range so
// that an overflowing count is refused rather than wrapped into a valid-looking one.
int64_t read_count(const char *s, size_t len) {
    size_t i = 0;
    while (i < len && (s[i] == ' ' || (s[i] >= '\t' && s[i] <= '\r'))) i++;
    bool negative = false;
    if (i < len && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    int64_t value = 0;
    for (; i < len && s[i] >= '0' && s[i] <= '9'; i++) {
        value = value * 10 + (s[i] - '0');
        if (value > ITERATIONS_LIMIT + 1) value = ITERATIONS_LIMIT + 1;
    }
    return negative ? -value : value;
}

// The key derivation's question to the transport: a nonzero answer (deadline passed, cancel
// flag set) stops it, with the connection's error text already set.
int stop_derivation(void *conn) { return transport_check(static_cast<pg_conn *>(conn)); }

// Everything one exchange needs between its steps.
struct scram_exchange {
    const char *mechanism;
    char gs2_header[32];          // "n,,", "y,," or "p=tls-server-end-point,,"
    uint8_t binding[64];          // the channel binding data, for PLUS
    size_t binding_len;
    char client_nonce[32];
    char first_bare[128];
    scram_server_first server;
    uint8_t salt[64];
    size_t salt_len;
    char final_without_proof[448];
    char auth_message[1200];
    size_t auth_len;
    char proof[64];
    char verifier[64];
};

// Picks the mechanism: PLUS over TLS when offered (unless binding is disabled); "y" tells a
// server that offered no PLUS over TLS that this side could have bound, so that a man in the
// middle who strips PLUS from the list is caught by the server.
int choose_mechanism(pg_conn *conn, scram_exchange *ex) {
    int offered = scram_offered(conn->msg_buf, static_cast<size_t>(conn->msg_len));
    int binding = conn->priv != nullptr ? conn->priv->channel_binding : CHANNEL_BINDING_PREFER;
    bool tls = conn->priv != nullptr && conn->priv->tls != nullptr;
    if (tls && binding != CHANNEL_BINDING_DISABLE && (offered & OFFERS_PLUS)) {
        ex->binding_len = tls_server_end_point(conn, ex->binding, sizeof ex->binding);
        if (ex->binding_len == 0) {
            set_err(conn, "could not compute channel binding data");
            return -1;
        }
        ex->mechanism = MECHANISM_PLUS;
        snprintf(ex->gs2_header, sizeof ex->gs2_header, "p=tls-server-end-point,,");
        conn->priv->bound = 1;
        return 0;
    }
    if (binding == CHANNEL_BINDING_REQUIRE) {
        set_err(conn, "channel binding required but not supported by server");
        return -1;
    }
    if (!(offered & OFFERS_SCRAM)) {
        set_err(conn, "server does not offer SCRAM-SHA-256");
        return -1;
    }
    ex->mechanism = MECHANISM;
    snprintf(ex->gs2_header, sizeof ex->gs2_header, "%s",
             tls && binding != CHANNEL_BINDING_DISABLE ? "y,," : "n,,");
    return 0;
}

int make_client_nonce(pg_conn *conn, scram_exchange *ex) {
    uint8_t random[NONCE_RANDOM_BYTES];
    int len = -1;
    if (random_bytes(random, sizeof random) == 0)
        len = base64_encode(random, sizeof random, ex->client_nonce, sizeof ex->client_nonce);
    OPENSSL_cleanse(random, sizeof random);
    if (len != int(CLIENT_NONCE_LEN)) {
        set_err(conn, "rng failed");
        return -1;
    }
    snprintf(ex->first_bare, sizeof ex->first_bare, "n=,r=%s", ex->client_nonce);
    return 0;
}

// SASLInitialResponse: mechanism name with its NUL, the message length, then the GS2 header and
// the bare message.
int send_client_first(pg_conn *conn, const scram_exchange *ex) {
    char first[160];
    int first_len = snprintf(first, sizeof first, "%s%s", ex->gs2_header, ex->first_bare);
    uint8_t body[200];
    size_t name_len = strlen(ex->mechanism) + 1;
    memcpy(body, ex->mechanism, name_len);
    put_be32(body + name_len, uint32_t(first_len));
    memcpy(body + name_len + 4, first, static_cast<size_t>(first_len));
    return msg_write(conn, 'p', body, name_len + 4 + static_cast<size_t>(first_len));
}

// The c= attribute: Base64 of the GS2 header followed by the binding data (for PLUS).
int channel_attribute(const scram_exchange *ex, char *out, size_t cap) {
    uint8_t raw[96];
    size_t head = strlen(ex->gs2_header);
    memcpy(raw, ex->gs2_header, head);
    memcpy(raw + head, ex->binding, ex->binding_len);
    return base64_encode(raw, head + ex->binding_len, out, cap) < 0 ? -1 : 0;
}

int read_server_first(pg_conn *conn, scram_exchange *ex) {
    int type = msg_read(conn);
    if (type == 'E') {
        parse_error(conn);
        return -1;
    }
    if (type != 'R' || conn->msg_len < 4) {
        set_err(conn, "expected SASL continue");
        return -1;
    }
    if (read_be32(conn->msg_buf) != 11) {
        set_err(conn, "expected SASL continue (11)");
        return -1;
    }
    if (scram_parse_server_first(conn->msg_buf + 4, static_cast<size_t>(conn->msg_len - 4),
                                 &ex->server) != 0) {
        set_err(conn, "bad SASL continue");
        return -1;
    }
    if (strncmp(ex->server.nonce, ex->client_nonce, CLIENT_NONCE_LEN) != 0) {
        set_err(conn, "server nonce mismatch");
        return -1;
    }
    int salt_len = base64_decode(ex->server.salt, strlen(ex->server.salt), ex->salt,
                                 sizeof ex->salt);
    if (salt_len < 0) {
        set_err(conn, "salt decode failed");
        return -1;
    }
    ex->salt_len = size_t(salt_len);
    return 0;
}

int derive_proof(pg_conn *conn, scram_exchange *ex, const char *password) {
    char channel[160];
    if (channel_attribute(ex, channel, sizeof channel) != 0) {
        set_err(conn, "hmac failed");
        return -1;
    }
    snprintf(ex->final_without_proof, sizeof ex->final_without_proof, "c=%s,r=%s", channel,
             ex->server.nonce);
    int n = snprintf(ex->auth_message, sizeof ex->auth_message, "%s,%s,%s", ex->first_bare,
                     ex->server.message, ex->final_without_proof);
    ex->auth_len = static_cast<size_t>(n);
    int rc = scram_compute(password, ex->salt, ex->salt_len,
                           static_cast<int32_t>(ex->server.iterations), ex->auth_message,
                           ex->auth_len, ex->proof, ex->verifier, conn);
    // -2: stopped by the deadline or a cancel, whose text is already set.
    if (rc == -1) set_err(conn, "hmac failed");
    return rc == 0 ? 0 : -1;
}

int send_client_final(pg_conn *conn, const scram_exchange *ex) {
    char final_message[512];
    int n = snprintf(final_message, sizeof final_message, "%s,p=%s", ex->final_without_proof,
                     ex->proof);
    return msg_write(conn, 'p', reinterpret_cast<const uint8_t *>(final_message),
                     static_cast<size_t>(n));
}

int read_server_final(pg_conn *conn, const scram_exchange *ex) {
    int type = msg_read(conn);
    if (type == 'E') {
        parse_error(conn);
        return -1;
    }
    if (type != 'R') {
        set_err(conn, "expected SASL final");
        return -1;
    }
    const size_t len = static_cast<size_t>(conn->msg_len);
    char reason[256];
    if (scram_server_final_error(conn->msg_buf, len, reason, sizeof reason)) {
        snprintf(conn->error, sizeof conn->error,
                 "error received from server in SCRAM exchange: %s", reason);
        return -1;
    }
    if (scram_verify_server_final(conn->msg_buf, len, ex->verifier) != 0) {
        set_err(conn, "server signature mismatch");
        return -1;
    }
    return 0;
}

} // namespace

int scram_offered(const uint8_t *payload, size_t len) {
    int found = 0;
    size_t pos = 4;
    while (pos < len && payload[pos] != 0) {
        size_t name_len = strnlen(reinterpret_cast<const char *>(payload + pos), len - pos);
        if (name_len == sizeof MECHANISM - 1 && memcmp(payload + pos, MECHANISM, name_len) == 0)
            found |= OFFERS_SCRAM;
        if (name_len == sizeof MECHANISM_PLUS - 1 &&
            memcmp(payload + pos, MECHANISM_PLUS, name_len) == 0)
            found |= OFFERS_PLUS;
        pos += name_len + 1;
    }
    return found;
}

int scram_offers_sha256(const uint8_t *payload, size_t len) {
    return (scram_offered(payload, len) & OFFERS_SCRAM) != 0;
}

int scram_parse_server_first(const uint8_t *data, size_t len, scram_server_first *first) {
    size_t keep = len < sizeof first->message ? len : sizeof first->message - 1;
    memcpy(first->message, data, keep);
    first->message[keep] = 0;
    first->nonce[0] = 0;
    first->salt[0] = 0;
    first->iterations = 0;
    // The copy is read as a text, so an embedded NUL ends it here just as in the AuthMessage.
    const char *p = first->message;
    const char *end = p + strlen(p);
    while (p <= end) {
        const char *comma = static_cast<const char *>(memchr(p, ',', static_cast<size_t>(end - p)));
        const char *stop = comma != nullptr ? comma : end;
        size_t alen = static_cast<size_t>(stop - p);
        if (alen >= 2 && p[1] == '=') {
            if (p[0] == 'r') copy_cut(first->nonce, sizeof first->nonce, p + 2, alen - 2);
            if (p[0] == 's') copy_cut(first->salt, sizeof first->salt, p + 2, alen - 2);
            if (p[0] == 'i') first->iterations = read_count(p + 2, alen - 2);
        }
        p = stop + 1;
    }
    if (first->nonce[0] == 0 || first->salt[0] == 0 || first->iterations <= 0 ||
        first->iterations > ITERATIONS_LIMIT)
        return -1;
    return 0;
}

int scram_server_final_error(const uint8_t *payload, size_t len, char *out, size_t cap) {
    if (len < 6 || payload[4] != 'e' || payload[5] != '=' || cap == 0) return 0;
    const char *text = reinterpret_cast<const char *>(payload + 6);
    size_t n = strnlen(text, len - 6);
    // The server-error value ends at the next attribute, if a server sends one after it.
    const void *comma = memchr(text, ',', n);
    if (comma != nullptr) n = size_t(static_cast<const char *>(comma) - text);
    if (n >= cap) n = cap - 1;
    memcpy(out, text, n);
    out[n] = 0;
    return 1;
}

int scram_verify_server_final(const uint8_t *payload, size_t len, const char *expected) {
    if (len < 6 || payload[4] != 'v' || payload[5] != '=') return -1;
    const char *text = reinterpret_cast<const char *>(payload + 6);
    size_t text_len = strnlen(text, len - 6);
    size_t expected_len = strlen(expected);
    return text_len == expected_len && memcmp(text, expected, text_len) == 0 ? 0 : -1;
}

// Hi(password, salt, i), then ClientKey, StoredKey, ServerKey, the proof and the server
// signature. No upper bound on the iteration count (the server chooses it), so a watched
// derivation asks the transport every few thousand rounds whether to go on.
int scram_compute(const char *password, const uint8_t *salt, size_t salt_len, int32_t iterations,
                  const char *auth_message, size_t auth_len, char proof[64], char verifier[64],
                  pg_conn *watch) {
    const uint8_t *msg = reinterpret_cast<const uint8_t *>(auth_message);
    struct {
        uint8_t salted[32], client_key[32], stored_key[32], server_key[32];
        uint8_t client_sig[32], server_sig[32];
    } w;
    int rc = scram_hi(reinterpret_cast<const uint8_t *>(password), strlen(password), salt,
                      salt_len, iterations, w.salted, watch != nullptr ? stop_derivation : nullptr,
                      watch, CHECK_EVERY);
    if (rc == 0 &&
        (hmac_sha256(w.salted, 32, reinterpret_cast<const uint8_t *>("Client Key"), 10,
                     w.client_key) != 0 ||
         sha256(w.client_key, 32, w.stored_key) != 0 ||
         hmac_sha256(w.salted, 32, reinterpret_cast<const uint8_t *>("Server Key"), 10,
                     w.server_key) != 0 ||
         hmac_sha256(w.stored_key, 32, msg, auth_len, w.client_sig) != 0 ||
         hmac_sha256(w.server_key, 32, msg, auth_len, w.server_sig) != 0))
        rc = -1;
    if (rc == 0) {
        for (int b = 0; b < 32; b++) w.client_sig[b] ^= w.client_key[b];
        if (base64_encode(w.client_sig, 32, proof, 64) < 0 ||
            base64_encode(w.server_sig, 32, verifier, 64) < 0)
            rc = -1;
    }
    OPENSSL_cleanse(&w, sizeof w);
    return rc;
}

int scram_auth(pg_conn *conn, const char *password) {
    scram_exchange ex{};
    int rc = -1;
    if (choose_mechanism(conn, &ex) == 0 && make_client_nonce(conn, &ex) == 0 &&
        send_client_first(conn, &ex) == 0 && read_server_first(conn, &ex) == 0 &&
        derive_proof(conn, &ex, password) == 0 && send_client_final(conn, &ex) == 0 &&
        read_server_final(conn, &ex) == 0)
        rc = 0;
    OPENSSL_cleanse(&ex, sizeof ex);
    return rc;
}
