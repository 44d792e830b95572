#pragma once
// The relay client's one connection, as the client sees it: open a URL, receive whole messages,
// send text, learn once that the connection is gone. The WebSocket implementation lives behind
// this interface so that the client's logic can also be driven without a network.

#include <QAbstractSocket>
#include <QString>
#include <QUrl>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace quillory {

class RelaySocket {
public:
    // The largest message the relay may send us; a longer one ends the connection.
    static constexpr std::int64_t kMaxInboundBytes = 4 * 1024 * 1024;

    struct Handlers {
        // One whole message; binary says it came as a binary message (its bytes unchecked).
        std::function<void(std::string bytes, bool binary)> onMessage;
        // The connection failed or was lost, with a reason the user can read. Called at most
        // once, never from inside open, sendText or the destructor.
        std::function<void(std::string reason)> onFailure;
        // Some bytes went to the network; unsent is what the socket still holds. Optional.
        std::function<void(std::int64_t unsent)> onWritten;
    };
    using Factory = std::function<std::unique_ptr<RelaySocket>(Handlers handlers)>;

    // Closes the connection ("going away") without calling any handler again. Safe to call
    // from inside a handler.
    virtual ~RelaySocket() = default;

    virtual void open(const QUrl& url) = 0;
    // One text message. A failure arrives later through onFailure, as "send failed: " + why.
    virtual void sendText(const std::string& text) = 0;
    // Bytes given to sendText that the socket has not yet handed to the network.
    virtual std::int64_t unsentBytes() const = 0;

    // Sockets over QWebSocket, living on the thread that makes them (which needs an event loop).
    static Factory webSocket();
};

// The reason for a failed connection that the user reads: host not found → "fail.dns";
// refused or timed out → "fail.refused"; network down or connection dropped → "fail.network";
// anything else → the socket's own description.
std::string friendlyReason(QAbstractSocket::SocketError error, const QString& description);

}  // namespace quillory
