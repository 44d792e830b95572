// End-to-end crypto: sealing and opening frames (Base64URL text included) against bare
// ChaCha20-Poly1305 on the same bytes (OpenSSL's, which the frames use; libsodium's for reference), refusal of a replayed frame, and identity signatures
// against bare Ed25519. Prints the baselines and the ratios (throughput ours / baseline).

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench/support/ratio_report.h"
#include "core/base64url.h"
#include "core/e2e_session.h"
#include "core/identity.h"

namespace {

using namespace quillory;

constexpr std::size_t kSizes[] = {96 * 1024, 700 * 1024};

Bytes plaintextOf(std::size_t size) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>('a' + i % 26);
    return bytes;
}

E2ECrypto::SymmetricKey benchKey() {
    E2ECrypto::SymmetricKey key;
    randombytes_buf(key.data(), key.size());
    return key;
}

E2ESession macSession(const E2ECrypto::SymmetricKey& key) { return E2ESession(key, "mac", "agent", "m2a", "a2m"); }
E2ESession agentSession(const E2ECrypto::SymmetricKey& key) { return E2ESession(key, "agent", "mac", "a2m", "m2a"); }

void BM_BareEncrypt(benchmark::State& state) {
    const Bytes plaintext = plaintextOf(static_cast<std::size_t>(state.range(0)));
    const auto key = benchKey();
    Bytes out(plaintext.size() + E2ECrypto::minFrameLength);
    const auto nonce = E2ECrypto::nonce("m2a", 1);
    const std::string ad = "mac>agent";
    for (auto _ : state) {
        crypto_aead_chacha20poly1305_ietf_encrypt_detached(
            out.data() + 12, out.data() + 12 + plaintext.size(), nullptr, plaintext.data(), plaintext.size(),
            reinterpret_cast<const std::uint8_t*>(ad.data()), ad.size(), nullptr, nonce.data(), key.data());
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * plaintext.size()));
}

// The implementation the frames use, with one context kept across calls.
void BM_BareEncryptEVP(benchmark::State& state) {
    const Bytes plaintext = plaintextOf(static_cast<std::size_t>(state.range(0)));
    const auto key = benchKey();
    Bytes out(plaintext.size() + E2ECrypto::minFrameLength);
    const auto nonce = E2ECrypto::nonce("m2a", 1);
    const std::string ad = "mac>agent";
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    for (auto _ : state) {
        int length = 0;
        EVP_EncryptInit_ex(context, cipher, nullptr, key.data(), nonce.data());
        EVP_EncryptUpdate(context, nullptr, &length, reinterpret_cast<const std::uint8_t*>(ad.data()),
                          static_cast<int>(ad.size()));
        EVP_EncryptUpdate(context, out.data() + 12, &length, plaintext.data(), static_cast<int>(plaintext.size()));
        EVP_EncryptFinal_ex(context, out.data() + 12 + plaintext.size(), &length);
        EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_AEAD_GET_TAG, 16, out.data() + 12 + plaintext.size());
        benchmark::DoNotOptimize(out.data());
    }
    EVP_CIPHER_CTX_free(context);
    EVP_CIPHER_free(cipher);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * plaintext.size()));
}

// The text form's share of the work: Base64URL of a whole frame, each way.
void BM_Base64URLEncodeFrame(benchmark::State& state) {
    const Bytes frame = plaintextOf(static_cast<std::size_t>(state.range(0)) + E2ECrypto::minFrameLength);
    for (auto _ : state) {
        auto text = Base64URL::encode(frame);
        benchmark::DoNotOptimize(text);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * state.range(0)));
}

void BM_Base64URLDecodeFrame(benchmark::State& state) {
    const std::string text =
        Base64URL::encode(plaintextOf(static_cast<std::size_t>(state.range(0)) + E2ECrypto::minFrameLength));
    for (auto _ : state) {
        auto frame = Base64URL::decode(text);
        benchmark::DoNotOptimize(frame);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * state.range(0)));
}

void BM_Seal(benchmark::State& state) {
    const Bytes plaintext = plaintextOf(static_cast<std::size_t>(state.range(0)));
    E2ESession session = macSession(benchKey());
    for (auto _ : state) {
        auto text = session.seal(plaintext);
        benchmark::DoNotOptimize(text);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * plaintext.size()));
}

// Each iteration opens a fresh frame text; the session is reset outside the timed part so the
// same frame is never a replay.
void BM_Open(benchmark::State& state) {
    const Bytes plaintext = plaintextOf(static_cast<std::size_t>(state.range(0)));
    const auto key = benchKey();
    E2ESession sender = agentSession(key);
    const std::string text = *sender.seal(plaintext, 1);
    for (auto _ : state) {
        state.PauseTiming();
        E2ESession receiver = macSession(key);
        state.ResumeTiming();
        auto opened = receiver.open(text);
        benchmark::DoNotOptimize(opened);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * plaintext.size()));
}

// A replay is refused from the header alone, whatever the frame's size.
void BM_OpenReplayedText(benchmark::State& state) {
    const auto key = benchKey();
    E2ESession receiver = macSession(key);
    const std::string text = *agentSession(key).seal(plaintextOf(64), 7);
    if (!receiver.open(text)) state.SkipWithError("first open failed");
    for (auto _ : state) {
        auto refused = receiver.open(text);
        benchmark::DoNotOptimize(refused);
    }
}

void BM_OpenReplayedFrame700K(benchmark::State& state) {
    const auto key = benchKey();
    E2ESession receiver = macSession(key);
    const std::string text = *agentSession(key).seal(plaintextOf(700 * 1024), 7);
    const Bytes frame = *Base64URL::decode(text);
    if (!receiver.open(std::span<const std::uint8_t>(frame))) state.SkipWithError("first open failed");
    for (auto _ : state) {
        auto refused = receiver.open(std::span<const std::uint8_t>(frame));
        benchmark::DoNotOptimize(refused);
    }
}

// The relay authentication payload: the shape the identity signs at every connection.
JSONValue authPayload(const Identity& identity) {
    return JSONValue(JSONValue::Object{
        {"edPub", identity.edPublicKeyB64()},
        {"macId", identity.macId()},
        {"nonce", "q8Zr2m0yWkJ3c1Vt9xP4bA"},
        {"role", "mac"},
        {"ts", JSONValue::integer(1700000000000)},
        {"xPub", identity.xPublicKeyB64()},
    });
}

Identity& benchIdentity() {
    static Identity identity(Identity::newMacId(), Ed25519PrivateKey::generate(), X25519PrivateKey::generate(), "Bench");
    return identity;
}

void BM_BareSign(benchmark::State& state) {
    const Identity& identity = benchIdentity();
    const std::string text = CanonicalJSON::string(authPayload(identity));
    Bytes secret(crypto_sign_SECRETKEYBYTES);
    PublicKey publicKey;
    crypto_sign_seed_keypair(publicKey.data(), secret.data(), identity.signing().raw().data());
    Signature signature;
    for (auto _ : state) {
        crypto_sign_detached(signature.data(), nullptr, reinterpret_cast<const std::uint8_t*>(text.data()),
                             text.size(), secret.data());
        benchmark::DoNotOptimize(signature);
    }
}

void BM_IdentitySign(benchmark::State& state) {
    const Identity& identity = benchIdentity();
    const JSONValue payload = authPayload(identity);
    for (auto _ : state) {
        auto signature = identity.sign(payload);
        benchmark::DoNotOptimize(signature);
    }
}

void BM_BareVerify(benchmark::State& state) {
    const Identity& identity = benchIdentity();
    const std::string text = CanonicalJSON::string(authPayload(identity));
    const Signature signature =
        identity.signing().sign(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    const PublicKey publicKey = identity.edPublicKey();
    for (auto _ : state) {
        int result = crypto_sign_verify_detached(signature.data(), reinterpret_cast<const std::uint8_t*>(text.data()),
                                                 text.size(), publicKey.data());
        benchmark::DoNotOptimize(result);
    }
}

void BM_IdentityVerify(benchmark::State& state) {
    const Identity& identity = benchIdentity();
    const JSONValue payload = authPayload(identity);
    const std::string signature = *identity.sign(payload);
    const std::string publicKey = identity.edPublicKeyB64();
    for (auto _ : state) {
        bool valid = Identity::verify(payload, signature, publicKey);
        benchmark::DoNotOptimize(valid);
    }
}

void sizes(benchmark::internal::Benchmark* b) {
    for (std::size_t size : kSizes) b->Arg(static_cast<std::int64_t>(size));
    b->Unit(benchmark::kNanosecond);
}

BENCHMARK(BM_BareEncrypt)->Apply(sizes);
BENCHMARK(BM_BareEncryptEVP)->Apply(sizes);
BENCHMARK(BM_Base64URLEncodeFrame)->Apply(sizes);
BENCHMARK(BM_Base64URLDecodeFrame)->Apply(sizes);
BENCHMARK(BM_Seal)->Apply(sizes);
BENCHMARK(BM_Open)->Apply(sizes);
BENCHMARK(BM_OpenReplayedText)->Unit(benchmark::kNanosecond);
BENCHMARK(BM_OpenReplayedFrame700K)->Unit(benchmark::kNanosecond);
BENCHMARK(BM_BareSign)->Unit(benchmark::kNanosecond);
BENCHMARK(BM_IdentitySign)->Unit(benchmark::kNanosecond);
BENCHMARK(BM_BareVerify)->Unit(benchmark::kNanosecond);
BENCHMARK(BM_IdentityVerify)->Unit(benchmark::kNanosecond);

void printRatio(const bench::FigureReporter& reporter, const std::string& ours, const std::string& baseline,
                const char* goal) {
    const double a = reporter.figure(ours);
    const double b = reporter.figure(baseline);
    if (a <= 0 || b <= 0) return;
    std::printf("%-30s %12.0f ns  vs %-24s %12.0f ns  ratio %.2f  (goal %s)\n", ours.c_str(), a, baseline.c_str(), b,
                b / a, goal);
}

}  // namespace

int main(int argc, char** argv) {
    ensureSodiumInitialized();
    // Each benchmark's CPU time per iteration (ns): CPU time, because the build machines are shared
    // and wall time there mostly measures the neighbours. Plain text: the output goes into docs.
    bench::FigureReporter reporter(bench::Figure::cpuTime, benchmark::ConsoleReporter::OO_Tabular);
    if (!bench::runBenchmarks(argc, argv, reporter)) return 1;
    std::printf("\nThroughput ratios on CPU time (baseline time / our time; 1.0 = as fast as the baseline):\n");
    for (std::size_t size : kSizes) {
        std::string arg = "/";
        arg += std::to_string(size);
        printRatio(reporter, "BM_Seal" + arg, "BM_BareEncryptEVP" + arg, ">= 0.7");
        printRatio(reporter, "BM_Open" + arg, "BM_BareEncryptEVP" + arg, ">= 0.7");
        printRatio(reporter, "BM_BareEncryptEVP" + arg, "BM_BareEncrypt" + arg, "- (OpenSSL against libsodium)");
        // What the ratio could at best be with the Base64URL text form costing what it does.
        const double encrypt = reporter.figure("BM_BareEncryptEVP" + arg);
        const double encode = reporter.figure("BM_Base64URLEncodeFrame" + arg);
        const double decode = reporter.figure("BM_Base64URLDecodeFrame" + arg);
        if (encrypt > 0 && encode > 0 && decode > 0) {
            std::printf("  ceiling with Base64URL as measured: seal %.2f, open %.2f\n", encrypt / (encrypt + encode),
                        encrypt / (encrypt + decode));
        }
    }
    printRatio(reporter, "BM_IdentitySign", "BM_BareSign", ">= 0.9");
    printRatio(reporter, "BM_IdentityVerify", "BM_BareVerify", ">= 0.9");
    for (const char* name : {"BM_OpenReplayedText", "BM_OpenReplayedFrame700K"}) {
        const double nanoseconds = reporter.figure(name);
        if (nanoseconds > 0) std::printf("%-30s %12.0f ns per refused replay\n", name, nanoseconds);
    }
    return 0;
}
