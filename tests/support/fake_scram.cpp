// Server half of SCRAM-SHA-256 for the fake server, written from RFC 5802 / RFC 7677 on
// libcrypto's one-shot calls (its PBKDF2 for Hi), so it shares no code with the client it checks.
#include "fake_scram.h"

#include <openssl/evp.h>

#include <vector>

#include "fake_server.h"

namespace {

// Returns the raw 32-byte HMAC-SHA-256, not hex, so a result can serve directly as the key of the
// next call or as an operand of xor_bytes.
std::string hmac(const std::string &key, const std::string &data) {
    unsigned char out[32];
    size_t n = 0;
    EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key.data(), key.size(),
              reinterpret_cast<const unsigned char *>(data.data()), data.size(), out, sizeof out,
              &n);
    return std::string(reinterpret_cast<char *>(out), 32);
}

std::string sha256(const std::string &data) {
    unsigned char out[32];
    EVP_Digest(data.data(), data.size(), out, nullptr, EVP_sha256(), nullptr);
    return std::string(reinterpret_cast<char *>(out), 32);
}

// Takes a by value and changes that copy. The length comes from a alone, so b must be at least as
// long; here both are 32-byte digests.
std::string xor_bytes(std::string a, const std::string &b) {
    for (size_t i = 0; i < a.size(); i++) a[i] = char(a[i] ^ b[i]);
    return a;
}

} // namespace

std::string fake_b64(const std::string &bytes) {
    // Room for four characters per started group of three bytes, plus the NUL that EVP_EncodeBlock
    // adds: 16 bytes need 24 + 1, and this gives 29.
    std::vector<unsigned char> out(bytes.size() * 4 / 3 + 8);
    int n = EVP_EncodeBlock(out.data(), reinterpret_cast<const unsigned char *>(bytes.data()),
                            int(bytes.size()));
    return std::string(reinterpret_cast<char *>(out.data()), size_t(n));
}

// EVP_DecodeBlock counts the padding's bytes too; they are taken off again.
std::string fake_unb64(const std::string &text) {
    std::vector<unsigned char> out(text.size() + 4);
    int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char *>(text.data()),
                            int(text.size()));
    // Malformed text gives the same empty result as empty text, so a caller cannot tell the two
    // apart.
    if (n < 0) return "";
    // "==" is tested first because it also ends in '='. For "QQ==" the decoder reports 3 bytes and
    // 2 are dropped, leaving "A"; for "QUI=" one is dropped, leaving "AB".
    size_t pad = text.size() >= 2 && text.compare(text.size() - 2, 2, "==") == 0 ? 2
                 : !text.empty() && text.back() == '=' ? 1 : 0;
    return std::string(reinterpret_cast<char *>(out.data()), size_t(n) - pad);
}

// The salt is raw bytes, not its Base64 form. Both results depend on auth_message, so one
// differing byte in it changes the proof and the signature alike.
fake_scram_keys fake_scram_compute(const std::string &password, const std::string &salt,
                                   int iterations, const std::string &auth_message) {
    unsigned char hi[32];
    PKCS5_PBKDF2_HMAC(password.data(), int(password.size()),
                      reinterpret_cast<const unsigned char *>(salt.data()), int(salt.size()),
                      iterations, EVP_sha256(), sizeof hi, hi);
    std::string salted(reinterpret_cast<char *>(hi), sizeof hi);
    std::string client_key = hmac(salted, "Client Key");
    std::string stored_key = sha256(client_key);
    std::string server_key = hmac(salted, "Server Key");
    fake_scram_keys k;
    // The proof is the client key masked with a signature made under its hash.
    k.client_proof = fake_b64(xor_bytes(client_key, hmac(stored_key, auth_message)));
    k.server_signature = fake_b64(hmac(server_key, auth_message));
    return k;
}

// Fills rec as the exchange proceeds and returns at the first failed step, so the fields already
// set show how far the client got.
void fake_scram_session(int fd, const fake_scram_plan &plan, fake_scram_record *rec) {
    std::string body;
    if (!fake_read_startup(fd, &body)) return;
    if (!fake_send(fd, 'R', auth_request(10, plan.mechanisms + '\0'))) return;

    // Read by hand because initial_wire keeps the length word too, which fake_read_msg does not
    // hand over.
    char head[5];
    if (!fake_read_exact(fd, head, 5)) return;
    uint32_t len = (uint32_t(uint8_t(head[1])) << 24) | (uint32_t(uint8_t(head[2])) << 16) |
                   (uint32_t(uint8_t(head[3])) << 8) | uint8_t(head[4]);
    // The length counts its own four bytes, so a smaller value would wrap around in len - 4; the
    // upper bound limits the allocation.
    if (len < 4 || len > 1000) return;
    std::string payload(len - 4, '\0');
    if (!fake_read_exact(fd, payload.data(), payload.size())) return;
    rec->initial_wire = std::string(head, 5) + payload;
    // "SCRAM-SHA-256\0", the length word, then "n,,n=,r=" and the nonce.
    const size_t nonce_at = 14 + 4 + 8;
    // Without this check substr would throw on a payload shorter than 26 bytes.
    if (payload.size() < nonce_at) return;
    rec->client_nonce = payload.substr(nonce_at);
    // Starts at byte 21, past the "n,," header, because the signed text begins at "n=,r=".
    std::string client_first_bare = payload.substr(14 + 4 + 3);

    // The expected answer uses this nonce and the plan's salt and iterations even when
    // server_first replaces the text sent.
    std::string nonce = rec->client_nonce + plan.nonce_suffix;
    std::string server_first =
        plan.server_first ? plan.server_first(rec->client_nonce)
                          : "r=" + nonce + ",s=" + fake_b64(plan.salt) +
                                ",i=" + std::to_string(plan.iterations);
    std::string frame = plan.continue_frame ? plan.continue_frame(server_first)
                                            : fake_frame('R', auth_request(11, server_first));
    if (frame.empty() || !fake_send_raw(fd, frame)) return;

    char type = 0;
    if (!fake_read_msg(fd, &type, &rec->client_final) || type != 'p') return;
    // "biws" is Base64 for "n,,", the header skipped above.
    std::string without_proof = "c=biws,r=" + nonce;
    fake_scram_keys keys = fake_scram_compute(
        plan.password, plan.salt, plan.iterations,
        client_first_bare + "," + server_first + "," + without_proof);
    rec->expected_final = without_proof + ",p=" + keys.client_proof;
    // Compares the whole message, so a wrong nonce or header is refused just like a wrong proof.
    if (rec->client_final != rec->expected_final) {
        fake_send(fd, 'E', error_fields("FATAL", "password authentication failed for user \"\""));
        return;
    }
    std::string final_frame =
        plan.final_frame ? plan.final_frame(keys.server_signature)
                         : fake_frame('R', auth_request(12, "v=" + keys.server_signature));
    if (!fake_send_raw(fd, final_frame)) return;
    // Set before the closing messages, so it stays true if the client leaves during them.
    rec->authenticated = true;
    std::string ps = std::string("server_version") + '\0' + plan.server_version + '\0';
    (void)(fake_send(fd, 'R', auth_request(0)) && fake_send(fd, 'S', ps) &&
           fake_send(fd, 'Z', std::string("I")));
}
