#include "etos/EtosRequest.h"

#include "core/Error.h"
#include "core/Labels.h"
#include "core/Logging.h"
#include "core/Windows1252.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QHostAddress>
#include <QTcpSocket>
#include <QTimer>

#include <array>
#include <functional>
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

// Lets pending events run until done() holds or the time is up; done() is checked
// whenever the socket reports progress. Returns done().
bool waitWhileEventsRun(QTcpSocket &socket, int timeoutMs, const std::function<bool()> &done) {
    if (done())
        return true;
    QEventLoop loop;
    QTimer deadline;
    deadline.setSingleShot(true);
    QObject::connect(&deadline, &QTimer::timeout, &loop, &QEventLoop::quit);
    const auto check = [&] {
        if (done())
            loop.quit();
    };
    QObject::connect(&socket, &QAbstractSocket::stateChanged, &loop, check);
    QObject::connect(&socket, &QAbstractSocket::bytesWritten, &loop, check);
    QObject::connect(&socket, &QAbstractSocket::errorOccurred, &loop, check);
    deadline.start(timeoutMs);
    loop.exec();
    return done();
}

// The connection of one request to the catalogue on this machine. Whatever the
// catalogue answers is read and passed over; the connection is closed once the
// whole request is on its way.
class CatalogueConnection {
public:
    explicit CatalogueConnection(Reporter &reporter) : m_reporter(reporter) {
        QObject::connect(&wscEtosSend, &QIODevice::readyRead, &wscEtosSend,
                         [this] { passOverAnswer(); });
    }
    CatalogueConnection(const CatalogueConnection &) = delete;
    CatalogueConnection &operator=(const CatalogueConnection &) = delete;

    // Connects to the catalogue's port; false when it does not listen or does not
    // answer in time.
    bool open(quint16 port) {
        wscEtosSend.connectToHost(QHostAddress(QHostAddress::LocalHost), port);
        waitWhileEventsRun(wscEtosSend, kConnectWaitMs, [this] {
            const auto state = wscEtosSend.state();
            return state != QAbstractSocket::HostLookupState &&
                   state != QAbstractSocket::ConnectingState;
        });
        return wscEtosSend.state() == QAbstractSocket::ConnectedState;
    }

    // Writes the request and waits until all of it is on its way. Throws
    // tolvane::Error when it cannot be written or does not go out in time.
    void send(const QByteArray &request) {
        if (wscEtosSend.write(request) != request.size())
            throw Error(QStringLiteral("Het ETOS-verzoek kan niet worden verstuurd: %1")
                            .arg(wscEtosSend.errorString()));
        m_written = true;
        const bool drained = waitWhileEventsRun(wscEtosSend, kWriteWaitMs, [this] {
            return wscEtosSend.bytesToWrite() == 0 ||
                   wscEtosSend.state() != QAbstractSocket::ConnectedState;
        });
        if (!drained || wscEtosSend.bytesToWrite() > 0)
            throw Error(QStringLiteral("Het ETOS-verzoek is niet helemaal verstuurd: %1")
                            .arg(wscEtosSend.errorString()));
    }

    // Closes the connection, and drops it when it does not close in time.
    void close() {
        if (wscEtosSend.state() == QAbstractSocket::UnconnectedState)
            return;
        wscEtosSend.disconnectFromHost();
        if (!waitWhileEventsRun(wscEtosSend, kCloseWaitMs, [this] {
                return wscEtosSend.state() == QAbstractSocket::UnconnectedState;
            }))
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
        QCoreApplication::processEvents();
    }
    guarded(reporter, labels::DoEtos, [&] { catalogue.close(); });
}

} // namespace tolvane
