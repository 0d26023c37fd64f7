// etospeer: a stand-in for the parts catalogue, for tests and demonstrations.
//
//   etospeer listen [--port 500] [--count N] [--answer TEXT] [--out FILE] [--raw]
//       Listens on 127.0.0.1 like the catalogue. The first line on standard output
//       is the port (also written to --ready-file); then one line per request, as
//       text with \r, \n, \t, \\ and \xHH escapes (or appended to --out; --raw
//       writes the bytes as received). Ends after N requests, or on SIGINT/SIGTERM.
//
//   etospeer send [--port 600] [--pause MS] [--hold MS] [--wait MS] [--replies N]
//                 PIECE...
//       Connects to 127.0.0.1 like the catalogue, waits --hold ms, sends every PIECE
//       (\r, \n, \t, \\ and \xHH unescaped, the rest as Windows-1252; @FILE sends a
//       file's bytes) with --pause ms between them, then prints every reply on a
//       line of its own as soon as it is complete, until N replies have come, the
//       listener closes, or --wait ms have passed. Exit status 3 when the
//       connection is refused.

#include "etospeer/EtosPeer.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QSaveFile>
#include <QSocketNotifier>
#include <QThread>

#include <csignal>
#include <cstdio>
#include <sys/socket.h>
#include <unistd.h>

using namespace tolvane::etospeer;

namespace {

// Writes the bytes unchanged to standard output and flushes at once, so a process reading the pipe
// sees each record, and the port line, as soon as it is produced rather than when the buffer
// fills.
void say(const QByteArray &bytes) {
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stdout);
    std::fflush(stdout);
}

// Encodes the line as UTF-8 and adds one newline; the port line and every line that send prints go
// through here.
void sayLine(const QString &line) {
    say(line.toUtf8() + '\n');
}

// Prints the message to standard error with the tool's prefix and ends the process. The default
// status 2 covers usage and setup errors; send passes 3 for a refused connection and 4 for a piece
// that could not be sent.
[[noreturn]] void fail(const QString &message, int status = 2) {
    std::fprintf(stderr, "etospeer: %s\n", message.toLocal8Bit().constData());
    std::exit(status);
}

// Reads the option's value as a decimal int and accepts it only within 0..max inclusive; anything
// else ends the process, naming the option's first name, e.g. "--port takes a number from 0 to
// 65535". An option without a default that is not given has an empty value, which toInt rejects,
// so callers check isSet first for optional ones.
int number(const QCommandLineParser &parser, const QCommandLineOption &option, int max) {
    bool ok = false;
    const int value = parser.value(option).toInt(&ok);
    if (!ok || value < 0 || value > max)
        fail(QStringLiteral("--%1 takes a number from 0 to %2")
                 .arg(option.names().first())
                 .arg(max));
    return value;
}

// Ends of the socket pair made in runListen: the signal handler writes to index 1, and a notifier
// on index 0 turns that into a quit on the main thread. Both stay -1 until then.
int stopSignalPipe[2] = {-1, -1};

// Runs as the SIGINT and SIGTERM handler and only writes one byte with ::write, which may be
// called from a handler, instead of touching Qt there. The result is dropped because a handler has
// nothing to do about a failed write.
void onStopSignal(int) {
    const char byte = 1;
    [[maybe_unused]] const auto ignored = ::write(stopSignalPipe[1], &byte, 1);
}

int runListen(QCoreApplication &app, const QCommandLineParser &parser, quint16 port,
              const QCommandLineOption &count, const QCommandLineOption &answer,
              const QCommandLineOption &out, const QCommandLineOption &raw,
              const QCommandLineOption &readyFile) {
    CatalogueServer server;
    // The answer is set before listening, so the very first connection already gets it.
    server.setAnswer(pieceFromText(parser.value(answer)));
    if (!server.listen(port))
        fail(QStringLiteral("cannot listen: ") + server.errorString());
    // -1 means no limit; a given --count must be 0..1000000.
    const int limit = parser.isSet(count) ? number(parser, count, 1000000) : -1;

    // The QFile exists even without --out but is opened only when the option is set; isOpen()
    // later decides between the file and standard output.
    QFile outFile(parser.value(out));
    // Append mode keeps the records of earlier runs; a failed open ends the tool before the port
    // is announced.
    if (parser.isSet(out) && !outFile.open(QIODevice::Append))
        fail(QStringLiteral("cannot open %1: %2").arg(outFile.fileName(), outFile.errorString()));
    const bool rawBytes = parser.isSet(raw);
    QObject::connect(
        &server, &CatalogueServer::requestReceived, &app, [&](const QByteArray &request) {
            // With --raw the request goes out exactly as received with nothing added, so
            // consecutive records are not separated; otherwise each becomes one escaped line
            // ending in a newline.
            const QByteArray record = rawBytes ? request : escapedLine(request).toUtf8() + '\n';
            if (outFile.isOpen()) {
                outFile.write(record);
                // Flushing after each record lets another process read the file while the listener
                // keeps running.
                outFile.flush();
            } else {
                say(record);
            }
            // Compares against every request the server holds, so with --count 2 the loop quits
            // right after the second request has been written out.
            if (limit >= 0 && server.requests().size() >= limit)
                app.quit();
        });

    // The port is printed only after listen succeeded; with --port 0 it is the port the system
    // chose, which is how a caller learns it.
    sayLine(QString::number(server.port()));
    if (parser.isSet(readyFile)) {
        // QSaveFile writes a temporary file and renames it on commit, so a process polling for the
        // ready file never sees it half-written.
        QSaveFile ready(parser.value(readyFile));
        if (!ready.open(QIODevice::WriteOnly) ||
            ready.write(QByteArray::number(server.port()) + '\n') < 0 || !ready.commit())
            fail(QStringLiteral("cannot write ") + parser.value(readyFile));
    }
    // With --count 0 the tool only announces the port and exits, before any signal handling is set
    // up.
    if (limit == 0)
        return 0;

    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, stopSignalPipe) != 0)
        fail(QStringLiteral("socketpair failed"));
    // The notifier fires in the event loop when the handler's byte arrives, so quit runs on the
    // main thread rather than inside the handler.
    QSocketNotifier stopNotifier(stopSignalPipe[0], QSocketNotifier::Read);
    QObject::connect(&stopNotifier, &QSocketNotifier::activated, &app, &QCoreApplication::quit);
    // Handlers are installed only after the pair and its notifier exist, so a signal never writes
    // to an unset descriptor.
    std::signal(SIGINT, onStopSignal);
    std::signal(SIGTERM, onStopSignal);
    // Runs until the request limit or a signal quits the loop; exec's result becomes the exit
    // status.
    return app.exec();
}

int runSend(const QCommandLineParser &parser, const QStringList &pieces, quint16 port,
            const QCommandLineOption &pause, const QCommandLineOption &hold,
            const QCommandLineOption &wait, const QCommandLineOption &replies) {
    QList<QByteArray> bytes;
    // All pieces are turned into bytes before connecting, so an unreadable @FILE ends the tool
    // without ever touching the listener.
    for (const QString &piece : pieces) {
        if (piece.startsWith(QLatin1Char('@'))) {
            QFile file(piece.mid(1));
            if (!file.open(QIODevice::ReadOnly))
                fail(QStringLiteral("cannot read %1: %2").arg(file.fileName(), file.errorString()));
            bytes << file.readAll();
        } else {
            bytes << pieceFromText(piece);
        }
    }
    const int pauseMs = number(parser, pause, 3600000);
    const int waitMs = number(parser, wait, 3600000);
    // -1 means no reply limit: the final wait then ends only on a close or the --wait time-out.
    const int wanted = parser.isSet(replies) ? number(parser, replies, 1000000) : -1;

    CatalogueClient client;
    if (!client.connectTo(port))
        fail(QStringLiteral("cannot connect: ") + client.errorString(), 3);

    // client.replies() returns every complete reply so far; printed is the index of the first one
    // not yet shown, so printNew can be called repeatedly without printing a reply twice.
    int printed = 0;
    const auto printNew = [&] {
        const QList<QByteArray> complete = client.replies();
        for (; printed < complete.size(); ++printed)
            sayLine(escapedLine(complete[printed]));
    };
    // The predicate reports a closed connection; during the hold replies are not printed, they are
    // caught by the later printNew calls.
    waitFor([&] { return !client.isConnected(); }, number(parser, hold, 3600000));
    // Before every piece after the first, the pause is spent printing replies as they complete, so
    // each reply appears near the piece that caused it.
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        if (i > 0)
            waitFor(
                [&] {
                    printNew();
                    return !client.isConnected();
                },
                pauseMs);
        // Pieces are numbered from 1 in the message; a failed send ends the tool with status 4.
        if (!client.send(bytes[i]))
            fail(QStringLiteral("piece %1 not sent: %2").arg(i + 1).arg(client.errorString()), 4);
    }
    waitFor(
        [&] {
            printNew();
            // The final wait's predicate is true once the listener has closed or, with --replies
            // N, once N replies have been printed.
            return !client.isConnected() || (wanted >= 0 && printed >= wanted);
        },
        waitMs);
    // One more pass catches a reply completed after the last check of the wait.
    printNew();
    // Takes the complete replies as the leading bytes of received(); whatever follows their summed
    // length is a reply still in progress, e.g. 30 bytes received with replies of 12 and 10 leaves
    // the last 8 shown as "incomplete:".
    qsizetype answered = 0;
    for (const QByteArray &reply : client.replies())
        answered += reply.size();
    const QByteArray rest = client.received().mid(answered);
    if (!rest.isEmpty())
        sayLine(QStringLiteral("incomplete: ") + escapedLine(rest));
    // Goes to standard error so standard output holds only replies.
    if (!client.isConnected())
        std::fprintf(stderr, "etospeer: the listener closed the connection\n");
    client.close();
    // The status is 0 once every piece was sent, whether or not the wanted replies arrived in
    // time.
    return 0;
}

} // namespace

int main(int argc, char *argv[]) {
    // The first positional argument picks the mode; for send the rest are the pieces.
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("etospeer"));

    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Parts catalogue stand-in.\n"
                       "  etospeer listen   record the requests sent to the catalogue\n"
                       "  etospeer send PIECE...   send messages to the article listener"));
    parser.addHelpOption();
    parser.addPositionalArgument(QStringLiteral("mode"), QStringLiteral("listen or send"));
    const QCommandLineOption port(QStringLiteral("port"),
                                  QStringLiteral("Port on 127.0.0.1 (listen: 500, send: 600)."),
                                  QStringLiteral("port"));
    const QCommandLineOption count(QStringLiteral("count"),
                                   QStringLiteral("listen: end after <n> requests."),
                                   QStringLiteral("n"));
    const QCommandLineOption answer(QStringLiteral("answer"),
                                    QStringLiteral("listen: answer every request with <text>."),
                                    QStringLiteral("text"));
    const QCommandLineOption out(QStringLiteral("out"),
                                 QStringLiteral("listen: append the requests to <file>."),
                                 QStringLiteral("file"));
    const QCommandLineOption raw(QStringLiteral("raw"),
                                 QStringLiteral("listen: record the bytes as received."));
    const QCommandLineOption readyFile(QStringLiteral("ready-file"),
                                       QStringLiteral("listen: write the port to <file>."),
                                       QStringLiteral("file"));
    // pause, hold and wait have defaults, so number() can read them without isSet; port, count and
    // replies have none and are read only when given.
    const QCommandLineOption pause(QStringLiteral("pause"),
                                   QStringLiteral("send: <ms> between pieces (200)."),
                                   QStringLiteral("ms"), QStringLiteral("200"));
    const QCommandLineOption hold(QStringLiteral("hold"),
                                  QStringLiteral("send: stay connected <ms> before the first "
                                                 "piece (0)."),
                                  QStringLiteral("ms"), QStringLiteral("0"));
    const QCommandLineOption wait(QStringLiteral("wait"),
                                  QStringLiteral("send: wait at most <ms> for replies (3000)."),
                                  QStringLiteral("ms"), QStringLiteral("3000"));
    const QCommandLineOption replies(QStringLiteral("replies"),
                                     QStringLiteral("send: stop after <n> replies."),
                                     QStringLiteral("n"));
    parser.addOptions({port, count, answer, out, raw, readyFile, pause, hold, wait, replies});
    // Handles --help and unknown options itself and exits before any mode runs.
    parser.process(app);

    // The default port depends on the mode: 500 for listen, 600 for send; an explicit --port must
    // be 0..65535.
    const auto portOr = [&](int fallback) {
        return static_cast<quint16>(parser.isSet(port) ? number(parser, port, 65535) : fallback);
    };
    QStringList arguments = parser.positionalArguments();
    const QString mode = arguments.isEmpty() ? QString() : arguments.takeFirst();
    if (mode == QLatin1String("listen")) {
        if (!arguments.isEmpty())
            fail(QStringLiteral("listen takes no pieces"));
        return runListen(app, parser, portOr(500), count, answer, out, raw, readyFile);
    }
    if (mode == QLatin1String("send")) {
        return runSend(parser, arguments, portOr(600), pause, hold, wait, replies);
    }
    // Reached for a missing or unknown mode; fail does not return, so main needs no final return.
    fail(QStringLiteral("say listen or send (see --help)"));
}
