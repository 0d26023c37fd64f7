#pragma once

#include "core/Error.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <atomic>
#include <memory>

namespace tolvane {

struct CloudConfig;

// A failed HTTP request: the transport's error number (a libcurl code) and a
// description that never contains the address.
class HttpError : public Error {
public:
    HttpError(int code, QString description) : Error(std::move(description)), m_code(code) {}
    int code() const { return m_code; }

private:
    int m_code;
};

// A request body read piece by piece while it is sent; its length is known
// before sending starts.
class BodySource {
public:
    virtual ~BodySource() = default;
    virtual qint64 size() const = 0;
    // Copies up to max bytes into data and returns how many; 0 only after size()
    // bytes. Throws tolvane::Error (or a class of its own derived from it) when
    // the content cannot be read or sent as announced; the transfer is then
    // broken off before the body is complete, and the error comes back from
    // HttpClient::perform as thrown.
    virtual qint64 read(char *data, qint64 max) = 0;
    // Starts again from the first byte.
    virtual void rewind() = 0;
};

// How long each phase of a request may take, in milliseconds; 0 means no limit.
struct HttpTimeouts {
    long connectMs = 0; // name lookup, connection and TLS handshake together
    long sendMs = 0;    // no byte of the body sent for this long
    long receiveMs = 0; // no byte of the reply received for this long
};

struct HttpRequest {
    QByteArray method = "GET";
    QString url;
    QList<QByteArray> headers; // "Name: value"
    QByteArray body;           // sent when source is null and method is not GET
    BodySource *source = nullptr;
    QString clientCertificate; // PEM file with the client certificate and its key
    HttpTimeouts timeouts;
    // The most bytes of the reply body to take; 0: all of it. A longer reply is
    // not read on: the transfer ends once the bound is reached, and the reply
    // comes back cut off, with its first maxReplyBytes bytes.
    qint64 maxReplyBytes = 0;
};

// How a request reached the server.
enum class HttpLink {
    New,     // a new connection, with a full TLS handshake when there is TLS
    Resumed, // a new connection that resumed the TLS session of an earlier one
    Reused,  // a connection an earlier request left open
};

struct HttpReply {
    long status = 0;
    QByteArray body;
    QByteArray contentType;
    bool cutOff = false; // longer than the request's maxReplyBytes: body is its start
    HttpLink link = HttpLink::New;

    // The body as text: UTF-8 when the content type names it or when the body is
    // valid UTF-8 without a named character set, Windows-1252 otherwise.
    QString text() const;
};

// An address as a log line may show it: scheme, host, port and path, and of the
// query only "action=<value>" when there is one. User information, every other
// query value and the fragment are left out: the query carries the account key
// and password. An address that does not parse shows as "(invalid address)".
QString loggableUrl(const QString &url);

// The one HTTP client of the program: libcurl, synchronous on the calling
// thread. Server certificates are always verified, against the system's
// authorities plus the configured extra authority file. The HTTP status is
// reported, never judged: any status with a body is a reply.
//
// Each thread makes its requests through one libcurl handle of its own, kept
// while the thread lives, so that a connection the server keeps open, its TLS
// session and the loaded authorities carry over to the next request of that
// thread, as they do for one curl command with several addresses. Every request
// sets all of its options afresh, so it goes out exactly as on a new handle; a
// connection is only used again for a request with the same address, trust and
// client certificate.
class HttpClient {
public:
    explicit HttpClient(const CloudConfig &config);

    // Throws HttpError when no complete reply arrives (a reply cut off at
    // maxReplyBytes is a reply), and the body source's tolvane::Error when the
    // body source fails. Writes a debug line to the cloud category when the request starts
    // and one when it ends or fails.
    HttpReply perform(const HttpRequest &request) const;

private:
    HttpReply exchange(const HttpRequest &request) const;

    QString m_caFile;
    QString m_systemCaFile;
    std::shared_ptr<std::atomic<bool>> m_abandon;
};

} // namespace tolvane
