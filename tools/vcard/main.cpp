// tolvane-vcard: a virtual vehicle registration card for pcscd's virtual reader
// driver (vpcd). It connects to the driver over TCP ("inserted"), answers the
// driver's power and ATR requests and the command APDUs from a card file (its
// chip signing INTERNAL AUTHENTICATE challenges when the file holds a key), and can
// be told to answer a command with another status word, to offer only T=0, to
// answer slowly, or to leave (card taken out).
//
// Control lines come from standard input and, with --control, from a named pipe:
//   insert | remove | quit | status | clear
//   fail  <APDU>[@<FILE>] <SW> [<count>|always]    answer with a status word
//   reply <APDU>[@<FILE>] <HEX> [<count>|always]   answer with these bytes
//   protocol t0|t1       the ATR offered from the next power-up on
//   delay <ms>           wait this long before every answer
//   leave-after <n> [<ms>]  leave on receiving the n-th command from now, leaving it
//                        unanswered for ms first. pcscd notices a card gone from
//                        the virtual reader only at its next presence poll (about
//                        every 400 ms); a pause of a second lets it notice before
//                        the command fails, as a real reader would.
// Every control line is answered with "ok <line>" or "error <text>" on standard
// output, where the card also reports "inserted", "removed", "power on|off|reset",
// "atr <hex>" and "apdu <command> -> <response> <received-us> <answered-us>" (the
// times on the system's monotonic clock, in microseconds).
#include "VirtualCard.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QSocketNotifier>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <winscard.h>

namespace {

qint64 monotonicMicroseconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return qint64(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

void say(const QString &line) {
    const QByteArray bytes = line.toUtf8() + '\n';
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stdout);
    std::fflush(stdout);
}

// Reads control lines from a file descriptor (standard input or a named pipe).
class LineSource : public QObject {
    Q_OBJECT
public:
    LineSource(int fd, bool endQuits, QObject *parent)
        : QObject(parent), m_fd(fd), m_endQuits(endQuits),
          m_notifier(fd, QSocketNotifier::Read, this) {
        connect(&m_notifier, &QSocketNotifier::activated, this, &LineSource::readMore);
    }

signals:
    void line(const QString &line);
    void ended();

private:
    void readMore() {
        char chunk[4096];
        const ssize_t n = ::read(m_fd, chunk, sizeof chunk);
        if (n <= 0) {
            if (n < 0 && errno == EINTR)
                return;
            m_notifier.setEnabled(false);
            if (m_endQuits)
                emit ended();
            return;
        }
        m_buffer.append(chunk, n);
        qsizetype end;
        while ((end = m_buffer.indexOf('\n')) >= 0) {
            const QString text = QString::fromUtf8(m_buffer.left(end)).trimmed();
            m_buffer.remove(0, end + 1);
            if (!text.isEmpty())
                emit line(text);
        }
    }

    int m_fd;
    bool m_endQuits;
    QSocketNotifier m_notifier;
    QByteArray m_buffer;
};

// The TCP link to vpcd: each message is a 2-byte big-endian length and the
// payload; a 1-byte payload from the driver is a control code.
class CardLinkToReader : public QObject {
    Q_OBJECT
public:
    CardLinkToReader(VirtualCard &card, QString host, quint16 port, QObject *parent)
        : QObject(parent), m_card(card), m_host(std::move(host)), m_port(port) {
        m_retry.setInterval(100);
        m_retry.setSingleShot(true);
        connect(&m_retry, &QTimer::timeout, this, &CardLinkToReader::tryConnect);
    }

    void insert() {
        m_wanted = true;
        if (!m_socket)
            tryConnect();
    }

    void remove() {
        m_wanted = false;
        m_retry.stop();
        drop();
    }

    bool inserted() const {
        return m_socket && m_socket->state() == QAbstractSocket::ConnectedState;
    }
    void setDelay(int ms) { m_delayMs = ms; }
    int delay() const { return m_delayMs; }
    void setLeaveAfter(int n, int stallMs = 0) {
        m_leaveAfter = n;
        m_leaveStallMs = stallMs;
    }

private:
    void tryConnect() {
        if (!m_wanted || m_socket)
            return;
        m_socket = new QTcpSocket(this);
        m_socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        connect(m_socket, &QTcpSocket::connected, this, [this] {
            m_buffer.clear();
            m_card.reset();
            m_atrSaid = false;
            say(QStringLiteral("inserted"));
        });
        connect(m_socket, &QTcpSocket::readyRead, this, &CardLinkToReader::readMessages);
        connect(m_socket, &QTcpSocket::disconnected, this, &CardLinkToReader::lost);
        connect(m_socket, &QTcpSocket::errorOccurred, this, [this](QAbstractSocket::SocketError) {
            if (m_socket && m_socket->state() != QAbstractSocket::ConnectedState)
                lost();
        });
        m_socket->connectToHost(m_host, m_port);
    }

    // The driver went away or could not be reached: while the card should be in
    // the reader, keep trying.
    void lost() {
        drop();
        if (m_wanted)
            m_retry.start();
    }

    void drop() {
        if (!m_socket)
            return;
        QTcpSocket *socket = m_socket;
        m_socket = nullptr;
        socket->disconnect(this);
        const bool wasConnected = socket->state() == QAbstractSocket::ConnectedState;
        socket->abort();
        socket->deleteLater();
        if (wasConnected)
            say(QStringLiteral("removed"));
    }

    void send(const QByteArray &payload) {
        QByteArray message;
        message.append(static_cast<char>((payload.size() >> 8) & 0xFF));
        message.append(static_cast<char>(payload.size() & 0xFF));
        message.append(payload);
        m_socket->write(message);
        m_socket->flush();
    }

    void readMessages() {
        if (!m_socket)
            return;
        // The driver writes a message's length and its payload separately; acknowledge
        // at once so that the payload is not held back waiting for our ACK.
        const int quick = 1;
        ::setsockopt(static_cast<int>(m_socket->socketDescriptor()), IPPROTO_TCP, TCP_QUICKACK,
                     &quick, sizeof quick);
        m_buffer.append(m_socket->readAll());
        if (m_leaving) {
            m_buffer.clear();
            return;
        }
        while (m_socket && m_buffer.size() >= 2) {
            const int length =
                (static_cast<quint8>(m_buffer[0]) << 8) | static_cast<quint8>(m_buffer[1]);
            if (m_buffer.size() < 2 + length)
                return;
            const QByteArray payload = m_buffer.mid(2, length);
            m_buffer.remove(0, 2 + length);
            handle(payload);
        }
    }

    void handle(const QByteArray &payload) {
        if (payload.size() == 1) {
            switch (static_cast<quint8>(payload[0])) {
            case 0:
                m_card.reset();
                m_atrSaid = false;
                say(QStringLiteral("power off"));
                return;
            case 1:
                m_card.reset();
                m_atrSaid = false;
                say(QStringLiteral("power on"));
                return;
            case 2:
                m_card.reset();
                say(QStringLiteral("power reset"));
                return;
            case 4: {
                const QByteArray atr = m_card.atr();
                send(atr);
                // The driver asks for the ATR on every presence poll: say it once.
                if (!m_atrSaid)
                    say(QStringLiteral("atr ") + QString::fromLatin1(atr.toHex().toUpper()));
                m_atrSaid = true;
                return;
            }
            default:
                say(QStringLiteral("error unknown control code %1")
                        .arg(static_cast<quint8>(payload[0])));
                return;
            }
        }
        const qint64 received = monotonicMicroseconds();
        const QString commandHex = QString::fromLatin1(payload.toHex().toUpper());
        if (m_leaveAfter > 0 && --m_leaveAfter == 0) {
            say(QStringLiteral("apdu %1 -> left %2 %2").arg(commandHex).arg(received));
            // The command stays unanswered while the card goes; the driver is not
            // heard any more.
            m_leaving = true;
            QTimer::singleShot(m_leaveStallMs, this, [this] {
                m_leaving = false;
                remove();
            });
            return;
        }
        const QByteArray response = m_card.answer(payload);
        if (m_delayMs > 0)
            QThread::msleep(static_cast<unsigned long>(m_delayMs));
        // Said before the answer goes out, so whoever waits for the answer finds
        // the line already written.
        say(QStringLiteral("apdu %1 -> %2 %3 %4")
                .arg(commandHex, QString::fromLatin1(response.toHex().toUpper()))
                .arg(received)
                .arg(monotonicMicroseconds()));
        send(response);
    }

    VirtualCard &m_card;
    QString m_host;
    quint16 m_port;
    QTcpSocket *m_socket = nullptr;
    QByteArray m_buffer;
    QTimer m_retry;
    bool m_wanted = false;
    int m_delayMs = 0;
    int m_leaveAfter = 0;
    bool m_atrSaid = false;
    bool m_leaving = false;
    int m_leaveStallMs = 0;
};

bool parseRule(const QStringList &words, bool statusOnly, VirtualCard &card, QString *error) {
    if (words.size() < 3 || words.size() > 4) {
        *error =
            QStringLiteral("usage: %1 <APDU>[@<FILE>] <%2> [<count>|always]")
                .arg(words.value(0), statusOnly ? QStringLiteral("SW") : QStringLiteral("HEX"));
        return false;
    }
    const QStringList target = words[1].split(QLatin1Char('@'));
    QByteArray command;
    QByteArray response;
    if (!parseItems(target[0], &command, error) || command.isEmpty())
        return false;
    if (!parseItems(words[2], &response, error))
        return false;
    if (statusOnly && response.size() != 2) {
        *error = QStringLiteral("a status word is two bytes");
        return false;
    }
    int count = 1;
    if (words.size() == 4) {
        if (words[3] == QLatin1String("always")) {
            count = -1;
        } else {
            bool ok = false;
            count = words[3].toInt(&ok);
            if (!ok || count < 1) {
                *error = QStringLiteral("count must be a positive number or \"always\"");
                return false;
            }
        }
    }
    card.addRule(command, target.value(1), response, count);
    return true;
}

int waitForReader(int seconds) {
    QElapsedTimer clock;
    clock.start();
    QString last;
    bool noService = false;
    do {
        SCARDCONTEXT context = 0;
        LONG rc = SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context);
        noService = rc == SCARD_E_NO_SERVICE;
        if (rc == SCARD_S_SUCCESS) {
            char buffer[1024];
            DWORD length = sizeof buffer;
            rc = SCardListReaders(context, nullptr, buffer, &length);
            SCardReleaseContext(context);
            if (rc == SCARD_S_SUCCESS) {
                for (const char *name = buffer; *name; name += strlen(name) + 1) {
                    if (QByteArray(name).startsWith("Virtual PCD")) {
                        say(QString::fromLatin1(name));
                        return 0;
                    }
                }
                last = QStringLiteral("no virtual reader among the readers");
            } else {
                last = QString::fromLatin1(pcsc_stringify_error(rc));
            }
        } else {
            last = QString::fromLatin1(pcsc_stringify_error(rc));
        }
        QThread::msleep(100);
    } while (clock.elapsed() < qint64(seconds) * 1000);
    std::fprintf(stderr, "tolvane-vcard: no virtual reader: %s\n", qPrintable(last));
    return noService ? 3 : 1;
}

} // namespace

int main(int argc, char *argv[]) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("tolvane-vcard"));

    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("A virtual vehicle registration card for pcscd's virtual reader."));
    parser.addHelpOption();
    const QCommandLineOption hostOption(QStringLiteral("host"), QStringLiteral("Driver host."),
                                        QStringLiteral("host"), QStringLiteral("127.0.0.1"));
    // A pcscd of a test run has its virtual reader on a port of its own, which
    // tests/support/pcscd/pcscd-harness gives its command in TOLVANE_VCARD_PORT.
    const QString runPort = qEnvironmentVariable("TOLVANE_VCARD_PORT");
    const QCommandLineOption portOption(
        QStringLiteral("port"),
        QStringLiteral("Driver port (default: $TOLVANE_VCARD_PORT, else 35963, the first "
                       "virtual reader of the machine's pcscd)."),
        QStringLiteral("port"), runPort.isEmpty() ? QStringLiteral("35963") : runPort);
    const QCommandLineOption cardOption(QStringLiteral("card"), QStringLiteral("Card file."),
                                        QStringLiteral("file"),
                                        QStringLiteral(TOLVANE_VCARD_SAMPLE));
    const QCommandLineOption removedOption(
        QStringLiteral("removed"), QStringLiteral("Start with the card out of the reader."));
    const QCommandLineOption t0Option(QStringLiteral("t0"), QStringLiteral("Offer only T=0."));
    const QCommandLineOption delayOption(QStringLiteral("delay"),
                                         QStringLiteral("Wait this long before every answer."),
                                         QStringLiteral("ms"), QStringLiteral("0"));
    const QCommandLineOption commandOption(
        QStringLiteral("command"), QStringLiteral("A control line to run at start (repeatable)."),
        QStringLiteral("line"));
    const QCommandLineOption controlOption(
        QStringLiteral("control"), QStringLiteral("Also read control lines from this named pipe."),
        QStringLiteral("fifo"));
    const QCommandLineOption waitOption(
        QStringLiteral("wait-reader"),
        QStringLiteral("Only wait until pcscd lists a virtual reader, print its name and exit "
                       "(1: no virtual reader, 3: no smart-card service)."),
        QStringLiteral("seconds"));
    parser.addOptions({hostOption, portOption, cardOption, removedOption, t0Option, delayOption,
                       commandOption, controlOption, waitOption});
    parser.process(app);

    if (parser.isSet(waitOption))
        return waitForReader(parser.value(waitOption).toInt());

    VirtualCard card;
    QString error;
    if (!card.load(parser.value(cardOption), &error)) {
        std::fprintf(stderr, "tolvane-vcard: %s\n", qPrintable(error));
        return 2;
    }
    card.setT0Only(parser.isSet(t0Option));

    CardLinkToReader link(card, parser.value(hostOption),
                          static_cast<quint16>(parser.value(portOption).toUInt()), &app);
    link.setDelay(parser.value(delayOption).toInt());

    auto run = [&](const QString &line) {
        const QStringList words = line.split(QLatin1Char(' '), Qt::SkipEmptyParts);
        const QString verb = words.value(0);
        QString why;
        bool ok = true;
        if (verb == QLatin1String("insert") && words.size() == 1) {
            link.insert();
        } else if (verb == QLatin1String("remove") && words.size() == 1) {
            link.remove();
        } else if (verb == QLatin1String("quit") && words.size() == 1) {
            say(QStringLiteral("ok ") + line);
            link.remove();
            QCoreApplication::quit();
            return;
        } else if (verb == QLatin1String("status") && words.size() == 1) {
            say(QStringLiteral("status %1 %2 delay %3")
                    .arg(link.inserted() ? QStringLiteral("inserted") : QStringLiteral("removed"),
                         card.t0Only() ? QStringLiteral("t0") : QStringLiteral("t1"))
                    .arg(link.delay()));
        } else if (verb == QLatin1String("clear") && words.size() == 1) {
            card.clearRules();
            link.setDelay(0);
            link.setLeaveAfter(0);
        } else if (verb == QLatin1String("fail") || verb == QLatin1String("reply")) {
            ok = parseRule(words, verb == QLatin1String("fail"), card, &why);
        } else if (verb == QLatin1String("protocol") && words.size() == 2 &&
                   (words[1] == QLatin1String("t0") || words[1] == QLatin1String("t1"))) {
            card.setT0Only(words[1] == QLatin1String("t0"));
        } else if (verb == QLatin1String("delay") && words.size() == 2) {
            const int ms = words[1].toInt(&ok);
            ok = ok && ms >= 0;
            if (ok)
                link.setDelay(ms);
            else
                why = QStringLiteral("delay needs milliseconds");
        } else if (verb == QLatin1String("leave-after") &&
                   (words.size() == 2 || words.size() == 3)) {
            const int n = words[1].toInt(&ok);
            bool stallOk = true;
            const int stall = words.size() == 3 ? words[2].toInt(&stallOk) : 0;
            ok = ok && stallOk && n >= 1 && stall >= 0;
            if (ok)
                link.setLeaveAfter(n, stall);
            else
                why = QStringLiteral("leave-after needs a positive count (and milliseconds)");
        } else {
            ok = false;
            why = QStringLiteral("unknown command: ") + line;
        }
        say(ok ? QStringLiteral("ok ") + line : QStringLiteral("error ") + why);
    };

    for (const QString &line : parser.values(commandOption))
        run(line);

    LineSource input(STDIN_FILENO, true, &app);
    QObject::connect(&input, &LineSource::line, &app, run);
    // Standard input closing (the test or script that drove the card is gone)
    // ends the card, unless a control pipe keeps it going.
    const bool hasPipe = parser.isSet(controlOption);
    QObject::connect(&input, &LineSource::ended, &app, [&] {
        if (!hasPipe) {
            link.remove();
            QCoreApplication::quit();
        }
    });

    std::unique_ptr<LineSource> pipe;
    if (hasPipe) {
        const QByteArray path = QFile::encodeName(parser.value(controlOption));
        if (::mkfifo(path.constData(), 0600) != 0 && errno != EEXIST) {
            std::fprintf(stderr, "tolvane-vcard: cannot create %s\n", path.constData());
            return 2;
        }
        // Opened for reading and writing, the pipe never reports its end when a
        // writer closes, so any number of writers can come and go.
        const int fd = ::open(path.constData(), O_RDWR | O_NONBLOCK);
        if (fd < 0) {
            std::fprintf(stderr, "tolvane-vcard: cannot open %s\n", path.constData());
            return 2;
        }
        pipe = std::make_unique<LineSource>(fd, false, nullptr);
        QObject::connect(pipe.get(), &LineSource::line, &app, run);
    }

    if (!parser.isSet(removedOption))
        link.insert();
    say(QStringLiteral("ready"));
    return app.exec();
}

#include "main.moc"
