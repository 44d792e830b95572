// Feeds arbitrary bytes to the relay codec: decoding gives a message or nothing and never
// crashes, and whatever decodes is encodable and decodes again to the same message. The readers
// that take frames in bulk where they lie agree with the general readers wherever they read.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "core/json_value.h"
#include "core/relay_messages.h"

using namespace quillory;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    // The relay's side of the same text must be as robust.
    if (auto outbound = RelayCodec::decodeOutbound(text)) {
        auto encoded = RelayCodec::encode(*outbound);
        if (!encoded || RelayCodec::decodeOutbound(*encoded) != outbound) __builtin_trap();
    }

    if (auto send = RelayCodec::decodeSendInPlace(text)) {
        auto general = RelayCodec::decodeOutbound(text);
        const auto* read = general ? std::get_if<SendMessage>(&*general) : nullptr;
        if (!read || read->to != send->to || read->body != send->body || read->n != send->n) __builtin_trap();
    }
    if (auto recv = RelayCodec::decodeRecvInPlace(text)) {
        // A leading space keeps the in-place reader out: the general reader's reading of the text.
        const auto general = RelayCodec::decode(" " + std::string(text));
        if (!general || !std::holds_alternative<RecvMessage>(*general) || std::get<RecvMessage>(*general) != *recv) {
            __builtin_trap();
        }
    }

    auto message = RelayCodec::decode(text);
    if (!message) return 0;

    auto encoded = RelayCodec::encode(*message);
    if (!encoded) __builtin_trap();
    if (RelayCodec::decode(*encoded) != message) __builtin_trap();

    if (const auto* hello = std::get_if<HelloMessage>(&*message)) {
        if (auto key = hello->relayKey()) {
            (void)CanonicalJSON::string(RelayCodec::helloPayload(*key, hello->nonce, hello->ts));
        }
    }
    return 0;
}
