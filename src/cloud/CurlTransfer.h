#pragma once

// The libcurl side of one HTTP exchange, internal to the cloud library: the state
// a transfer carries through libcurl's callbacks, the callbacks themselves (reply
// sink, streamed body, rewind, the send and receive time-outs, one attempt per
// request), and the wording
// of a libcurl failure for the user. HttpClient sets up a transfer and hands
// these to libcurl.

#include "cloud/HttpClient.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QString>

#include <atomic>
#include <exception>

#include <curl/curl.h>

namespace tolvane::curl {

// What one transfer needs inside libcurl's callbacks. Exceptions never cross
// libcurl: a failure is kept here and the transfer is aborted.
struct Transfer {
    CURL *handle = nullptr;
    const HttpRequest *request = nullptr;
    QByteArray reply;
    bool cutOff = false;                        // the reply reached the request's bound
    const std::atomic<bool> *abandon = nullptr; // set: the transfer ends at once
    bool resumed = false;                       // the connection resumed a TLS session
    int attempts = 0;                           // times the request was about to go out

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
    bool sourceFailed = false;      // the body could not be read: not a transport failure
    std::exception_ptr sourceError; // the body source's own tolvane::Error, passed on as thrown

    void abort(int code, const QString &reason) {
        if (abortReason.isEmpty()) {
            abortCode = code;
            abortReason = reason;
        }
    }
};

// Why a request ends when its client is told to abandon its work.
inline const QString kAbandoned = QStringLiteral("Afgebroken: het programma stopt");

// The callbacks; user is always the Transfer.
size_t onWrite(char *data, size_t size, size_t count, void *user);
size_t onRead(char *data, size_t size, size_t count, void *user);
int onSeek(void *user, curl_off_t offset, int origin);
int onProgress(void *user, curl_off_t, curl_off_t received, curl_off_t, curl_off_t sent);
int onRequestReady(void *user, char *, char *, int, int);

// A description for the user that never holds the address: the query carries
// the account password.
QString describe(CURLcode code, const char *detail, const HttpRequest &request);

} // namespace tolvane::curl
