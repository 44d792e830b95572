#pragma once
// Golden end-to-end vectors produced independently with PyNaCl (tests/data/e2e/make_vectors.py).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <sodium.h>

#include "core/json_value.h"
#include "tests/support/file_text.h"

namespace quillory::testing {

inline std::vector<std::uint8_t> fromHex(std::string_view hex) {
    if (hex.empty()) return {};
    std::vector<std::uint8_t> bytes(hex.size() / 2);
    std::size_t length = 0;
    if (sodium_hex2bin(bytes.data(), bytes.size(), hex.data(), hex.size(), nullptr, &length, nullptr) != 0) {
        return {};
    }
    bytes.resize(length);
    return bytes;
}

inline JSONValue loadE2EVectors() {
    return JSONValue::parse(fileText(std::string(QUILLORY_TEST_DATA) + "/e2e/vectors.json")).value_or(JSONValue());
}

// The string member key of object (empty when missing), for terse test code.
inline std::string text(const JSONValue& object, std::string_view key) {
    const JSONValue* member = object[key];
    return member && member->stringValue() ? *member->stringValue() : std::string();
}

}  // namespace quillory::testing
