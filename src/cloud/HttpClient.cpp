#include "cloud/HttpClient.h"

#include "cloud/CloudApi.h"
#include "cloud/CurlTransfer.h"
#include "cloud/TrustBundle.h"
#include "core/Logging.h"
#include "core/Windows1252.h"

#include <QElapsedTimer>
#include <QStringDecoder>
#include <QUrl>
#include <QUrlQuery>

#include <memory>

namespace tolvane {

namespace {

using curl::describe;
using curl::onProgress;
using curl::onRead;
using curl::onRequestReady;
using curl::onSeek;
using curl::onWrite;
using curl::Transfer;

struct CurlFree {
    void operator()(CURL *handle) const { curl_easy_cleanup(handle); }
    void operator()(curl_slist *list) const { curl_slist_free_all(list); }
};

void ensureGlobalInit() {
    static const CURLcode init = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (init != CURLE_OK)
        throw HttpError(init, QStringLiteral("HTTP-client niet beschikbaar"));
}

using CurlHandle = std::unique_ptr<CURL, CurlFree>;
using CurlHeaders = std::unique_ptr<curl_slist, CurlFree>;

CurlHandle newHandle() {
    ensureGlobalInit();
    CurlHandle handle(curl_easy_init());
    if (!handle)
        throw HttpError(CURLE_FAILED_INIT, QStringLiteral("HTTP-client niet beschikbaar"));
    return handle;
}

// The calling thread's handle, with what libcurl keeps in it from one request to
// the next: open connections, TLS sessions, the loaded authorities, resolved
// names. It goes with its thread.
struct ThreadHandle {
    CurlHandle handle;
    bool busy = false;
};
thread_local ThreadHandle threadHandle;

// The thread's handle for one request, with every option back at libcurl's
// default when the request is done (no option is left pointing at the
// request's memory). Should a request ever start while the thread's handle is
// busy, it gets a handle of its own.
class HandleLease {
public:
    HandleLease() {
        ThreadHandle &kept = threadHandle;
        if (kept.busy) {
            m_own = newHandle();
            m_handle = m_own.get();
            return;
        }
        if (!kept.handle)
            kept.handle = newHandle();
        kept.busy = true;
        m_kept = &kept;
        m_handle = kept.handle.get();
    }
    ~HandleLease() {
        curl_easy_reset(m_handle);
        if (m_kept)
            m_kept->busy = false;
    }
    HandleLease(const HandleLease &) = delete;
    HandleLease &operator=(const HandleLease &) = delete;

    CURL *get() const { return m_handle; }

private:
    CURL *m_handle = nullptr;
    ThreadHandle *m_kept = nullptr;
    CurlHandle m_own;
};

// How long a connection may have been idle and still carry a request. Servers
// close idle connections after a few seconds (commonly five or more); a request
// sent just as the server closes one would be lost with it, so a connection idle
// this long is not used again.
constexpr long kConnectionIdleSeconds = 3;

// HTTP/1.1 to exactly this address: no redirects, no other protocols, no
// signals, a kept connection only while it is fresh, and the request sent once.
// libcurl writes the detail of a failure into detail.
void setTransport(CURL *curl, Transfer &transfer, const QString &url, char *detail) {
    const QByteArray address = url.toUtf8();
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, detail);
    curl_easy_setopt(curl, CURLOPT_URL, address.constData());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https,http");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(curl, CURLOPT_USERAGENT, "Tolvane");
    curl_easy_setopt(curl, CURLOPT_MAXAGE_CONN, kConnectionIdleSeconds);
    curl_easy_setopt(curl, CURLOPT_PREREQFUNCTION, onRequestReady);
    curl_easy_setopt(curl, CURLOPT_PREREQDATA, &transfer);
}

// Certificates are always verified: the system's authorities, plus the extra
// authority file added to (not replacing) them.
void setServerTrust(CURL *curl, const QString &systemCaFile, const QString &caFile) {
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    // Windows' TLS also asks whether a certificate was revoked, and by default
    // refuses the server when the answer cannot be had (a certificate that names no
    // revocation list, a list that cannot be fetched). A certificate known to be
    // revoked is still refused; the chain, the dates and the name are checked as
    // always. Other TLS libraries ignore the option.
    curl_easy_setopt(curl, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_REVOKE_BEST_EFFORT));
    const curl::Authorities trusted = curl::authorities(curl, systemCaFile, caFile);
    if (!trusted.bundle.isEmpty())
        curl_easy_setopt(curl, CURLOPT_CAINFO, trusted.bundle.constData());
    if (!trusted.defaultFolder)
        curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
}

void setClientCertificate(CURL *curl, const QString &pemFile) {
    const QByteArray path = curl::fileName(pemFile);
    if (path.isEmpty())
        return;
    curl_easy_setopt(curl, CURLOPT_SSLCERT, path.constData());
    curl_easy_setopt(curl, CURLOPT_SSLCERTTYPE, "PEM");
}

void appendHeader(CurlHeaders &headers, const QByteArray &line) {
    curl_slist *list = curl_slist_append(headers.get(), line.constData());
    if (!list)
        throw HttpError(CURLE_OUT_OF_MEMORY, QStringLiteral("Onvoldoende geheugen"));
    (void)headers.release();
    headers.reset(list);
}

// The request's own headers and an empty "Expect:", so that the body follows
// the headers at once. The list must outlive the transfer.
CurlHeaders setHeaders(CURL *curl, const QList<QByteArray> &lines) {
    CurlHeaders headers;
    for (const QByteArray &line : lines)
        appendHeader(headers, line);
    appendHeader(headers, "Expect:");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
    return headers;
}

// A body read from the source while it is sent, from its first byte.
void setStreamedBody(CURL *curl, Transfer &transfer) {
    BodySource &source = *transfer.request->source;
    source.rewind();
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, onRead);
    curl_easy_setopt(curl, CURLOPT_READDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_SEEKFUNCTION, onSeek);
    curl_easy_setopt(curl, CURLOPT_SEEKDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(source.size()));
}

// A body held in memory; libcurl does not copy it, the request keeps it.
void setFixedBody(CURL *curl, const QByteArray &body) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.constData());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
}

// The method, and for anything but GET the body.
void setBody(CURL *curl, Transfer &transfer) {
    const HttpRequest &request = *transfer.request;
    if (request.method == "GET") {
        curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
        return;
    }
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    if (request.method != "POST")
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.constData());
    if (request.source)
        setStreamedBody(curl, transfer);
    else
        setFixedBody(curl, request.body);
}

void setReplySink(CURL *curl, Transfer &transfer) {
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onWrite);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
}

// libcurl applies the connect time-out; the progress callback the other two.
void setTimeouts(CURL *curl, Transfer &transfer) {
    const long connectMs = transfer.request->timeouts.connectMs;
    if (connectMs > 0)
        curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, connectMs);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
}

// Runs the transfer to its end. A body that could not be read is the body
// source's own Error as it was thrown; a callback's abort or libcurl's own
// failure is an HttpError.
void run(CURL *curl, Transfer &transfer, const char *detail) {
    transfer.clock.start();
    const CURLcode code = curl_easy_perform(curl);
    if (transfer.sourceFailed) {
        if (transfer.sourceError)
            std::rethrow_exception(transfer.sourceError);
        throw Error(transfer.abortReason);
    }
    if (!transfer.abortReason.isEmpty())
        throw HttpError(transfer.abortCode, transfer.abortReason);
    if (transfer.cutOff)
        return; // the reply reached its bound: a reply all the same
    if (code != CURLE_OK)
        throw HttpError(code, describe(code, detail, *transfer.request));
}

HttpReply takeReply(CURL *curl, Transfer &transfer) {
    HttpReply reply;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
    const char *contentType = nullptr;
    if (curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &contentType) == CURLE_OK && contentType)
        reply.contentType = contentType;
    reply.body = std::move(transfer.reply);
    reply.cutOff = transfer.cutOff;
    long connections = 0;
    curl_easy_getinfo(curl, CURLINFO_NUM_CONNECTS, &connections);
    reply.link = connections == 0   ? HttpLink::Reused
                 : transfer.resumed ? HttpLink::Resumed
                                    : HttpLink::New;
    return reply;
}

// What the debug lines say about a request: nothing of the query but the action.
QString requestLine(const HttpRequest &request) {
    return QString::fromLatin1(request.method) + QLatin1Char(' ') + loggableUrl(request.url);
}

QString replySummary(const HttpReply &reply, qint64 elapsedMs) {
    static const QString links[] = {QStringLiteral("new connection"),
                                    QStringLiteral("new connection, TLS session resumed"),
                                    QStringLiteral("connection reused")};
    return QStringLiteral("HTTP %1, %2 bytes%3 in %4 ms, %5")
        .arg(reply.status)
        .arg(reply.body.size())
        .arg(reply.cutOff ? QStringLiteral(" (cut off)") : QString())
        .arg(elapsedMs)
        .arg(links[static_cast<int>(reply.link)]);
}

QString failureSummary(const Error &error, qint64 elapsedMs) {
    return QStringLiteral("failed after %1 ms: %2")
        .arg(QString::number(elapsedMs), error.description());
}

} // namespace

QString HttpReply::text() const {
    QByteArray charset;
    const QByteArray type = contentType.toLower();
    const qsizetype at = type.indexOf("charset=");
    if (at >= 0) {
        charset = type.mid(at + 8);
        const qsizetype end = charset.indexOf(';');
        if (end >= 0)
            charset.truncate(end);
        charset = charset.trimmed();
        if (charset.startsWith('"') && charset.endsWith('"') && charset.size() >= 2)
            charset = charset.mid(1, charset.size() - 2);
    }
    if (charset == "utf-8" || charset == "utf8")
        return QString::fromUtf8(body);
    if (charset.isEmpty()) {
        QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
        const QString text = decoder(body);
        if (!decoder.hasError())
            return text;
    }
    return fromWindows1252(body);
}

QString loggableUrl(const QString &url) {
    const QUrl parsed(url);
    if (!parsed.isValid())
        return QStringLiteral("(invalid address)");
    QString shown =
        parsed.toString(QUrl::RemoveUserInfo | QUrl::RemoveQuery | QUrl::RemoveFragment);
    const QString action = QStringLiteral("action");
    const QUrlQuery query(parsed);
    if (query.hasQueryItem(action))
        shown += QStringLiteral("?action=") + query.queryItemValue(action, QUrl::FullyEncoded);
    return shown;
}

HttpClient::HttpClient(const CloudConfig &config)
    : m_caFile(config.caFile), m_systemCaFile(config.systemCaFile), m_abandon(config.abandon) {}

HttpReply HttpClient::perform(const HttpRequest &request) const {
    qCDebug(lcCloud).noquote() << requestLine(request);
    QElapsedTimer clock;
    clock.start();
    try {
        HttpReply reply = exchange(request);
        // One line per request in the log file: what was asked, with what outcome,
        // in what time. Never the query: it carries the account's secrets.
        qCInfo(lcCloud).noquote() << requestLine(request) + QStringLiteral(": ") +
                                         replySummary(reply, clock.elapsed());
        return reply;
    } catch (const Error &error) {
        qCInfo(lcCloud).noquote() << requestLine(request) + QStringLiteral(": ") +
                                         failureSummary(error, clock.elapsed());
        throw;
    }
}

HttpReply HttpClient::exchange(const HttpRequest &request) const {
    if (m_abandon && m_abandon->load())
        throw HttpError(CURLE_ABORTED_BY_CALLBACK, curl::kAbandoned);
    const HandleLease handle;
    CURL *curl = handle.get();
    Transfer transfer;
    transfer.handle = curl;
    transfer.request = &request;
    transfer.abandon = m_abandon.get();
    char detail[CURL_ERROR_SIZE] = {};

    setTransport(curl, transfer, request.url, detail);
    setServerTrust(curl, m_systemCaFile, m_caFile);
    setClientCertificate(curl, request.clientCertificate);
    const CurlHeaders headers = setHeaders(curl, request.headers);
    setBody(curl, transfer);
    setReplySink(curl, transfer);
    setTimeouts(curl, transfer);
    run(curl, transfer, detail);
    return takeReply(curl, transfer);
}

} // namespace tolvane
