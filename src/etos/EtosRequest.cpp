#include "etos/EtosRequest.h"

#include "core/Error.h"
#include "core/EventWait.h"
#include "core/Labels.h"
#include "core/Logging.h"
#include "core/Windows1252.h"

#include <QDeadlineTimer>
#include <QHostAddress>
#include <QTcpSocket>

#include <array>
#include <utility>

namespace tolvane {

namespace {

// How long one step of the request may wait for the catalogue.
constexpr int kConnectWaitMs = 10000;
constexpr int kWriteWaitMs = 10000;
constexpr int kCloseWaitMs = 2000;

constexpr std::array<std::pair<const char *, const char *>, 4> kPrefixes = {{
    {"WAU", "AU"},
    {"WVW", "VW"},
    {"VSS", "SE"},
    {"TMB", "SK"},
}};

// Element content: markup characters as entities, line breaks as character
// references so the request stays on one line.
QString xmlEscaped(const QString &text) {
    QString escaped;
    escaped.reserve(text.size());
    for (const QChar c : text) {
        switch (c.unicode()) {
        case '&':
            escaped += QStringLiteral("&amp;");
            break;
        case '<':
            escaped += QStringLiteral("&lt;");
            break;
        case '>':
            escaped += QStringLiteral("&gt;");
            break;
        case '\r':
            escaped += QStringLiteral("&#13;");
            break;
        case '\n':
            escaped += QStringLiteral("&#10;");
            break;
        default:
            escaped += c;
        }
    }
    return escaped;
}

// The connection of one request to the catalogue on this machine. Whatever the
// catalogue answers is read and passed over; the connection is closed once the
// whole request is on its way. Each step waits with an EventWait that looks again
// whenever the socket reports progress; the thread's other events go on meanwhile.
class CatalogueConnection {
public:
    explicit CatalogueConnection(Reporter &reporter) : m_reporter(reporter) {
        QObject::connect(&wscEtosSend, &QIODevice::readyRead, &wscEtosSend,
                         [this] { passOverAnswer(); });
        m_wait.wakeOn(&wscEtosSend, &QAbstractSocket::stateChanged);
        m_wait.wakeOn(&wscEtosSend, &QAbstractSocket::bytesWritten);
        m_wait.wakeOn(&wscEtosSend, &QAbstractSocket::errorOccurred);
    }
    CatalogueConnection(const CatalogueConnection &) = delete;
    CatalogueConnection &operator=(const CatalogueConnection &) = delete;

    // Connects to the catalogue's port; false when it does not listen or does not
    // answer in time.
    bool open(quint16 port) {
        wscEtosSend.connectToHost(QHostAddress(QHostAddress::LocalHost), port);
        m_wait.until(
            [this] {
                const auto state = wscEtosSend.state();
                return state != QAbstractSocket::HostLookupState &&
                       state != QAbstractSocket::ConnectingState;
            },
            QDeadlineTimer(kConnectWaitMs));
        return wscEtosSend.state() == QAbstractSocket::ConnectedState;
    }

    // Writes the request and waits until all of it is on its way. Throws
    // tolvane::Error when it cannot be written or does not go out in time.
    void send(const QByteArray &request) {
        if (wscEtosSend.write(request) != request.size())
            throw Error(QStringLiteral("Het ETOS-verzoek kan niet worden verstuurd: %1")
                            .arg(wscEtosSend.errorString()));
        m_written = true;
        const bool drained = m_wait.until(
            [this] {
                return wscEtosSend.bytesToWrite() == 0 ||
                       wscEtosSend.state() != QAbstractSocket::ConnectedState;
            },
            QDeadlineTimer(kWriteWaitMs));
        if (!drained || wscEtosSend.bytesToWrite() > 0)
            throw Error(QStringLiteral("Het ETOS-verzoek is niet helemaal verstuurd: %1")
                            .arg(wscEtosSend.errorString()));
    }

    // Closes the connection, and drops it when it does not close in time.
    void close() {
        if (wscEtosSend.state() == QAbstractSocket::UnconnectedState)
            return;
        wscEtosSend.disconnectFromHost();
        if (!m_wait.until(
                [this] { return wscEtosSend.state() == QAbstractSocket::UnconnectedState; },
                QDeadlineTimer(kCloseWaitMs)))
            wscEtosSend.abort();
    }

private:
    void passOverAnswer() {
        guarded(m_reporter, labels::EtosSendDataArrival, [this] {
            wscEtosSend.readAll();
            if (m_written && wscEtosSend.bytesToWrite() == 0)
                wscEtosSend.disconnectFromHost();
        });
    }

    Reporter &m_reporter;
    EventWait m_wait; // made before the socket, so it outlives the socket's signals
    QTcpSocket wscEtosSend;
    bool m_written = false;
};

} // namespace

QString etosBrandCode(const QString &strChassis) {
    const QString prefix = strChassis.left(3);
    for (const auto &[first, code] : kPrefixes) {
        if (prefix == QLatin1String(first))
            return QString::fromLatin1(code);
    }
    return {};
}

QByteArray etosSelectModelRequest(const QString &strChassis, const QString &brandCode) {
    const QString text = QStringLiteral("<?xml version=\"1.0\" encoding=\"WINDOWS-1252\"?>"
                                        "<ETOSConnect><HEAD><REQUEST>"
                                        "<FUNCTION>05</FUNCTION>"
                                        "<FTEXT>SelectModel</FTEXT>"
                                        "<PARAMETER>") +
                         QStringLiteral("<FGST>") + xmlEscaped(strChassis) +
                         QStringLiteral("</FGST><HSN>") + xmlEscaped(brandCode) +
                         QStringLiteral("</HSN></PARAMETER></REQUEST></HEAD></ETOSConnect>\r\n");
    return toWindows1252(text);
}

void DoEtos(const QString &strChassis, Reporter &reporter, const Advanced &advanced) {
    const QString brandCode = etosBrandCode(strChassis);
    if (brandCode.isEmpty()) {
        reporter.showMessage(QStringLiteral("Geen ETOS-chassisnummer: ") + strChassis,
                             MessageIcon::Warning);
        return;
    }
    const QByteArray request = etosSelectModelRequest(strChassis, brandCode);

    CatalogueConnection catalogue(reporter);
    // A catalogue that does not listen is passed over in silence.
    if (catalogue.open(advanced.etosCatalogPort)) {
        guarded(reporter, labels::DoEtos, [&] {
            catalogue.send(request);
            qCDebug(lcEtos).noquote() << "SelectModel request sent: brand" << brandCode << "-"
                                      << request.size() << "bytes";
        });
    }
    guarded(reporter, labels::DoEtos, [&] { catalogue.close(); });
}

} // namespace tolvane
