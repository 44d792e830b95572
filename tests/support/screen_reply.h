#pragma once
// What "screen.shot" sent: the streamed pieces put back together, and its last message.

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include <QByteArray>
#include <QImage>

#include "app/methods/screen_methods.h"
#include "core/base64url.h"
#include "core/json_value.h"
#include "core/rpc.h"

namespace quillory::testing {

struct ScreenReply {
    std::vector<RPCOutbound> streamed;
    RPCOutbound terminal = RPCOutbound::ok("");

    std::string image() const {
        std::string bytes;
        for (const auto& message : streamed) {
            const auto& body = std::get<RPCOutbound::Stream>(message.value()).body;
            auto piece = Base64URL::decode(*body["data"]->stringValue());
            bytes.append(piece->begin(), piece->end());
        }
        return bytes;
    }
    std::int64_t member(const char* name) const {
        return *std::get<RPCOutbound::Response>(terminal.value()).body[name]->intValue();
    }
    const RPCOutbound::Failure* failure() const { return std::get_if<RPCOutbound::Failure>(&terminal.value()); }
};

inline ScreenReply shoot(const JSONValue::Object& params, const Methods::ScreenContext& context) {
    ScreenReply reply;
    reply.terminal = Methods::screenShot(RPCRequest{"r1", "screen.shot", JSONValue(params)},
                                         [&](const RPCOutbound& m) { reply.streamed.push_back(m); }, context);
    return reply;
}

inline QImage decodeImage(const std::string& bytes) {
    return QImage::fromData(QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size())));
}

}  // namespace quillory::testing
