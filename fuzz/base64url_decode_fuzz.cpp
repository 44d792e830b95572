// Any text either decodes or is rejected; whatever decodes must survive a round trip through
// both encoders.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/base64url.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quillory;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::optional<Base64URL::Bytes> bytes = Base64URL::decode(text);
    if (!bytes) return 0;
    // Output never exceeds three bytes for four input characters.
    if (bytes->size() > size / 4 * 3 + 2) std::abort();
    const std::string url = Base64URL::encode(*bytes);
    if (Base64URL::decode(url) != bytes) std::abort();
    const std::string standard = Base64URL::encodeStandard(bytes->data(), bytes->size());
    if (Base64URL::decode(standard) != bytes) std::abort();
    return 0;
}
