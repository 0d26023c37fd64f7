#include "cloud/HttpClient.h"

#include "cloud/CloudApi.h"
#include "cloud/Windows1252.h"

#include <QElapsedTimer>
#include <QStringDecoder>

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>

namespace tolvane {

namespace {

struct CurlFree {
    void operator()(CURL *handle) const { curl_easy_cleanup(handle); }
    void operator()(curl_slist *list) const { curl_slist_free_all(list); }
};

// What one transfer needs inside libcurl's callbacks. Exceptions never cross
// libcurl: a failure is kept here and the transfer is aborted.
struct Transfer {
    CURL *handle = nullptr;
    const HttpRequest *request = nullptr;
    QByteArray reply;
    QByteArray caFile; // extra authorities, loaded into every TLS context

    // Progress, for the send and receive time-outs.
    QElapsedTimer clock;
    bool connected = false;
    curl_off_t sent = 0;
    curl_off_t received = 0;
    qint64 lastSendMs = 0;
    qint64 lastReceiveMs = 0;

    // Why the transfer was aborted by one of the callbacks.
    int abortCode = 0;
    QString abortReason;
    bool sourceFailed = false; // the body could not be read: not a transport failure

    void abort(int code, const QString &reason) {
        if (abortReason.isEmpty()) {
            abortCode = code;
            abortReason = reason;
        }
    }
};

size_t onWrite(char *data, size_t size, size_t count, void *user) {
    auto *transfer = static_cast<Transfer *>(user);
    transfer->reply.append(data, static_cast<qsizetype>(size * count));
    return size * count;
}

size_t onRead(char *data, size_t size, size_t count, void *user) {
    auto *transfer = static_cast<Transfer *>(user);
    try {
        return static_cast<size_t>(
            transfer->request->source->read(data, static_cast<qint64>(size * count)));
    } catch (const Error &error) {
        transfer->abort(CURLE_READ_ERROR, error.description());
    } catch (const std::exception &error) {
        transfer->abort(CURLE_READ_ERROR, QString::fromLocal8Bit(error.what()));
    }
    transfer->sourceFailed = true;
    return CURL_READFUNC_ABORT;
}

int onSeek(void *user, curl_off_t offset, int origin) {
    auto *transfer = static_cast<Transfer *>(user);
    if (offset != 0 || origin != SEEK_SET)
        return CURL_SEEKFUNC_CANTSEEK;
    try {
        transfer->request->source->rewind();
        return CURL_SEEKFUNC_OK;
    } catch (const Error &error) {
        transfer->abort(CURLE_READ_ERROR, error.description());
    } catch (const std::exception &error) {
        transfer->abort(CURLE_READ_ERROR, QString::fromLocal8Bit(error.what()));
    }
    transfer->sourceFailed = true;
    return CURL_SEEKFUNC_FAIL;
}

// The send and receive time-outs count from the last byte that moved, once the
// connection is up (until then the connect time-out applies).
int onProgress(void *user, curl_off_t, curl_off_t received, curl_off_t, curl_off_t sent) {
    auto *transfer = static_cast<Transfer *>(user);
    const qint64 now = transfer->clock.elapsed();
    if (!transfer->connected) {
        curl_off_t pretransfer = 0;
        curl_easy_getinfo(transfer->handle, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
        if (pretransfer <= 0)
            return 0;
        transfer->connected = true;
        transfer->lastSendMs = transfer->lastReceiveMs = now;
    }
    if (sent != transfer->sent) {
        transfer->sent = sent;
        transfer->lastSendMs = transfer->lastReceiveMs = now;
    }
    if (received != transfer->received) {
        transfer->received = received;
        transfer->lastReceiveMs = now;
    }
    const HttpRequest &request = *transfer->request;
    const qint64 bodySize = request.source            ? request.source->size()
                            : request.method == "GET" ? 0
                                                      : request.body.size();
    const HttpTimeouts &limits = request.timeouts;
    if (sent < bodySize) {
        if (limits.sendMs > 0 && now - transfer->lastSendMs > limits.sendMs) {
            transfer->abort(CURLE_OPERATION_TIMEDOUT,
                            QStringLiteral("Time-out: de server neemt geen gegevens meer aan"));
            return 1;
        }
    } else if (limits.receiveMs > 0 && now - transfer->lastReceiveMs > limits.receiveMs) {
        transfer->abort(CURLE_OPERATION_TIMEDOUT,
                        QStringLiteral("Time-out: de server geeft geen antwoord"));
        return 1;
    }
    return 0;
}

CURLcode onSslContext(CURL *, void *context, void *user) {
    auto *transfer = static_cast<Transfer *>(user);
    X509_STORE *store = SSL_CTX_get_cert_store(static_cast<SSL_CTX *>(context));
    if (X509_STORE_load_file(store, transfer->caFile.constData()) != 1) {
        transfer->abort(CURLE_SSL_CACERT_BADFILE,
                        QStringLiteral("Kan de certificaatautoriteiten in %1 niet laden")
                            .arg(QString::fromLocal8Bit(transfer->caFile)));
        return CURLE_SSL_CACERT_BADFILE;
    }
    return CURLE_OK;
}

// A description for the user that never holds the address: the query carries
// the account password.
QString describe(CURLcode code, const char *detail, const HttpRequest &request) {
    QString text = QString::fromLocal8Bit(detail).trimmed();
    if (text.isEmpty())
        text = QString::fromLatin1(curl_easy_strerror(code));
    if (!request.url.isEmpty())
        text.replace(request.url, QStringLiteral("<adres>"));
    const qsizetype question = request.url.indexOf(QLatin1Char('?'));
    if (question >= 0 && question + 1 < request.url.size())
        text.replace(request.url.mid(question + 1), QStringLiteral("<gegevens>"));
    switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
        return QStringLiteral("Time-out bij het verbinden met de server: ") + text;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
        return QStringLiteral("Geen verbinding met de server: ") + text;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
        return QStringLiteral("Certificaat niet vertrouwd: ") + text;
    default:
        return QStringLiteral("HTTP-verzoek mislukt: ") + text;
    }
}

void ensureGlobalInit() {
    static const CURLcode init = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (init != CURLE_OK)
        throw HttpError(init, QStringLiteral("HTTP-client niet beschikbaar"));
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

HttpClient::HttpClient(const CloudConfig &config)
    : m_caFile(config.caFile), m_systemCaFile(config.systemCaFile) {}

HttpReply HttpClient::perform(const HttpRequest &request) const {
    ensureGlobalInit();
    std::unique_ptr<CURL, CurlFree> handle(curl_easy_init());
    if (!handle)
        throw HttpError(CURLE_FAILED_INIT, QStringLiteral("HTTP-client niet beschikbaar"));
    CURL *curl = handle.get();

    Transfer transfer;
    transfer.handle = curl;
    transfer.request = &request;

    char detail[CURL_ERROR_SIZE] = {};
    const QByteArray url = request.url.toUtf8();
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, detail);
    curl_easy_setopt(curl, CURLOPT_URL, url.constData());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https,http");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(curl, CURLOPT_USERAGENT, "Tolvane");

    // Certificates are always verified: the system's authorities, plus the
    // extra authority file added to (not replacing) them.
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    const QByteArray systemCaFile = m_systemCaFile.toLocal8Bit();
    if (!systemCaFile.isEmpty()) {
        curl_easy_setopt(curl, CURLOPT_CAINFO, systemCaFile.constData());
        curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
    }
    if (!m_caFile.isEmpty()) {
        transfer.caFile = m_caFile.toLocal8Bit();
        curl_easy_setopt(curl, CURLOPT_CA_CACHE_TIMEOUT, 0L);
        curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, onSslContext);
        curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, &transfer);
    }
    const QByteArray clientCertificate = request.clientCertificate.toLocal8Bit();
    if (!clientCertificate.isEmpty()) {
        curl_easy_setopt(curl, CURLOPT_SSLCERT, clientCertificate.constData());
        curl_easy_setopt(curl, CURLOPT_SSLCERTTYPE, "PEM");
    }

    // The request line, headers and body.
    std::unique_ptr<curl_slist, CurlFree> headers;
    auto addHeader = [&headers](const QByteArray &line) {
        curl_slist *list = curl_slist_append(headers.get(), line.constData());
        if (!list)
            throw HttpError(CURLE_OUT_OF_MEMORY, QStringLiteral("Onvoldoende geheugen"));
        (void)headers.release();
        headers.reset(list);
    };
    for (const QByteArray &line : request.headers)
        addHeader(line);
    addHeader("Expect:"); // the body follows the headers at once
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());

    if (request.method == "GET") {
        curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    } else {
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
        if (request.method != "POST")
            curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.constData());
        if (request.source) {
            request.source->rewind();
            curl_easy_setopt(curl, CURLOPT_READFUNCTION, onRead);
            curl_easy_setopt(curl, CURLOPT_READDATA, &transfer);
            curl_easy_setopt(curl, CURLOPT_SEEKFUNCTION, onSeek);
            curl_easy_setopt(curl, CURLOPT_SEEKDATA, &transfer);
            curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                             static_cast<curl_off_t>(request.source->size()));
        } else {
            curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.constData());
            curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                             static_cast<curl_off_t>(request.body.size()));
        }
    }
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onWrite);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);

    // Time-outs.
    if (request.timeouts.connectMs > 0)
        curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, request.timeouts.connectMs);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);

    transfer.clock.start();
    const CURLcode code = curl_easy_perform(curl);
    if (transfer.sourceFailed)
        throw Error(transfer.abortReason);
    if (!transfer.abortReason.isEmpty())
        throw HttpError(transfer.abortCode, transfer.abortReason);
    if (code != CURLE_OK)
        throw HttpError(code, describe(code, detail, request));

    HttpReply reply;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
    const char *contentType = nullptr;
    if (curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &contentType) == CURLE_OK && contentType)
        reply.contentType = contentType;
    reply.body = std::move(transfer.reply);
    return reply;
}

} // namespace tolvane
