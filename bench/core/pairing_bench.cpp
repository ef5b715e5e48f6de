// The session's handshake and records against the bare cost of the OpenSSL
// primitives they are made of, and reassembly of a maximal message.
#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <memory>
#include <stdexcept>

#include "core/chunk_framing.h"
#include "core/crypto_helpers.h"
#include "core/pairing_crypto.h"
#include "core/pairing_session.h"

namespace {

// Two benchmarks drive KivoPairingSession with the phone's side of the protocol, and each has a
// partner that makes EVP calls directly, so the gap between a pair shows what the session adds.
// The record benchmark has to complete a hello first, because the receive key and the session id
// it seals with come out of that handshake. Reassembly stands apart and needs neither session nor
// key. Fixed inputs and fetched algorithms are prepared before the timed loops, while contexts and
// keys made per pass are timed.
const char* const kMobilePub =
    "BISSUIw3y4GCmM5ts-hl0GJPfvx1mC-x15bhK-DkNuz6WjBn9CCwJCjbSRtsqnvvzQwmki2kmIU_T0X5qhYGhso";

// The same key and nonce go out on each call, so runs differ only in what the session generates.
// The raw benchmark imports this same public key.
Json phoneHello() {
    return Json{{"action", "pairing_client_hello"}, {"version", 5},
                {"pairing_auth", "none"},           {"pairing_policy", "confirm_app"},
                {"mobile_pub", kMobilePub},         {"mobile_nonce", "1LCzf-8Q8ft26BgFTbm9dQ"}};
}

// Used by the handshake benchmark only; the record benchmark builds its own session because it
// also passes an entropy function.
KivoPairingSession makeSession() {
    return KivoPairingSession("brick-f0a0cf", "ostra-link:ae:1f:c2:f0:a0:cf", "ae:1f:c2:f0:a0:cf",
                              "0.1.0", "kbst_fe0d365f7c344cad48b5e79c3fc2171a18a1ac47");
}

// Throws instead of asserting, so the checked call still runs in a build with NDEBUG, and a failed
// call ends the run rather than yielding a time for work not done.
void check(bool ok) {
    if (!ok)
        throw std::runtime_error("OpenSSL call failed");
}

// ---- Handshake ----

void BM_HandleHello(benchmark::State& state) {
    KivoPairingSession session = makeSession();
    const Json hello = phoneHello();
    // One session takes the hello again and again, so building the session and the JSON stays out
    // of the time.
    for (auto _ : state) {
        benchmark::DoNotOptimize(session.handleHello(hello));
    }
}
BENCHMARK(BM_HandleHello);

// What handleHello cannot avoid: one key generation, importing the phone's key,
// one ECDH, three SHA-256 and three HKDF calls, straight on EVP.
void BM_HelloPrimitivesRaw(benchmark::State& state) {
    const Bytes mobilePub = KivoBase64URL::decode(std::string(kMobilePub));
    // Only the length matters to the cost of SHA-256: 620 bytes plus at least 9 of padding fill
    // ten 64-byte blocks.
    const std::string transcript(620, 't');
    const Bytes nonces(64, 'n');
    // Fetched once up front, since looking an algorithm up by name on each pass would be counted
    // as handshake cost.
    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    EVP_MD* sha = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    check(kdf && sha);
    // Derives 32 bytes from a 32-byte key. With a null salt the parameter list ends one entry
    // early, which is how the expand-only calls leave the salt out.
    const auto hkdf = [kdf](int mode, const std::uint8_t* key, const std::uint8_t* salt,
                            const char* info, std::uint8_t* out) {
        EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
        // A writable array because the OSSL_PARAM constructor takes a non-const char pointer; the
        // length 0 passed with it makes OpenSSL measure the string itself.
        char digest[] = "SHA256";
        OSSL_PARAM params[] = {
            OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode),
            OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
            OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(key),
                                              32),
            OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info),
                                              std::strlen(info)),
            salt ? OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT,
                                                     const_cast<std::uint8_t*>(salt), 32)
                 : OSSL_PARAM_construct_end(),
            OSSL_PARAM_construct_end(),
        };
        check(EVP_KDF_derive(ctx, out, 32, params) == 1);
        EVP_KDF_CTX_free(ctx);
    };
    for (auto _ : state) {
        EVP_PKEY* own = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
        check(own != nullptr);
        // An uncompressed P-256 point is one format byte and two 32-byte coordinates, 65 in all.
        std::uint8_t pub[65];
        std::size_t pubLength = 0;
        check(EVP_PKEY_get_octet_string_param(own, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, pub,
                                              sizeof pub, &pubLength) == 1);
        char group[] = "P-256";
        OSSL_PARAM params[] = {
            OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
            OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY,
                                              const_cast<std::uint8_t*>(mobilePub.data()), 65),
            OSSL_PARAM_construct_end()};
        // Made from the algorithm name, as there is no key yet to make it from; the import below
        // creates the peer key, which this loop then owns and frees.
        EVP_PKEY_CTX* importCtx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
        EVP_PKEY* peer = nullptr;
        check(EVP_PKEY_fromdata_init(importCtx) == 1 &&
              EVP_PKEY_fromdata(importCtx, &peer, EVP_PKEY_PUBLIC_KEY, params) == 1);
        // Bound to the own private key; the peer's public key joins it below, after init and
        // before the derivation. The 0 given with the peer leaves out that call's extra key
        // validation, so its time is not in the figure.
        EVP_PKEY_CTX* derive = EVP_PKEY_CTX_new_from_pkey(nullptr, own, nullptr);
        std::uint8_t secret[32];
        // Goes in as the room in the buffer and comes back as the bytes written, so it has to be
        // set again on each pass.
        std::size_t secretLength = sizeof secret;
        check(EVP_PKEY_derive_init(derive) == 1 &&
              EVP_PKEY_derive_set_peer_ex(derive, peer, 0) == 1 &&
              EVP_PKEY_derive(derive, secret, &secretLength) == 1);

        std::uint8_t hash[32], salt[32], id[32], master[32], tx[32], rx[32];
        check(EVP_Digest(transcript.data(), transcript.size(), hash, nullptr, sha, nullptr) == 1);
        check(EVP_Digest(nonces.data(), nonces.size(), salt, nullptr, sha, nullptr) == 1);
        check(EVP_Digest(nonces.data(), 24 + 32 + 32, id, nullptr, sha, nullptr) == 1);
        // The order is fixed: this call turns the shared secret and salt into master, and the next
        // two expand master. Their differing info strings are what make tx and rx different keys.
        hkdf(EVP_KDF_HKDF_MODE_EXTRACT_AND_EXPAND, secret, salt, "ostra-link ble setup v1", master);
        hkdf(EVP_KDF_HKDF_MODE_EXPAND_ONLY, master, nullptr, "mobile->device", tx);
        hkdf(EVP_KDF_HKDF_MODE_EXPAND_ONLY, master, nullptr, "device->mobile", rx);
        benchmark::DoNotOptimize(rx);

        // Freed on each pass and inside the timed part, so the figure includes the release and
        // memory does not grow with the iteration count.
        EVP_PKEY_CTX_free(derive);
        EVP_PKEY_CTX_free(importCtx);
        EVP_PKEY_free(peer);
        EVP_PKEY_free(own);
    }
    EVP_MD_free(sha);
    EVP_KDF_free(kdf);
}
BENCHMARK(BM_HelloPrimitivesRaw);

// ---- Records ----

constexpr std::size_t kRecordBytes = 1024;

// Seals a 1 KiB record and opens one from the phone, as a request and its answer.
void BM_SealAndOpenRecord(benchmark::State& state) {
    KivoPairingSession session(
        "brick-f0a0cf", "ostra-link:ae:1f:c2:f0:a0:cf", "ae:1f:c2:f0:a0:cf", "0.1.0", "", [] {
            return KivoHandshakeEntropy{KivoPairingCrypto::randomP256Scalar(),
                                        SecureBytes(KivoCryptoHelpers::randomBytes(16))};
        });
    session.handleHello(phoneHello());
    // The session's receive key is the phone's sending key, so records sealed with it here are
    // ones the session can open. It exists only after the hello above.
    const SecureBytes phoneKey = session.lastHandshakeForTesting().rxKey;
    const std::string text(kRecordBytes, 'x');

    // Phone records are made ahead in small batches (kept in cache, as a record
    // just parsed from the radio would be), outside the timed part.
    std::vector<Json> records;
    std::size_t next = 0;
    std::uint64_t counter = 0;
    // Replaces the batch with 256 new records. The counter lives outside and runs on, 0 to 255 and
    // then 256 to 511, so no nonce is used twice under the phone's key.
    const auto refill = [&] {
        records.clear();
        next = 0;
        for (int i = 0; i < 256; ++i, ++counter) {
            Bytes ciphertext(text.size());
            // Authenticated but not encrypted: another session id, direction or counter would give
            // another tag. The counter is the same decimal text that the record carries.
            const std::string aad = KivoPairingSession::recordLabel + "|" + session.sessionIdB64() +
                                    "|m2d|" + std::to_string(counter);
            // Four zero bytes, then the counter in big-endian order. Counter 258 gives 1 in byte
            // 10 and 2 in byte 11, with the rest zero.
            Bytes nonce(12, 0);
            for (int k = 0; k < 8; ++k)
                nonce[4 + k] = static_cast<std::uint8_t>(counter >> (56 - 8 * k));
            const Bytes tag =
                KivoPairingCrypto::aesGcmSeal(phoneKey, nonce, aad, text, ciphertext.data());
            records.push_back(Json{{"action", "pairing_encrypted"},
                                   {"session_id", session.sessionIdB64()},
                                   {"counter", std::to_string(counter)},
                                   {"ciphertext", KivoBase64URL::encode(ciphertext)},
                                   {"tag", KivoBase64URL::encode(tag)}});
        }
    };
    refill();
    for (auto _ : state) {
        // True after each 256 passes; reading on without a refill would run past the end of the
        // batch.
        if (next == records.size()) {
            state.PauseTiming();
            refill();
            state.ResumeTiming();
        }
        benchmark::DoNotOptimize(session.encryptJSON(text));
        benchmark::DoNotOptimize(session.decrypt(records[next++]));
    }
    // Counts 1024 bytes sealed and 1024 opened per pass, the plain text only, without base64url or
    // JSON.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 2 * kRecordBytes));
}
BENCHMARK(BM_SealAndOpenRecord);

// The same bytes through bare AES-256-GCM: one seal and one open.
void BM_SealAndOpenRaw(benchmark::State& state) {
    const Bytes key(32, 7), nonce(12, 1);
    const std::string aad = "ostra-link ble setup v1|mMeqry-vJ-UX_zj5cLArSQ|d2m|12345";
    const std::string text(kRecordBytes, 'x');
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    check(cipher != nullptr);
    std::vector<std::uint8_t> ciphertext(kRecordBytes), plaintext(kRecordBytes);
    std::uint8_t tag[16];
    for (auto _ : state) {
        int length = 0;
        EVP_CIPHER_CTX* seal = EVP_CIPHER_CTX_new();
        // The null output marks the first update as additional data, which must precede the text.
        // The text update leaves length at 1024, so the final call points at the end of the
        // buffer; the tag can be read only after it.
        check(EVP_EncryptInit_ex2(seal, cipher, key.data(), nonce.data(), nullptr) == 1 &&
              EVP_EncryptUpdate(seal, nullptr, &length,
                                reinterpret_cast<const std::uint8_t*>(aad.data()),
                                static_cast<int>(aad.size())) == 1 &&
              EVP_EncryptUpdate(seal, ciphertext.data(), &length,
                                reinterpret_cast<const std::uint8_t*>(text.data()),
                                static_cast<int>(text.size())) == 1 &&
              EVP_EncryptFinal_ex(seal, ciphertext.data() + length, &length) == 1 &&
              EVP_CIPHER_CTX_ctrl(seal, EVP_CTRL_AEAD_GET_TAG, 16, tag) == 1);
        EVP_CIPHER_CTX_free(seal);

        EVP_CIPHER_CTX* open = EVP_CIPHER_CTX_new();
        // The expected tag has to be set before the final call, which compares it and fails on a
        // mismatch; check then throws.
        check(EVP_DecryptInit_ex2(open, cipher, key.data(), nonce.data(), nullptr) == 1 &&
              EVP_DecryptUpdate(open, nullptr, &length,
                                reinterpret_cast<const std::uint8_t*>(aad.data()),
                                static_cast<int>(aad.size())) == 1 &&
              EVP_DecryptUpdate(open, plaintext.data(), &length, ciphertext.data(),
                                static_cast<int>(ciphertext.size())) == 1 &&
              EVP_CIPHER_CTX_ctrl(open, EVP_CTRL_AEAD_SET_TAG, 16, tag) == 1 &&
              EVP_DecryptFinal_ex(open, plaintext.data() + length, &length) == 1);
        EVP_CIPHER_CTX_free(open);
        benchmark::DoNotOptimize(plaintext.data());
    }
    EVP_CIPHER_free(cipher);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 2 * kRecordBytes));
}
BENCHMARK(BM_SealAndOpenRaw);

// ---- Reassembly ----

// Messages up to the 8192-byte limit in 157-byte chunks; time per byte stays flat.
void BM_AssembleMessage(benchmark::State& state) {
    const Bytes message = KivoCryptoHelpers::randomBytes(state.range(0));
    const std::vector<Bytes> chunks = KivoBLEFraming::encodeChunks(message, 185);
    // One assembler serves all passes, so each message starts on the state the previous one left.
    KivoBLEChunkAssembler assembler;
    for (auto _ : state) {
        std::optional<Bytes> out;
        // Each feed overwrites out, so what remains is the result of the last chunk.
        for (const Bytes& chunk : chunks) out = assembler.feed(chunk);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
    state.SetComplexityN(state.range(0));
}
// Runs 512, 1024, 2048, 4096 and 8192 bytes and fits the times to a straight line in the message
// size.
BENCHMARK(BM_AssembleMessage)->RangeMultiplier(2)->Range(512, 8192)->Complexity(benchmark::oN);

}  // namespace
