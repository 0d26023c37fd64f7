#include "cloud/CurlTransfer.h"

#include "core/Error.h"

#include <openssl/ssl.h>

namespace tolvane::curl {

namespace {

// Whether the TLS session of a new connection was resumed, seen while the
// connection is up.
void noteTlsSession(Transfer &transfer) {
    const curl_tlssessioninfo *session = nullptr;
    if (curl_easy_getinfo(transfer.handle, CURLINFO_TLS_SSL_PTR, &session) != CURLE_OK ||
        !session || session->backend != CURLSSLBACKEND_OPENSSL || !session->internals)
        return;
    transfer.resumed = SSL_session_reused(static_cast<SSL *>(session->internals)) == 1;
}

} // namespace

// Past the request's bound the reply is not read on: returning less than was
// given ends the transfer, and the rest never reaches memory.
size_t onWrite(char *data, size_t size, size_t count, void *user) {
    auto *transfer = static_cast<Transfer *>(user);
    const auto length = static_cast<qsizetype>(size * count);
    const qint64 bound = transfer->request->maxReplyBytes;
    if (bound > 0 && transfer->reply.size() + length > bound) {
        transfer->reply.append(data, static_cast<qsizetype>(bound - transfer->reply.size()));
        transfer->cutOff = true;
        return 0;
    }
    transfer->reply.append(data, length);
    return size * count;
}

size_t onRead(char *data, size_t size, size_t count, void *user) {
    auto *transfer = static_cast<Transfer *>(user);
    try {
        return static_cast<size_t>(
            transfer->request->source->read(data, static_cast<qint64>(size * count)));
    } catch (const Error &error) {
        transfer->abort(CURLE_READ_ERROR, error.description());
        transfer->sourceError = std::current_exception();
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
        transfer->sourceError = std::current_exception();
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
        noteTlsSession(*transfer);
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

// A request goes out once. When a connection kept from an earlier request breaks
// before any reply arrives, libcurl would send the request again on a new
// connection; but the service may already have acted on it (an upload stored, a
// payment outcome booked), so the request fails instead, as it does on a new
// connection, and the caller decides as it always has.
int onRequestReady(void *user, char *, char *, int, int) {
    auto *transfer = static_cast<Transfer *>(user);
    if (++transfer->attempts == 1)
        return CURL_PREREQFUNC_OK;
    transfer->abort(CURLE_GOT_NOTHING,
                    describe(CURLE_GOT_NOTHING, "de verbinding werd verbroken zonder antwoord",
                             *transfer->request));
    return CURL_PREREQFUNC_ABORT;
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
