#pragma once
// Storage for key material that is wiped (with a write the compiler may not drop) as soon as
// its owner goes away, so keys do not linger in freed memory or on reused stack.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace quillory {

// Overwrites size bytes at data with zeros; never optimised away.
void secureWipe(void* data, std::size_t size);
inline void secureWipe(std::vector<std::uint8_t>& bytes) { secureWipe(bytes.data(), bytes.size()); }
inline void secureWipe(std::string& text) { secureWipe(text.data(), text.size()); }

// Comparison in time independent of where the first difference lies.
bool constantTimeEqual(const std::uint8_t* a, const std::uint8_t* b, std::size_t size);

// Makes libsodium ready for use; cheap after the first call, safe from any thread.
void ensureSodiumInitialized();

// N bytes of secret material, inline (never on the heap by itself), zeroed at construction
// and wiped at destruction. Copies are independent and wipe themselves too.
template <std::size_t N>
class SecureArray {
public:
    static constexpr std::size_t length = N;

    SecureArray() { bytes_.fill(0); }
    explicit SecureArray(std::span<const std::uint8_t, N> bytes) {
        std::copy(bytes.begin(), bytes.end(), bytes_.begin());
    }
    SecureArray(const SecureArray&) = default;
    SecureArray& operator=(const SecureArray&) = default;
    ~SecureArray() { secureWipe(bytes_.data(), N); }

    std::uint8_t* data() { return bytes_.data(); }
    const std::uint8_t* data() const { return bytes_.data(); }
    static constexpr std::size_t size() { return N; }
    std::span<const std::uint8_t, N> bytes() const { return std::span<const std::uint8_t, N>(bytes_); }

    friend bool operator==(const SecureArray& a, const SecureArray& b) {
        return constantTimeEqual(a.data(), b.data(), N);
    }

private:
    std::array<std::uint8_t, N> bytes_;
};

}  // namespace quillory
