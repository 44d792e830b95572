#include "core/secure_bytes.h"

#include <sodium.h>

namespace quillory {

void secureWipe(void* data, std::size_t size) {
    if (size > 0) sodium_memzero(data, size);
}

bool constantTimeEqual(const std::uint8_t* a, const std::uint8_t* b, std::size_t size) {
    return sodium_memcmp(a, b, size) == 0;
}

void ensureSodiumInitialized() {
    // sodium_init is itself idempotent and thread-safe; the static only spares the repeated call.
    static const bool ready = sodium_init() >= 0;
    (void)ready;
}

}  // namespace quillory
