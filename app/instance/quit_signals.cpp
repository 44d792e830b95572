#include "app/instance/quit_signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QSocketNotifier>

#include <array>
#include <cerrno>

namespace quillory {

namespace {

// In the order they are installed.
constexpr std::array<int, 2> kSignals{SIGTERM, SIGINT};

// The write end, for the handler; -1 while no instance is installed.
volatile sig_atomic_t writeEnd = -1;

extern "C" void onQuitSignal(int signal) {
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(signal);
    if (writeEnd >= 0) (void)!::write(writeEnd, &byte, 1);
    errno = saved;
}

}  // namespace

QuitSignals::QuitSignals(std::function<void(int)> onSignal) : onSignal_(std::move(onSignal)) {
    if (writeEnd >= 0 || ::pipe2(ends_, O_CLOEXEC | O_NONBLOCK) != 0) return;
    writeEnd = ends_[1];
    struct sigaction action {};
    action.sa_handler = onQuitSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signal : kSignals) ::sigaction(signal, &action, nullptr);
    notifier_ = std::make_unique<QSocketNotifier>(ends_[0], QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, notifier_.get(), [this] { drain(); });
}

QuitSignals::~QuitSignals() {
    if (notifier_) {
        for (int signal : kSignals) ::signal(signal, SIG_DFL);
        writeEnd = -1;
        notifier_.reset();
    }
    for (int end : ends_)
        if (end >= 0) ::close(end);
}

void QuitSignals::drain() {
    unsigned char byte = 0;
    while (::read(ends_[0], &byte, 1) == 1) {
        if (onSignal_) onSignal_(byte);
    }
}

}  // namespace quillory
