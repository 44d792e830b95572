#include "tools/relay/flow_control.h"

#include <QAbstractSocket>
#include <QWebSocket>

#include <utility>

namespace quillory {

namespace {

void pauseReading(QAbstractSocket& tcp) {
    tcp.setReadBufferSize(FlowControl::kPausedReadBuffer);
    tcp.blockSignals(true);
}

}  // namespace

FlowControl::FlowControl(std::shared_ptr<ServerTimers> timers, std::function<void(QWebSocket*)> drop)
    : timers_(std::move(timers)), drop_(std::move(drop)) {
    drainCheck_.setInterval(kDrainCheck);
    QObject::connect(&drainCheck_, &QTimer::timeout, [this] { checkDrained(); });
}

FlowControl::~FlowControl() {
    for (auto& [socket, peer] : peers_) {
        if (peer.waits > 0) peer.tcp->blockSignals(false);
    }
}

void FlowControl::add(QWebSocket* socket, QAbstractSocket* tcp) {
    if (tcp == nullptr) return;
    peers_[socket].tcp = tcp;
    // The prompt way back: a reader that drains resumes its senders at once. The timer covers
    // readers that are paused themselves, whose signals are held back.
    QObject::connect(tcp, &QAbstractSocket::bytesWritten, &drainCheck_, [this, socket] {
        const auto found = peers_.find(socket);
        if (found != peers_.end() && !found->second.holding.empty() &&
            found->second.tcp->bytesToWrite() < kLowWater)
            release(found->second);
    });
}

void FlowControl::remove(QWebSocket* socket) {
    const auto found = peers_.find(socket);
    if (found == peers_.end()) return;
    release(found->second);
    if (found->second.waits > 0) found->second.tcp->blockSignals(false);
    // A reader that no longer holds anyone back is not stalling anyone either.
    for (auto& [other, peer] : peers_) {
        if (peer.holding.erase(socket) > 0 && peer.holding.empty()) peer.stall.reset();
    }
    if (source_ == socket) source_ = nullptr;
    peers_.erase(found);
}

void FlowControl::sent(QWebSocket* destination) {
    if (source_ == nullptr || source_ == destination) return;
    const auto found = peers_.find(destination);
    if (found == peers_.end() || found->second.tcp->bytesToWrite() <= kHighWater) return;
    hold(source_, destination);
}

void FlowControl::hold(QWebSocket* source, QWebSocket* destination) {
    const auto from = peers_.find(source);
    if (from == peers_.end()) return;
    Peer& to = peers_.at(destination);
    if (!to.holding.insert(source).second) return;
    if (from->second.waits++ == 0) pauseReading(*from->second.tcp);
    if (!to.stall) to.stall = timers_->schedule(kLongestStall, {}, [this, destination] { stalled(destination); });
    if (!drainCheck_.isActive()) drainCheck_.start();
}

void FlowControl::release(Peer& destination) {
    destination.stall.reset();
    for (QWebSocket* source : std::exchange(destination.holding, {})) {
        const auto found = peers_.find(source);
        if (found != peers_.end() && --found->second.waits == 0) resume(source, found->second);
    }
}

// Reading starts again with what the socket kept meanwhile. A connection that ended while
// paused told nobody (its signals were held back): it is dropped now.
void FlowControl::resume(QWebSocket* socket, Peer& peer) {
    QAbstractSocket* tcp = peer.tcp;
    tcp->blockSignals(false);
    tcp->setReadBufferSize(0);
    if (tcp->state() != QAbstractSocket::ConnectedState) {
        QMetaObject::invokeMethod(socket, [this, socket] { drop_(socket); }, Qt::QueuedConnection);
    } else if (tcp->bytesAvailable() > 0) {
        QMetaObject::invokeMethod(tcp, [tcp] { Q_EMIT tcp->readyRead(); }, Qt::QueuedConnection);
    }
}

void FlowControl::checkDrained() {
    bool anyHeld = false;
    for (auto& [socket, peer] : peers_) {
        if (peer.holding.empty()) continue;
        if (peer.tcp->bytesToWrite() < kLowWater) {
            release(peer);
        } else {
            anyHeld = true;
        }
    }
    if (!anyHeld) drainCheck_.stop();
}

// Runs from the stall timer, which the removal deletes: the work is queued, and done only if the
// reader is still there.
void FlowControl::stalled(QWebSocket* destination) {
    QMetaObject::invokeMethod(
        &drainCheck_,
        [this, destination] {
            if (!peers_.contains(destination)) return;
            remove(destination);
            drop_(destination);
        },
        Qt::QueuedConnection);
}

}  // namespace quillory
