// Feeds arbitrary texts to the pairing-code readers, as an agent gets them pasted by its user.
// Whatever parses must read back the same from its own text form (unless that text form begins
// or ends with what the reader trims), and its display name must be readable.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/pairing_code.h"

using namespace quillory;

namespace {

constexpr std::string_view kTrimmed = " \t\r\n\v\f\"'";

bool survivesTrimming(const std::string& text) {
    return !text.empty() && kTrimmed.find(text.front()) == std::string_view::npos &&
           kTrimmed.find(text.back()) == std::string_view::npos;
}

void check(const PairingCode& code) {
    (void)code.macName();
    const std::string text = code.encoded();
    if (!text.starts_with(std::string(PairingCode::prefix) + ".")) std::abort();
    if (!survivesTrimming(text)) return;
    if (PairingCode::parse(text) != code) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (const auto code = PairingCode::parse(text)) check(*code);
    if (const auto code = PairingCode::find(text)) check(*code);
    return 0;
}
