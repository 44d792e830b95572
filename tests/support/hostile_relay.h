#pragma once
// A relay that turns against both ends, for attack tests: a WebSocket server on 127.0.0.1 in
// front of a real quillory-relay. Each connection it accepts is forwarded to the real relay on
// the same path and query (/v1/mac, /v1/agent) over a connection of its own, and every message
// passes both ways unchanged, text and binary, until the test says otherwise.
//
// It records every message that arrives, with the connection it came on (its index, in order of
// arrival, and its path) and its direction, and on command it can
//   - deliver any text into a connection, either way: a recorded message replayed, or one made
//     up (inject);
//   - hold back the next messages that match a test (they are dropped);
//   - swap: drop the next messages that match and deliver recorded ones in their place, one for
//     one, in order;
//   - close a connection.
// What it delivers or swaps in is not recorded again: the record holds what the ends sent.
//
// Everything runs on the test's thread, as events of its loop: the test must wait with events
// running (QTest::qWaitFor), never block on a child process while the relay has work to do.

#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>
#include <QUrl>
#include <QWebSocket>
#include <QWebSocketServer>

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillory::testing {

class HostileRelay {
public:
    // toRelay: sent by the end that connected (a Mac or an agent); toClient: sent by the relay
    // to that end.
    enum class Direction { toRelay, toClient };

    struct Message {
        std::size_t connection = 0;  // index of the connection, in order of arrival
        std::string path;            // the path it asked for: "/v1/mac" or "/v1/agent"
        Direction direction = Direction::toRelay;
        std::string text;  // a binary message's bytes as they came
        bool binary = false;

        // The message's "t" member; empty when it is not a JSON object with a string "t".
        std::string type() const {
            const QJsonDocument document = QJsonDocument::fromJson(QByteArray::fromStdString(text));
            return document.object().value("t").toString().toStdString();
        }
    };
    using Match = std::function<bool(const Message&)>;

    explicit HostileRelay(quint16 relayPort)
        : relayPort_(relayPort), server_("hostile relay", QWebSocketServer::NonSecureMode) {
        // An agent may try wss first: a connection that never completes its handshake goes soon.
        server_.setHandshakeTimeout(kHandshakeMilliseconds);
        EXPECT_TRUE(server_.listen(QHostAddress::LocalHost, 0))
            << server_.errorString().toStdString();
        QObject::connect(&server_, &QWebSocketServer::newConnection, &server_,
                         [this] { accept(); });
    }
    ~HostileRelay() {
        // Closing sockets report their end; nothing is left to pass on.
        for (const auto& link : links_) {
            link->client->disconnect();
            link->upstream->disconnect();
            link->client->abort();
            link->upstream->abort();
        }
    }
    HostileRelay(const HostileRelay&) = delete;
    HostileRelay& operator=(const HostileRelay&) = delete;

    // The address a Mac's settings hold; a pairing code made from it names this relay.
    std::string url() const { return "ws://127.0.0.1:" + std::to_string(server_.serverPort()); }

    std::size_t connections() const { return links_.size(); }
    bool isOpen(std::size_t connection) const {
        return links_.at(connection)->client->state() == QAbstractSocket::ConnectedState;
    }
    // The index of the newest connection on path; none before the first.
    std::optional<std::size_t> newest(std::string_view path) const {
        for (std::size_t i = links_.size(); i > 0; --i) {
            if (links_[i - 1]->path == path) return i - 1;
        }
        return std::nullopt;
    }

    // Every message the ends sent, in order of arrival.
    const std::vector<Message>& recorded() const { return recorded_; }
    // The recorded messages of type t going direction on path, from the from-th recorded message
    // on (recorded().size() taken before an exchange picks out what it sent).
    std::vector<Message> find(std::string_view t, Direction direction, std::string_view path,
                              std::size_t from = 0) const {
        std::vector<Message> found;
        for (std::size_t i = from; i < recorded_.size(); ++i) {
            const Message& message = recorded_[i];
            if (message.direction == direction && message.path == path && message.type() == t) found.push_back(message);
        }
        return found;
    }

    // Sends text into connection as if its sender had: toClient to the end that connected,
    // toRelay to the real relay.
    void deliver(std::size_t connection, Direction direction, const std::string& text,
                 bool binary = false) {
        Link& link = *links_.at(connection);
        if (direction == Direction::toClient) {
            send(*link.client, text, binary);
        } else {
            toRelay(link, text, binary);
        }
    }
    // A recorded message again, its own way, into connection.
    void replay(const Message& message, std::size_t connection) {
        deliver(connection, message.direction, message.text, message.binary);
    }

    // The next count messages that match are dropped.
    void holdBack(Match match, std::size_t count = 1) {
        rules_.push_back(Rule{std::move(match), count, {}});
    }
    // The next messages that match are dropped, each replaced by the next of replacements,
    // delivered on the dropped one's connection and in its direction.
    void swap(Match match, const std::vector<Message>& replacements) {
        rules_.push_back(Rule{
            std::move(match), replacements.size(), {replacements.begin(), replacements.end()}});
    }
    // Messages dropped so far by holdBack and swap.
    std::size_t dropped() const { return dropped_; }
    // Whether every holdBack and swap has been used up.
    bool rulesSpent() const {
        for (const Rule& rule : rules_) {
            if (rule.remaining > 0) return false;
        }
        return true;
    }

    // Closes both sides of a connection, after what was already sent on them.
    void close(std::size_t connection) {
        end(*links_.at(connection)->client);
        end(*links_.at(connection)->upstream);
    }

private:
    static constexpr int kHandshakeMilliseconds = 500;

    struct Link {
        std::string path;
        std::unique_ptr<QWebSocket> client;
        std::unique_ptr<QWebSocket> upstream;
        std::deque<std::pair<std::string, bool>>
            waiting;  // (text, binary) from the client, for the upstream
    };
    struct Rule {
        Match match;
        std::size_t remaining;
        std::deque<Message> replacements;
    };

    void accept() {
        while (QWebSocket* raw = server_.nextPendingConnection()) {
            auto link = std::make_unique<Link>();
            link->client.reset(raw);
            link->client->setParent(nullptr);
            link->upstream = std::make_unique<QWebSocket>();
            const QUrl asked = raw->requestUrl();
            link->path = asked.path().toStdString();
            const std::size_t index = links_.size();
            QWebSocket* client = link->client.get();
            QWebSocket* upstream = link->upstream.get();
            QObject::connect(client, &QWebSocket::textMessageReceived, client,
                             [this, index](const QString& text) {
                                 pass(index, Direction::toRelay, text.toStdString(), false);
                             });
            QObject::connect(client, &QWebSocket::binaryMessageReceived, client,
                             [this, index](const QByteArray& bytes) {
                                 pass(index, Direction::toRelay, bytes.toStdString(), true);
                             });
            QObject::connect(upstream, &QWebSocket::textMessageReceived, upstream,
                             [this, index](const QString& text) {
                                 pass(index, Direction::toClient, text.toStdString(), false);
                             });
            QObject::connect(upstream, &QWebSocket::binaryMessageReceived, upstream,
                             [this, index](const QByteArray& bytes) {
                                 pass(index, Direction::toClient, bytes.toStdString(), true);
                             });
            QObject::connect(upstream, &QWebSocket::connected, upstream,
                             [this, index] { flush(index); });
            // Either side ending ends the other.
            QObject::connect(client, &QWebSocket::disconnected, upstream, [upstream] { end(*upstream); });
            QObject::connect(upstream, &QWebSocket::disconnected, client, [client] { end(*client); });
            QUrl target;
            target.setScheme("ws");
            target.setHost("127.0.0.1");
            target.setPort(relayPort_);
            target.setPath(asked.path());
            target.setQuery(asked.query());
            upstream->open(target);
            // Kept until the relay goes: a socket must not be deleted inside its own signal.
            links_.push_back(std::move(link));
        }
    }

    void flush(std::size_t index) {
        Link& link = *links_[index];
        while (!link.waiting.empty()) {
            const auto& [text, binary] = link.waiting.front();
            send(*link.upstream, text, binary);
            link.waiting.pop_front();
        }
    }

    // A message from one end: recorded, then passed on, dropped or swapped.
    void pass(std::size_t index, Direction direction, std::string text, bool binary) {
        Link& link = *links_[index];
        recorded_.push_back(Message{index, link.path, direction, text, binary});
        for (Rule& rule : rules_) {
            if (rule.remaining == 0 || !rule.match(recorded_.back())) continue;
            --rule.remaining;
            ++dropped_;
            if (!rule.replacements.empty()) {
                deliver(index, direction, rule.replacements.front().text,
                        rule.replacements.front().binary);
                rule.replacements.pop_front();
            }
            return;
        }
        if (direction == Direction::toClient) {
            send(*link.client, text, binary);
        } else {
            toRelay(link, text, binary);
        }
    }
    // What the client sends before the real relay has answered waits for it, in order.
    static void toRelay(Link& link, const std::string& text, bool binary) {
        if (link.upstream->state() == QAbstractSocket::ConnectedState && link.waiting.empty()) {
            send(*link.upstream, text, binary);
        } else {
            link.waiting.push_back({text, binary});
        }
    }
    // A close frame only where it can still be written.
    static void end(QWebSocket& socket) {
        if (socket.state() == QAbstractSocket::ConnectedState) {
            socket.close();
        } else {
            socket.abort();
        }
    }
    // Nothing goes to a side that has gone: the other side's last messages may still come.
    static void send(QWebSocket& socket, const std::string& text, bool binary) {
        if (socket.state() != QAbstractSocket::ConnectedState) return;
        if (binary) {
            socket.sendBinaryMessage(QByteArray::fromStdString(text));
        } else {
            socket.sendTextMessage(QString::fromStdString(text));
        }
    }

    const quint16 relayPort_;
    QWebSocketServer server_;
    std::vector<std::unique_ptr<Link>> links_;
    std::vector<Message> recorded_;
    std::vector<Rule> rules_;
    std::size_t dropped_ = 0;
};

}  // namespace quillory::testing
