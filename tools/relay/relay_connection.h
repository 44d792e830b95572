#pragma once
// One WebSocket connection as the relay's protocol code sees it: where it asked to go, who is at
// the other end, and a way to send and to close. The server adapts QWebSockets to it; tests and
// the fuzz target put their own behind it.

#include <QWebSocketProtocol>

#include <cstddef>
#include <string>

namespace quillory {

// Messages above this size close the connection with 1009 (the Mac accepts no more either).
inline constexpr std::size_t kMaxMessageBytes = 4 * 1024 * 1024;

class RelayConnection {
public:
    virtual ~RelayConnection() = default;

    // The path of the request that opened the connection, such as "/v1/mac".
    virtual std::string path() const = 0;
    // The peer's network address, for logs and for pair.request's "from".
    virtual std::string peerAddress() const = 0;
    virtual void sendText(const std::string& text) = 0;
    // Starts closing. The connection reports that it has closed later, from the event loop,
    // never from inside this call.
    virtual void close(QWebSocketProtocol::CloseCode code, const std::string& reason) = 0;
};

}  // namespace quillory
