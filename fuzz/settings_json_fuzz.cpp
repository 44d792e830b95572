// Feeds arbitrary texts to the reader of settings.json, which the user (or anything running as
// the user) may have edited. Whatever reads must write back a text that reads to the same
// settings, and the relay address in it must be usable without crashing.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "app/storage/settings_store.h"

using namespace quillory;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::optional<Settings> settings = Settings::fromJSONText(text);
    if (!settings) return 0;
    (void)settings->macEndpoint();
    (void)settings->relayEndpointForCode();
    const std::optional<std::string> written = settings->jsonText();
    if (!written) return 0;  // a number JSON cannot hold
    const std::optional<Settings> again = Settings::fromJSONText(*written);
    if (!again || *again != *settings) std::abort();
    if (again->jsonText() != written) std::abort();
    return 0;
}
