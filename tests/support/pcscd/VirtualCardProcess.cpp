/*
 * Runs the virtual card tool as a child process and talks to it in lines: control lines go to its
 * standard input, and its standard output is split into queued lines, with each "apdu" line also
 * parsed into an Exchange. With no event loop, output comes in only through pump(), which
 * nextLine() calls while it waits. waitForLine(), command() and insert() all read through
 * nextLine(), so any line they pass over is taken off the queue for good. start() needs a port, so
 * the harness must have started first; stop() drops the queue and the inserted flag.
 */
#include "pcscd/VirtualCardProcess.h"

#include <QDeadlineTimer>
#include <csignal>
#include <sys/prctl.h>

namespace tolvane::testing {

// Keeps only a reference, so the harness must outlive this object; start() reads its card port
// each time.
VirtualCardProcess::VirtualCardProcess(const PcscdHarness &pcscd) : m_pcscd(pcscd) {}

VirtualCardProcess::~VirtualCardProcess() {
    stop();
}

QString VirtualCardProcess::program() {
    return QStringLiteral(TOLVANE_VCARD_PROGRAM);
}
QString VirtualCardProcess::sampleCard() {
    return QStringLiteral(TOLVANE_VCARD_SAMPLE);
}

bool VirtualCardProcess::start(const Options &options, int timeoutMs) {
    // A second start() replaces a running card and drops the old card's unread lines.
    stop();
    m_error.clear();
    // An explicit port wins; otherwise the harness's port is used, which is 0 until the harness
    // has started once.
    const quint16 port = options.port != 0 ? options.port : m_pcscd.cardPort();
    if (port == 0) {
        m_error = QStringLiteral("the virtual card has no reader port: start pcscd first");
        return false;
    }
    QStringList arguments{
        QStringLiteral("--port"),  QString::number(port),
        QStringLiteral("--card"),  options.cardFile.isEmpty() ? sampleCard() : options.cardFile,
        QStringLiteral("--delay"), QString::number(options.delayMs)};
    if (!options.inserted)
        arguments << QStringLiteral("--removed");
    if (options.t0Only)
        arguments << QStringLiteral("--t0");
    for (const QString &line : options.commands)
        arguments << QStringLiteral("--command") << line;

    m_process = std::make_unique<QProcess>();
    m_process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // Runs in the child before exec: the kernel sends the card SIGTERM when the test process dies,
    // so no card process outlives a crashed test.
    m_process->setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
    m_process->start(program(), arguments);
    if (!m_process->waitForStarted(5000)) {
        m_error = QStringLiteral("cannot start %1: %2").arg(program(), m_process->errorString());
        m_process.reset();
        return false;
    }
    // Lines the tool prints before the one starting "ready" are taken and dropped here; on failure
    // the process is kept and the reason from nextLine() gets a prefix.
    if (!waitForLine(QStringLiteral("ready"), timeoutMs)) {
        m_error = QStringLiteral("the virtual card did not start: ") + m_error;
        return false;
    }
    return true;
}

void VirtualCardProcess::stop() {
    if (!m_process)
        return;
    if (m_process->state() == QProcess::Running) {
        // Asks the tool to quit with its own control line and closes its input as well; it is
        // killed only after 3 s without an exit.
        m_process->write("quit\n");
        m_process->closeWriteChannel();
        if (!m_process->waitForFinished(3000)) {
            m_process->kill();
            m_process->waitForFinished(3000);
        }
    }
    // Lines and fragments of the old process go, but m_exchanges stays until takeExchanges()
    // collects it.
    m_process.reset();
    m_lines.clear();
    m_partial.clear();
    m_inserted = false;
}

bool VirtualCardProcess::isRunning() const {
    return m_process && m_process->state() == QProcess::Running;
}

void VirtualCardProcess::pump(int waitMs) {
    if (!m_process)
        return;
    // Without an event loop the output reaches the process object only through
    // waitForReadyRead: take everything that is there, waiting only for the first.
    if (m_process->bytesAvailable() == 0)
        m_process->waitForReadyRead(waitMs);
    while (m_process->waitForReadyRead(0)) {
    }
    // m_partial keeps a trailing fragment with no newline until the rest of that line arrives.
    m_partial += m_process->readAllStandardOutput();
    qsizetype end;
    while ((end = m_partial.indexOf('\n')) >= 0) {
        const QString line = QString::fromUtf8(m_partial.left(end));
        m_partial.remove(0, end + 1);
        // "apdu <command> -> <response|left> <received> <answered>"
        const QStringList words = line.split(QLatin1Char(' '));
        if (words.size() == 6 && words[0] == QLatin1String("apdu")) {
            Exchange exchange;
            exchange.command = QByteArray::fromHex(words[1].toLatin1());
            exchange.left = words[3] == QLatin1String("left");
            if (!exchange.left)
                exchange.response = QByteArray::fromHex(words[3].toLatin1());
            exchange.receivedUs = words[4].toLongLong();
            exchange.answeredUs = words[5].toLongLong();
            m_exchanges.append(exchange);
        }
        if (line == QLatin1String("inserted"))
            m_inserted = true;
        else if (line == QLatin1String("removed"))
            m_inserted = false;
        // Every line is queued, apdu lines and the inserted/removed notices included.
        m_lines.append(line);
    }
}

bool VirtualCardProcess::nextLine(QString *line, int timeoutMs) {
    const QDeadlineTimer deadline(timeoutMs);
    for (;;) {
        if (!m_lines.isEmpty()) {
            *line = m_lines.takeFirst();
            return true;
        }
        // After the process ends, its buffered output is drained once more, so lines printed just
        // before the exit still come out.
        if (!isRunning()) {
            pump(0);
            if (!m_lines.isEmpty())
                continue;
            m_error = QStringLiteral("the virtual card has ended");
            return false;
        }
        if (deadline.hasExpired()) {
            m_error = QStringLiteral("no answer from the virtual card");
            return false;
        }
        // Waits in slices of 1 to 100 ms so the running state and the deadline are checked again;
        // with 250 ms left it waits 100 ms.
        pump(static_cast<int>(qBound(qint64(1), deadline.remainingTime(), qint64(100))));
    }
}

bool VirtualCardProcess::waitForLine(const QString &prefix, int timeoutMs) {
    const QDeadlineTimer deadline(timeoutMs);
    QString line;
    // The remaining time is clamped at 0 so that, past the deadline, lines already queued are
    // still handed out before the timeout is reported.
    while (nextLine(&line, static_cast<int>(qMax<qint64>(deadline.remainingTime(), 0)))) {
        if (line.startsWith(prefix))
            return true;
    }
    return false;
}

bool VirtualCardProcess::command(const QString &line, int timeoutMs) {
    if (!isRunning()) {
        m_error = QStringLiteral("the virtual card does not run");
        return false;
    }
    // The tool confirms a line as "ok " plus the line. Lines in between are consumed from the
    // queue, but their exchanges stay recorded. A line starting "error " supplies the error text.
    m_process->write(line.toUtf8() + '\n');
    const QDeadlineTimer deadline(timeoutMs);
    QString answer;
    while (nextLine(&answer, static_cast<int>(qMax<qint64>(deadline.remainingTime(), 0)))) {
        if (answer == QStringLiteral("ok ") + line)
            return true;
        if (answer.startsWith(QLatin1String("error "))) {
            m_error = answer.mid(6);
            return false;
        }
    }
    return false;
}

bool VirtualCardProcess::insert(const QString &reader, int timeoutMs) {
    // Read before the command runs: if the card last said it was in, no ATR request follows, so
    // that wait is skipped.
    const bool wasIn = m_inserted;
    if (!command(QStringLiteral("insert")))
        return false;
    // The driver asks a card it has taken on for its ATR. Without that, another
    // virtual card holds the reader, and pcscd would show that one.
    if (!wasIn && !waitForLine(QStringLiteral("atr "), timeoutMs)) {
        m_error = QStringLiteral("the virtual reader did not take this card (is another "
                                 "virtual card in it?): ") +
                  m_error;
        return false;
    }
    // With an empty reader name this returns as soon as the tool has accepted the command.
    if (!reader.isEmpty() && !waitForCard(reader, true, timeoutMs)) {
        m_error = QStringLiteral("pcscd did not see the card go in");
        return false;
    }
    return true;
}

bool VirtualCardProcess::remove(const QString &reader, int timeoutMs) {
    if (!command(QStringLiteral("remove")))
        return false;
    if (!reader.isEmpty() && !waitForCard(reader, false, timeoutMs)) {
        m_error = QStringLiteral("pcscd did not see the card go out");
        return false;
    }
    return true;
}

QList<VirtualCardProcess::Exchange> VirtualCardProcess::takeExchanges() {
    // Pumps first so that exchanges printed up to now are included. Queued lines are cleared as
    // well, so a later waitForLine() sees only newer output.
    pump(0);
    m_lines.clear();
    // Leaves m_exchanges empty, so each exchange is returned once.
    return std::exchange(m_exchanges, {});
}

} // namespace tolvane::testing
