/*
 * Carries a signal from the handler to the event loop through a non-blocking pipe, whose notifier
 * calls readSignal().
 */
#include "ui/quit_signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <QCoreApplication>
#include <array>
#include <cerrno>
#include <csignal>

namespace {

constexpr std::array<int, 3> kSignals{SIGTERM, SIGINT, SIGHUP};

// Read end, write end; -1 while no object is installed.
int gPipe[2] = {-1, -1};

// The handler can interrupt code about to check errno, so errno is put back.
void onSignal(int signo) {
    const int savedErrno = errno;
    const auto byte = static_cast<unsigned char>(signo);
    // Async-signal-safe; a full pipe already holds a quit request.
    [[maybe_unused]] const ssize_t n = ::write(gPipe[1], &byte, 1);
    errno = savedErrno;
}

}  // namespace

KivoQuitSignals::KivoQuitSignals(QObject* parent) : QObject(parent) {
    // A second object stays inactive, and its destructor then leaves the first one's pipe alone.
    if (gPipe[0] != -1 || ::pipe2(gPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        return;
    }
    notifier_ = std::make_unique<QSocketNotifier>(gPipe[0], QSocketNotifier::Read);
    connect(notifier_.get(), &QSocketNotifier::activated, this, &KivoQuitSignals::readSignal);
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    // Installed last, so the handler finds an open pipe.
    for (const int signo : kSignals) {
        ::sigaction(signo, &action, nullptr);
    }
}

KivoQuitSignals::~KivoQuitSignals() {
    if (!notifier_) {
        return;
    }
    // Handlers go first, then the notifier, then the descriptors, so nothing uses a closed pipe.
    for (const int signo : kSignals) {
        ::signal(signo, SIG_DFL);
    }
    notifier_.reset();
    ::close(gPipe[0]);
    ::close(gPipe[1]);
    gPipe[0] = gPipe[1] = -1;
}

void KivoQuitSignals::readSignal() {
    unsigned char byte = 0;
    int signo = 0;
    // Drains the pipe; the last signal wins. SIGTERM (15) gives status 143.
    while (::read(gPipe[0], &byte, 1) == 1) {
        signo = byte;
    }
    if (signo == 0) {
        return;
    }
    emit received(signo);
    QCoreApplication::exit(128 + signo);
}
