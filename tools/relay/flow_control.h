#pragma once
// Keeps a fast sender from burying a slow reader in the relay's memory.
//
// The relay forwards each message as it arrives. When a peer takes its messages more slowly than
// another sends them (an agent on a slow link, a Mac streaming a long output), they would pile up
// in the relay's write buffer for that peer without bound. Instead, once more than kHighWater
// waits for a peer, the relay stops reading from the connection whose message put it over, until
// the slow peer is back under kLowWater. The paused connection's bytes then wait in the
// sender's own socket, and the sender slows down to the reader's pace: the Mac's send window
// holds its request threads, a command's pipe fills, the command waits.
//
// A reader that takes nothing for kLongestStall is dropped, so that one stuck agent cannot hold
// up its Mac's other agents for longer.
//
// Pausing a QWebSocket's reading: its TCP socket keeps at most kPausedReadBuffer (the kernel's
// buffers and TCP's window hold the rest) and its signals are held back, so the WebSocket does
// not read on. A connection that closes while paused is reported when it resumes.

#include <QTimer>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>

#include "tools/relay/server_timers.h"

class QAbstractSocket;
class QWebSocket;

namespace quillory {

class FlowControl {
public:
    static constexpr std::int64_t kHighWater = 8 * 1024 * 1024;
    static constexpr std::int64_t kLowWater = 2 * 1024 * 1024;
    static constexpr std::int64_t kPausedReadBuffer = 1024 * 1024;
    static constexpr std::chrono::seconds kLongestStall{30};
    static constexpr std::chrono::milliseconds kDrainCheck{5};

    // drop ends a connection for good: a reader stalled too long, or one found closed on resume.
    FlowControl(std::shared_ptr<ServerTimers> timers, std::function<void(QWebSocket*)> drop);
    ~FlowControl();
    FlowControl(const FlowControl&) = delete;
    FlowControl& operator=(const FlowControl&) = delete;

    void add(QWebSocket* socket, QAbstractSocket* tcp);
    // The connection is gone: whoever waited for it reads again, and its own waits are forgotten.
    void remove(QWebSocket* socket);
    // Messages from source are being handled (nullptr: none).
    void setSource(QWebSocket* source) { source_ = source; }
    // A message was written to destination.
    void sent(QWebSocket* destination);

private:
    struct Peer {
        QAbstractSocket* tcp = nullptr;
        std::set<QWebSocket*> holding;  // sources paused until this one drains
        int waits = 0;                  // destinations this one waits for; paused while > 0
        std::unique_ptr<ServerTimers::Timer> stall;
    };

    void hold(QWebSocket* source, QWebSocket* destination);
    void release(Peer& destination);
    void resume(QWebSocket* socket, Peer& peer);
    void checkDrained();
    void stalled(QWebSocket* destination);

    const std::shared_ptr<ServerTimers> timers_;
    const std::function<void(QWebSocket*)> drop_;
    std::map<QWebSocket*, Peer> peers_;
    QWebSocket* source_ = nullptr;
    QTimer drainCheck_;
};

}  // namespace quillory
