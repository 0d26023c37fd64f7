// pinsim: a payment terminal for tests and demonstrations.
//
//   pinsim --tcp 0 --answer approve          prints the port it listens on
//   pinsim --pty --answer decline            prints the path of the serial line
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

void say(const QString &line) {
    const QByteArray bytes = line.toLocal8Bit() + '\n';
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stdout);
    std::fflush(stdout);
}

[[noreturn]] void fail(const QString &message) {
    std::fprintf(stderr, "pinsim: %s\n", message.toLocal8Bit().constData());
    std::exit(2);
}

} // namespace

int main(int argc, char *argv[]) {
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
        QStringLiteral("approve, decline, garbage, overlong, drop or stall (approve)."),
        QStringLiteral("answer"), QStringLiteral("approve"));
    const QCommandLineOption paid(QStringLiteral("paid"),
                                  QStringLiteral("Approve this amount instead of the one asked."),
                                  QStringLiteral("amount"));
    const QCommandLineOption noAmount(QStringLiteral("no-amount"),
                                      QStringLiteral("Approve without a TotalAmount."));
    const QCommandLineOption deviceRequest(
        QStringLiteral("device-request"),
        QStringLiteral("Send a DeviceRequest and wait for its answer first."));
    const QCommandLineOption prefix(QStringLiteral("prefix"),
                                    QStringLiteral("Namespace prefix of the answers."),
                                    QStringLiteral("prefix"));
    const QCommandLineOption delay(QStringLiteral("delay"),
                                   QStringLiteral("Wait <ms> before answering."),
                                   QStringLiteral("ms"), QStringLiteral("0"));
    const QCommandLineOption once(QStringLiteral("once"),
                                  QStringLiteral("End after the first payment."));
    const QCommandLineOption readyFile(
        QStringLiteral("ready-file"),
        QStringLiteral("Also write the port or path to <file> once serving."),
        QStringLiteral("file"));
    parser.addOptions(
        {tcp, listen, pty, answer, paid, noAmount, deviceRequest, prefix, delay, once, readyFile});
    parser.process(app);

    if (parser.isSet(tcp) == parser.isSet(pty))
        fail(QStringLiteral("choose exactly one of --tcp and --pty"));
    pinsim::Behaviour behaviour;
    if (!pinsim::answerFromName(parser.value(answer), &behaviour.answer))
        fail(QStringLiteral("unknown answer: ") + parser.value(answer));
    behaviour.paidAmount = parser.value(paid);
    behaviour.omitAmount = parser.isSet(noAmount);
    behaviour.deviceRequestFirst = parser.isSet(deviceRequest);
    behaviour.prefix = parser.value(prefix);
    bool ok = false;
    behaviour.delayMs = parser.value(delay).toInt(&ok);
    if (!ok || behaviour.delayMs < 0)
        fail(QStringLiteral("--delay takes milliseconds"));

    // Signals are taken by sigtimedwait below, on this thread only.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    pinsim::PinSim sim(behaviour);
    sim.setOnPayment([](const pinsim::Payment &payment, const QString &answer) {
        say(QStringLiteral("payment %1 %2 %3 %4: %5%6")
                .arg(payment.kind, payment.requestId, payment.totalAmount, payment.currency, answer,
                     payment.deviceRequestSent
                         ? (payment.deviceResponseOk ? QStringLiteral(" (device response ok)")
                                                     : QStringLiteral(" (device response bad)"))
                         : QString()));
    });
    QString where;
    try {
        if (parser.isSet(tcp)) {
            const uint port = parser.value(tcp).toUInt(&ok);
            if (!ok || port > 65535)
                fail(QStringLiteral("--tcp takes a port number"));
            where =
                QString::number(sim.listenTcp(parser.value(listen), static_cast<quint16>(port)));
        } else {
            where = sim.openPty();
        }
    } catch (const std::exception &error) {
        fail(QString::fromLocal8Bit(error.what()));
    }
    // The ready file first: whoever reads the first line may look for it at once.
    if (parser.isSet(readyFile)) {
        QSaveFile file(parser.value(readyFile));
        if (!file.open(QIODevice::WriteOnly) || file.write(where.toLocal8Bit() + '\n') < 0 ||
            !file.commit()) {
            sim.stop();
            fail(QStringLiteral("cannot write ") + parser.value(readyFile));
        }
    }
    say(where);

    const timespec tick{0, 100 * 1000 * 1000};
    for (;;) {
        const int caught = sigtimedwait(&stopSignals, nullptr, &tick);
        if (caught == SIGINT || caught == SIGTERM)
            break;
        if (parser.isSet(once) && sim.handled() > 0)
            break;
    }
    sim.stop();
    return 0;
}
