#include "cloud/CurlTransfer.h"

#include "core/Error.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace tolvane::curl {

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
    if (transfer->abandon && transfer->abandon->load()) {
        transfer->abort(CURLE_ABORTED_BY_CALLBACK, kAbandoned);
        return 1;
    }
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

} // namespace tolvane::curl
