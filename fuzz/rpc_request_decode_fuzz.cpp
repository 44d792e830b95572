// Any text either decodes to a request or is rejected; a decoded request's canonical text must
// decode to an equal request and be a fixed point of encoding.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/rpc.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quillory;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::optional<RPCRequest> request = RPCRequest::decode(text);
    if (!request) return 0;
    const std::string encoded = request->encoded();
    const std::optional<RPCRequest> again = RPCRequest::decode(encoded);
    if (!again || *again != *request) std::abort();
    if (again->encoded() != encoded) std::abort();
    return 0;
}
