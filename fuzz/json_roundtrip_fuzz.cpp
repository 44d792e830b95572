// Any text the reader accepts must give a canonical text that reads back to the same value and
// is its own canonical text.
#include "core/json_value.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto first = quillory::JSONValue::parse(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!first) return 0;
    const std::string text = quillory::CanonicalJSON::string(*first);
    auto second = quillory::JSONValue::parse(text);
    if (!second || !(*second == *first)) std::abort();
    if (quillory::CanonicalJSON::string(*second) != text) std::abort();
    return 0;
}
