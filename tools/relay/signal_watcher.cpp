#include "tools/relay/signal_watcher.h"

#include <QSocketNotifier>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace quillory {

namespace {

constexpr int kSignals[] = {SIGTERM, SIGINT};

volatile sig_atomic_t writeEnd = -1;

void onSignal(int signal) {
    const int saved = errno;  // the interrupted code may be about to read errno
    const unsigned char byte = static_cast<unsigned char>(signal);
    if (writeEnd >= 0) (void)::write(writeEnd, &byte, 1);
    errno = saved;
}

void setHandler(void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signal : kSignals) ::sigaction(signal, &action, nullptr);
}

}  // namespace

SignalWatcher::SignalWatcher(std::function<void(int)> onSignal) : onSignal_(std::move(onSignal)) {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds_) != 0) return;
    writeEnd = fds_[0];
    setHandler(quillory::onSignal);
    notifier_ = std::make_unique<QSocketNotifier>(fds_[1], QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, notifier_.get(), [this] { drain(); });
}

SignalWatcher::~SignalWatcher() {
    setHandler(SIG_DFL);
    writeEnd = -1;
    notifier_.reset();
    for (int fd : fds_) {
        if (fd >= 0) ::close(fd);
    }
}

void SignalWatcher::drain() {
    unsigned char byte = 0;
    while (::read(fds_[1], &byte, 1) == 1) {
        if (onSignal_) onSignal_(byte);
    }
}

}  // namespace quillory
