/*
 * Routes the ends of a session into the shell. On Unix, an async-signal-safe handler turns
 * SIGTERM, SIGHUP and SIGINT into a byte on a socket pair, whose read end a QSocketNotifier
 * watches on the user-interface thread to call sessionEnding. A commit-data request calls
 * commitData, and aboutToQuit calls sessionEnding as well.
 */
#include "app/SessionEnd.h"

#include "app/Shell.h"
#include "core/Logging.h"

#include <QApplication>
#include <QSessionManager>
#include <cerrno>

#ifdef Q_OS_UNIX
#include <QSocketNotifier>
#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace tolvane {

#ifdef Q_OS_UNIX
namespace {

// Written by the signal handler, read on the user-interface thread.
int g_signalPair[2] = {-1, -1};

extern "C" void onEndSignal(int signal) {
    // Restored so that write cannot change errno under the interrupted code.
    const int saved = errno;
    const char byte = static_cast<char>(signal);
    [[maybe_unused]] const ssize_t written = ::write(g_signalPair[0], &byte, 1);
    errno = saved;
}

bool watchSignals(Shell &shell) {
    // Non-blocking: a full pair drops the byte rather than blocking inside the handler, and the
    // drain loop stops at EAGAIN.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, g_signalPair) != 0)
        return false;
    auto *notifier = new QSocketNotifier(g_signalPair[1], QSocketNotifier::Read, &shell);
    QObject::connect(notifier, &QSocketNotifier::activated, &shell, [&shell] {
        char bytes[16];
        ssize_t got = 0;
        int signal = 0;
        // Drains every pending byte; several signals give one sessionEnding call, and only the
        // last number is logged.
        while ((got = ::read(g_signalPair[1], bytes, sizeof bytes)) > 0)
            signal = bytes[got - 1];
        qCInfo(lcApp) << "signal" << signal << "received";
        shell.sessionEnding();
    });
    struct sigaction action = {};
    action.sa_handler = onEndSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    // The handlers are installed last, so a signal never writes to a pair that does not exist yet.
    for (const int signal : {SIGTERM, SIGHUP, SIGINT})
        if (::sigaction(signal, &action, nullptr) != 0)
            return false;
    return true;
}

} // namespace
#endif

void watchSessionEnd(Shell &shell) {
#ifdef Q_OS_UNIX
    if (!watchSignals(shell))
        qCInfo(lcApp) << "the end signals cannot be watched; a log-off may lose edits";
#endif
    QObject::connect(qApp, &QGuiApplication::commitDataRequest, &shell,
                     [&shell](QSessionManager &) { shell.commitData(); });
    QObject::connect(qApp, &QCoreApplication::aboutToQuit, &shell,
                     [&shell] { shell.sessionEnding(); });
}

} // namespace tolvane
