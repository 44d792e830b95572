#pragma once
// The running Quillory's end of the local socket: takes one request line from each connection
// of this user's processes, hands it to the handler and writes back its one reply line.
// Connections from another user are refused before anything is read (SO_PEERCRED), whatever the
// folder's permissions let through (root can enter any folder). Main thread only.

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <QObject>

#include "app/instance/instance_wire.h"

class QLocalServer;
class QLocalSocket;

namespace quillory {

class InstanceServer : public QObject {
public:
    using Handler = std::function<InstanceReply(const InstanceRequest&)>;
    using LogLine = std::function<void(const std::string&)>;

    // A client that says nothing for this long is dropped.
    static constexpr std::chrono::milliseconds kIdleLimit{10000};

    struct Options {
        uid_t owner = ::getuid();  // the only user served
        LogLine log;
        std::chrono::milliseconds idleLimit = kIdleLimit;
    };

    InstanceServer(Handler handler, Options options);
    ~InstanceServer() override;
    InstanceServer(const InstanceServer&) = delete;
    InstanceServer& operator=(const InstanceServer&) = delete;

    // Listens on socket, replacing a file left there by a process that is gone (the caller
    // holds the instance lock, so no live one owns it). The reason in error when it cannot.
    bool listen(const std::filesystem::path& socket, std::string& error);

    // The uid of the process at the other end of a connected local socket.
    static std::optional<uid_t> peerUid(int socketDescriptor);
    // Whether a peer is served: only the owner, and only when known.
    static bool peerAllowed(std::optional<uid_t> peer, uid_t owner);

private:
    void accept();
    void serve(QLocalSocket* socket);
    void reply(QLocalSocket* socket, const InstanceReply& answer);

    Handler handler_;
    Options options_;
    QLocalServer* server_;  // a child of this object
};

}  // namespace quillory
