/*
 * Runs the cloud simulator as a child process for tests and talks to it. start makes a new
 * temporary folder and launch starts the program with paths inside it, then polls the two port
 * files the program writes until both hold a port. control sends one HTTP request to the control
 * port; requests, waitForRequests, setReply and the rest are built on it. stop ends the process
 * and zeroes both ports but keeps the folder and m_lastPort, which restart reuses. Every control
 * call needs a running simulator and returns an empty answer otherwise.
 */
#include "cloudsim/CloudSim.h"

#include <httplib.h>

#include <QDeadlineTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QThread>
#include <QUrlQuery>

#include <csignal>
#include <sys/prctl.h>

namespace tolvane {

namespace {

// Values that are not strings give an empty array.
QByteArray bytes(const QJsonValue &value) {
    return value.toString().toLatin1();
}

// Returns 0 while the file is missing, empty or not a number, which launch reads as not written
// yet.
quint16 readPort(const QString &path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    return static_cast<quint16>(file.readAll().trimmed().toUInt());
}

} // namespace

// Returns the first match in recorded order.
QByteArray CloudSim::Request::header(const QByteArray &name) const {
    for (const auto &[key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    }
    return {};
}

bool CloudSim::Request::hasHeader(const QByteArray &name) const {
    for (const auto &[key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

CloudSim::CloudSim() : CloudSim(Options{}) {}

CloudSim::CloudSim(const Options &options) : m_options(options) {}

CloudSim::~CloudSim() {
    stop();
}

QString CloudSim::programPath() {
    return QStringLiteral(TOLVANE_CLOUDSIM_PROGRAM);
}

bool CloudSim::start() {
    // Any running simulator is stopped, and the old temporary folder is removed when the new one
    // replaces it.
    stop();
    m_error.clear();
    m_dir = std::make_unique<QTemporaryDir>();
    if (!m_dir->isValid()) {
        m_error = QStringLiteral("cannot create a temporary folder");
        return false;
    }
    return launch(0);
}

bool CloudSim::restart() {
    if (!m_dir)
        return start();
    // Saved before stop(), which zeroes m_port.
    const quint16 port = m_lastPort;
    stop();
    m_error.clear();
    // Without this launch could read the last run's ports from the old files and report success
    // before the new process listens.
    QFile::remove(m_dir->filePath(QStringLiteral("port")));
    QFile::remove(m_dir->filePath(QStringLiteral("control-port")));
    return launch(port);
}

bool CloudSim::launch(quint16 port) {
    QStringList args{QStringLiteral("--cert-dir"),
                     certDir(),
                     QStringLiteral("--record"),
                     recordFile(),
                     QStringLiteral("--port"),
                     QString::number(port),
                     QStringLiteral("--port-file"),
                     m_dir->filePath(QStringLiteral("port")),
                     QStringLiteral("--control-port-file"),
                     m_dir->filePath(QStringLiteral("control-port")),
                     QStringLiteral("--body-limit"),
                     QString::number(m_options.bodyLimit)};
    if (m_options.requireClientCert)
        args << QStringLiteral("--client-ca") << caFile();
    if (!m_options.hashBodies)
        args << QStringLiteral("--no-hash");
    args << QStringLiteral("--keep-alive") << QString::number(m_options.keepAlive);

    m_process = std::make_unique<QProcess>();
    m_process->setProgram(programPath());
    m_process->setArguments(args);
    m_process->setProcessChannelMode(QProcess::ForwardedChannels);
    // The simulator ends with the test, even when the test crashes.
    m_process->setChildProcessModifier([] { prctl(PR_SET_PDEATHSIG, SIGKILL); });
    m_process->start();
    if (!m_process->waitForStarted(10000)) {
        m_error =
            QStringLiteral("cannot start %1: %2").arg(programPath(), m_process->errorString());
        m_process.reset();
        return false;
    }
    // Each pass reads both files, then waits 20 ms for the process to end; the wait doubles as the
    // pause between polls and catches a program that exits at once.
    const QDeadlineTimer deadline(30000);
    while (!deadline.hasExpired()) {
        m_port = readPort(m_dir->filePath(QStringLiteral("port")));
        m_controlPort = readPort(m_dir->filePath(QStringLiteral("control-port")));
        if (m_port != 0 && m_controlPort != 0) {
            m_lastPort = m_port;
            return true;
        }
        if (m_process->waitForFinished(20)) {
            m_error = QStringLiteral("the simulator stopped at once (exit code %1)")
                          .arg(m_process->exitCode());
            m_process.reset();
            return false;
        }
    }
    m_error = QStringLiteral("the simulator did not start listening");
    // Ends a process that started but never wrote its ports.
    stop();
    return false;
}

void CloudSim::stop() {
    if (m_process) {
        if (m_process->state() != QProcess::NotRunning) {
            // Asks politely first and kills only if it is still running after 5 s.
            m_process->terminate();
            if (!m_process->waitForFinished(5000)) {
                m_process->kill();
                m_process->waitForFinished(5000);
            }
        }
        m_process.reset();
    }
    // Zeroed ports make control() refuse, while m_dir and m_lastPort stay for restart().
    m_port = 0;
    m_controlPort = 0;
}

bool CloudSim::isRunning() const {
    return m_process && m_process->state() == QProcess::Running;
}

// Gives port 0 when the simulator is not running.
QString CloudSim::baseUrl() const {
    return QStringLiteral("https://127.0.0.1:%1").arg(m_port);
}

QString CloudSim::certDir() const {
    return m_dir ? m_dir->filePath(QStringLiteral("certs")) : QString();
}

QString CloudSim::caFile() const {
    return m_dir ? m_dir->filePath(QStringLiteral("certs/ca.pem")) : QString();
}

QString CloudSim::clientCertFile() const {
    return m_dir ? m_dir->filePath(QStringLiteral("certs/client.pem")) : QString();
}

QString CloudSim::recordFile() const {
    return m_dir ? m_dir->filePath(QStringLiteral("requests.jsonl")) : QString();
}

// A new client per call with a 10 s read timeout; "GET" sends a GET and any other method a POST.
// Not running, no answer or a status other than 200 all give an empty result with a warning, the
// same as an empty body.
QByteArray CloudSim::control(const QByteArray &method, const QByteArray &target,
                             const QByteArray &body) const {
    if (m_controlPort == 0) {
        qWarning("CloudSim: not running");
        return {};
    }
    httplib::Client client("127.0.0.1", m_controlPort);
    client.set_read_timeout(10, 0);
    const std::string path = target.toStdString();
    httplib::Result result =
        method == "GET" ? client.Get(path)
                        : client.Post(path, body.constData(), static_cast<size_t>(body.size()),
                                      "application/octet-stream");
    if (!result || result->status != 200) {
        qWarning("CloudSim: control request %s %s failed", method.constData(), target.constData());
        return {};
    }
    return QByteArray::fromStdString(result->body);
}

QList<CloudSim::Request> CloudSim::requests() const {
    QList<Request> list;
    // One JSON object per line; the empty piece after the trailing newline is skipped.
    const QList<QByteArray> lines = control("GET", "/requests").split('\n');
    for (const QByteArray &line : lines) {
        if (line.isEmpty())
            continue;
        // A line that is not a JSON object gives a request with default fields.
        const QJsonObject object = QJsonDocument::fromJson(line).object();
        Request request;
        request.method = bytes(object.value(QLatin1String("method")));
        request.path = bytes(object.value(QLatin1String("path")));
        request.query = bytes(object.value(QLatin1String("query")));
        request.target = bytes(object.value(QLatin1String("target")));
        request.version = bytes(object.value(QLatin1String("version")));
        const QJsonArray headers = object.value(QLatin1String("headers")).toArray();
        for (const QJsonValue &header : headers) {
            const QJsonArray pair = header.toArray();
            request.headers.append({bytes(pair.at(0)), bytes(pair.at(1))});
        }
        // JSON numbers come through double.
        request.bodySize = static_cast<qint64>(object.value(QLatin1String("bodySize")).toDouble());
        request.bodySha256 = bytes(object.value(QLatin1String("bodySha256")));
        request.bodyComplete = object.value(QLatin1String("bodyComplete")).toBool();
        // Set from whether the key is there at all, not from its value.
        request.bodyKept = object.contains(QLatin1String("body"));
        request.body = QByteArray::fromBase64(bytes(object.value(QLatin1String("body"))));
        request.clientCert = bytes(object.value(QLatin1String("clientCert")));
        request.startedUs =
            static_cast<qint64>(object.value(QLatin1String("startedUs")).toDouble());
        request.receivedUs =
            static_cast<qint64>(object.value(QLatin1String("receivedUs")).toDouble());
        list.append(request);
    }
    return list;
}

// The path must match exactly; an empty queryStart matches every query. Each call fetches the
// whole record anew.
QList<CloudSim::Request> CloudSim::requestsTo(const QByteArray &path,
                                              const QByteArray &queryStart) const {
    QList<Request> found;
    for (const Request &request : requests())
        if (request.path == path && request.query.startsWith(queryStart))
            found << request;
    return found;
}

bool CloudSim::waitForRequests(int count, int timeoutMs) const {
    const QDeadlineTimer deadline(timeoutMs);
    // The count is checked at least once, even with a timeout of 0; a failed control call reads as
    // 0 requests.
    do {
        if (control("GET", "/count").trimmed().toInt() >= count)
            return true;
        QThread::msleep(20);
    } while (!deadline.hasExpired());
    return false;
}

void CloudSim::clearRequests() {
    control("POST", "/clear");
}

// Path, status, delay and drop travel in the query and the body as the POST body, so {"nee", 500}
// for "/card.php" becomes /reply?path=/card.php&status=500&delay=0&drop=0 with body "nee". Full
// encoding keeps an '&' or '=' in the path from splitting the query.
void CloudSim::setReply(const QString &path, const Reply &reply) {
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("path"), path);
    query.addQueryItem(QStringLiteral("status"), QString::number(reply.status));
    query.addQueryItem(QStringLiteral("delay"), QString::number(reply.delayMs));
    query.addQueryItem(QStringLiteral("drop"),
                       reply.drop ? QStringLiteral("1") : QStringLiteral("0"));
    control("POST", "/reply?" + query.toString(QUrl::FullyEncoded).toLatin1(), reply.body);
}

void CloudSim::resetReplies() {
    control("POST", "/reset");
}

} // namespace tolvane
