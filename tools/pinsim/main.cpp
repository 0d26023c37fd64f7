// pinsim: a payment terminal for tests and demonstrations.
//
//   pinsim --tcp 0 --answer approve          prints the port it listens on
//   pinsim --pty --answer decline            prints the path of the serial line
//   pinsim --tcp 4100 --device-port 4102 --require-login --confirm
//                                            a network terminal that wants a log-in and
//                                            sends its texts, a question and the receipts
//                                            to the till on port 4102
//
// The first line on standard output is the port or the path (also written to
// --ready-file); then one line per payment. Ends on SIGINT or SIGTERM, or after
// the first payment with --once.

#include "pinsim/PinSim.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QSaveFile>

#include <csignal>
#include <cstdio>
#include <ctime>

namespace {

// Appends a newline and flushes at once, so a parent reading standard output through a pipe sees
// each line as soon as it is written rather than when a buffer fills.
void say(const QString &line) {
    const QByteArray bytes = line.toLocal8Bit() + '\n';
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stdout);
    std::fflush(stdout);
}

// Ends through std::exit with status 2, so local objects, the simulator among them, are not
// destroyed; where the simulator may already be serving, it is stopped before this is called.
[[noreturn]] void fail(const QString &message) {
    std::fprintf(stderr, "pinsim: %s\n", message.toLocal8Bit().constData());
    std::exit(2);
}

} // namespace

int main(int argc, char *argv[]) {
    // The application object must exist before parser.process, which prints help or the error for
    // an unknown option and exits on its own.
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("pinsim"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Payment terminal simulator"));
    parser.addHelpOption();
    const QCommandLineOption tcp(QStringLiteral("tcp"),
                                 QStringLiteral("Listen on TCP <port> (0: any free port)."),
                                 QStringLiteral("port"));
    const QCommandLineOption listen(QStringLiteral("listen"),
                                    QStringLiteral("IPv4 address to listen on (127.0.0.1)."),
                                    QStringLiteral("address"), QStringLiteral("127.0.0.1"));
    const QCommandLineOption pty(QStringLiteral("pty"),
                                 QStringLiteral("Serve a pseudo-terminal as the serial line."));
    const QCommandLineOption answer(
        QStringLiteral("answer"),
        QStringLiteral("approve, decline, garbage, overlong, drop, stall, partial, approve-drop, "
                       "truncate or result (approve)."),
        QStringLiteral("answer"), QStringLiteral("approve"));
    const QCommandLineOption result(QStringLiteral("result"),
                                    QStringLiteral("With --answer result: the OverallResult."),
                                    QStringLiteral("name"));
    const QCommandLineOption paid(QStringLiteral("paid"),
                                  QStringLiteral("Approve this amount instead of the one asked."),
                                  QStringLiteral("amount"));
    const QCommandLineOption noAmount(QStringLiteral("no-amount"),
                                      QStringLiteral("Approve without a TotalAmount."));
    const QCommandLineOption deviceRequest(
        QStringLiteral("device-request"),
        QStringLiteral("Send a DeviceRequest on the line and wait for its answer first."));
    const QCommandLineOption prefix(QStringLiteral("prefix"),
                                    QStringLiteral("Namespace prefix of the answers."),
                                    QStringLiteral("prefix"));
    const QCommandLineOption delay(QStringLiteral("delay"),
                                   QStringLiteral("Wait <ms> before answering."),
                                   QStringLiteral("ms"), QStringLiteral("0"));
    const QCommandLineOption requireLogin(
        QStringLiteral("require-login"),
        QStringLiteral("Start logged out: payments before a Login are answered Loggedout."));
    const QCommandLineOption loggedOut(
        QStringLiteral("logged-out"),
        QStringLiteral("Answer the first <n> payments Loggedout and log out."), QStringLiteral("n"),
        QStringLiteral("0"));
    const QCommandLineOption busy(QStringLiteral("busy"),
                                  QStringLiteral("Answer the first <n> payments Busy."),
                                  QStringLiteral("n"), QStringLiteral("0"));
    const QCommandLineOption devicePort(
        QStringLiteral("device-port"),
        QStringLiteral("Channel 1: send display texts and receipts to the till at this port."),
        QStringLiteral("port"), QStringLiteral("0"));
    const QCommandLineOption deviceHost(QStringLiteral("device-host"),
                                        QStringLiteral("The till's address (127.0.0.1)."),
                                        QStringLiteral("address"), QStringLiteral("127.0.0.1"));
    const QCommandLineOption confirm(QStringLiteral("confirm"),
                                     QStringLiteral("Ask the cashier for a confirmation."));
    const QCommandLineOption noRepeat(QStringLiteral("no-repeat"),
                                      QStringLiteral("Remember no answer for RepeatLastMessage."));
    const QCommandLineOption once(QStringLiteral("once"),
                                  QStringLiteral("End after the first payment."));
    const QCommandLineOption readyFile(
        QStringLiteral("ready-file"),
        QStringLiteral("Also write the port or path to <file> once serving."),
        QStringLiteral("file"));
    parser.addOptions({tcp, listen, pty, answer, result, paid, noAmount, deviceRequest, prefix,
                       delay, requireLogin, loggedOut, busy, devicePort, deviceHost, confirm,
                       noRepeat, once, readyFile});
    parser.process(app);

    // Comparing the two flags rejects both cases at once: neither given, or both given.
    if (parser.isSet(tcp) == parser.isSet(pty))
        fail(QStringLiteral("choose exactly one of --tcp and --pty"));
    pinsim::Behaviour behaviour;
    // An answer name that answerFromName does not accept ends the process with the name in the
    // message.
    if (!pinsim::answerFromName(parser.value(answer), &behaviour.answer))
        fail(QStringLiteral("unknown answer: ") + parser.value(answer));
    behaviour.paidAmount = parser.value(paid);
    behaviour.omitAmount = parser.isSet(noAmount);
    behaviour.deviceRequestFirst = parser.isSet(deviceRequest);
    behaviour.prefix = parser.value(prefix);
    // Read whatever --answer says; the behaviour uses resultName only for Answer::Result.
    behaviour.resultName = parser.value(result);
    behaviour.requireLogin = parser.isSet(requireLogin);
    behaviour.confirm = parser.isSet(confirm);
    // Remembering the last answer is the default; only --no-repeat turns it off.
    behaviour.repeatLast = !parser.isSet(noRepeat);
    behaviour.deviceHost = parser.value(deviceHost);
    // Takes the option's text as a decimal int in 0..most, failing on anything else; for example
    // --delay 3600001 or --busy two ends the process with "--delay takes a number up to 3600000"
    // or "--busy takes a number up to 1000", the name being the option's first.
    const auto number = [&](const QCommandLineOption &option, int most) {
        bool ok = false;
        const int value = parser.value(option).toInt(&ok);
        if (!ok || value < 0 || value > most)
            fail(QStringLiteral("--%1 takes a number up to %2").arg(option.names()[0]).arg(most));
        return value;
    };
    behaviour.delayMs = number(delay, 3600000);
    behaviour.loggedOutPayments = number(loggedOut, 1000);
    behaviour.busyCount = number(busy, 1000);
    // The cap of 65535 keeps the cast lossless; 0 leaves channel 1 off.
    behaviour.devicePort = static_cast<quint16>(number(devicePort, 65535));
    // Shared with the --tcp port check below.
    bool ok = false;

    // Signals are taken by sigtimedwait below, on this thread only.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    // The mask is set before the simulator starts its threads, which inherit it, so SIGINT and
    // SIGTERM stay pending for sigtimedwait on this thread instead of ending the process by
    // default action or reaching a serving thread.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    pinsim::PinSim sim(behaviour);
    // Runs on a serving thread for each payment and prints one line: kind, request id, amount,
    // currency, the answer, then " (device response ok|bad)" only when a device request went on
    // the line and " (channel 1: ...)" only when channel 1 was used.
    sim.setOnPayment([](const pinsim::Payment &payment, const QString &answer) {
        say(QStringLiteral("payment %1 %2 %3 %4: %5%6%7")
                .arg(payment.kind, payment.requestId, payment.totalAmount, payment.currency, answer,
                     payment.deviceRequestSent
                         ? (payment.deviceResponseOk ? QStringLiteral(" (device response ok)")
                                                     : QStringLiteral(" (device response bad)"))
                         : QString(),
                     payment.deviceChannel.isEmpty()
                         ? QString()
                         : QStringLiteral(" (channel 1: %1)").arg(payment.deviceChannel)));
    });
    QString where;
    try {
        if (parser.isSet(tcp)) {
            // Accepts 0 to 65535; with 0, listenTcp picks a free port and returns it, so where
            // holds the real port, not 0.
            const uint port = parser.value(tcp).toUInt(&ok);
            if (!ok || port > 65535)
                fail(QStringLiteral("--tcp takes a port number"));
            where =
                QString::number(sim.listenTcp(parser.value(listen), static_cast<quint16>(port)));
        } else {
            where = sim.openPty();
        }
    } catch (const std::exception &error) {
        // listenTcp and openPty report failure by throwing; the message goes to standard error and
        // the exit status is 2.
        fail(QString::fromLocal8Bit(error.what()));
    }
    // The ready file first: whoever reads the first line may look for it at once.
    if (parser.isSet(readyFile)) {
        // The file receives the same text as the first line on standard output; QSaveFile writes
        // to a temporary file and renames it on commit, so a reader finds either nothing or the
        // whole line.
        QSaveFile file(parser.value(readyFile));
        if (!file.open(QIODevice::WriteOnly) || file.write(where.toLocal8Bit() + '\n') < 0 ||
            !file.commit()) {
            // Serving has begun here, and fail skips destructors, so the simulator is stopped
            // first.
            sim.stop();
            fail(QStringLiteral("cannot write ") + parser.value(readyFile));
        }
    }
    say(where);

    // The 100 ms timeout lets the loop check --once about ten times a second while still waiting
    // for a signal.
    const timespec tick{0, 100 * 1000 * 1000};
    for (;;) {
        // Returns the signal number when one is pending, or -1 on timeout or interruption; those
        // fall through to the --once check.
        const int caught = sigtimedwait(&stopSignals, nullptr, &tick);
        if (caught == SIGINT || caught == SIGTERM)
            break;
        // handled counts a stalled payment once the stall has begun, so --once with a stall ends
        // here even though the terminal never answered.
        if (parser.isSet(once) && sim.handled() > 0)
            break;
    }
    // Closes every connection and the pseudo-terminal before main returns and the simulator is
    // destroyed.
    sim.stop();
    return 0;
}
