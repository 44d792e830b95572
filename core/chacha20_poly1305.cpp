#include "core/chacha20_poly1305.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

namespace quillory::ChaCha20Poly1305 {

namespace {

struct ContextFree {
    void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};

// One cipher context per thread, set up again for each message: seals and opens happen on
// several threads, and a context costs an allocation that small messages would notice.
thread_local std::unique_ptr<EVP_CIPHER_CTX, ContextFree> threadContextSlot;

EVP_CIPHER_CTX* threadContext() {
    if (!threadContextSlot) threadContextSlot.reset(EVP_CIPHER_CTX_new());
    return threadContextSlot.get();
}

// Fetched once: naming the cipher on every message would look it up in the provider each time.
const EVP_CIPHER* cipher() {
    static EVP_CIPHER* const fetched = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
    return fetched;
}

// OpenSSL counts in int: feed longer inputs in slices.
constexpr std::size_t kSlice = std::size_t{1} << 30;

bool update(EVP_CIPHER_CTX* context, std::uint8_t* out, const std::uint8_t* in, std::size_t length) {
    for (std::size_t done = 0; done < length;) {
        const int slice = static_cast<int>(std::min(kSlice, length - done));
        int written = 0;
        if (EVP_CipherUpdate(context, out ? out + done : nullptr, &written, in + done, slice) != 1) return false;
        if (out != nullptr && written != slice) return false;
        done += static_cast<std::size_t>(slice);
    }
    return true;
}

bool start(EVP_CIPHER_CTX* context, bool encrypt, std::span<const std::uint8_t> associatedData,
           std::span<const std::uint8_t, nonceLength> nonce, std::span<const std::uint8_t, keyLength> key) {
    return context != nullptr && cipher() != nullptr &&
           EVP_CipherInit_ex(context, cipher(), nullptr, key.data(), nonce.data(), encrypt ? 1 : 0) == 1 &&
           update(context, nullptr, associatedData.data(), associatedData.size());
}

}  // namespace

bool seal(std::uint8_t* ciphertext, std::uint8_t* tag, std::span<const std::uint8_t> plaintext,
          std::span<const std::uint8_t> associatedData, std::span<const std::uint8_t, nonceLength> nonce,
          std::span<const std::uint8_t, keyLength> key) {
    EVP_CIPHER_CTX* context = threadContext();
    int finalLength = 0;
    const bool sealed = start(context, true, associatedData, nonce, key) &&
                        update(context, ciphertext, plaintext.data(), plaintext.size()) &&
                        EVP_CipherFinal_ex(context, ciphertext + plaintext.size(), &finalLength) == 1 &&
                        EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(tagLength), tag) == 1;
    if (!sealed) ERR_clear_error();
    return sealed;
}

bool open(std::uint8_t* plaintext, std::span<const std::uint8_t> ciphertext, std::span<const std::uint8_t, tagLength> tag,
          std::span<const std::uint8_t> associatedData, std::span<const std::uint8_t, nonceLength> nonce,
          std::span<const std::uint8_t, keyLength> key) {
    EVP_CIPHER_CTX* context = threadContext();
    std::uint8_t expected[tagLength];
    std::memcpy(expected, tag.data(), tagLength);
    int finalLength = 0;
    const bool authentic = start(context, false, associatedData, nonce, key) &&
                           update(context, plaintext, ciphertext.data(), ciphertext.size()) &&
                           EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(tagLength), expected) == 1 &&
                           EVP_CipherFinal_ex(context, plaintext + ciphertext.size(), &finalLength) == 1;
    if (!authentic) {
        // The cipher ran before the tag was checked: nothing of a forged message may stay behind.
        if (!ciphertext.empty()) std::memset(plaintext, 0, ciphertext.size());
        // Nor in OpenSSL's error queue of this thread, which Qt's TLS on the same thread reads.
        ERR_clear_error();
    }
    return authentic;
}

void releaseThreadState() {
    threadContextSlot.reset();
    OPENSSL_thread_stop();
}

}  // namespace quillory::ChaCha20Poly1305
