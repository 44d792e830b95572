#pragma once
// Text shaped like what travels inside relay messages: Base64URL characters, in an order that
// neither repeats soon nor compresses, so no layer can take a shortcut on it.

#include <cstddef>
#include <string>
#include <string_view>

namespace quillory::bench {

inline std::string base64URLText(std::size_t bytes) {
    constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string text(bytes, 'A');
    for (std::size_t i = 0; i < text.size(); ++i) text[i] = alphabet[(i * 2654435761u >> 7) % alphabet.size()];
    return text;
}

}  // namespace quillory::bench
