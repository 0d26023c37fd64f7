#pragma once

#include "cloud/CloudApi.h"
#include "core/Error.h"

#include <QList>
#include <QString>

namespace tolvane {

// Collects form fields and files and posts them to one address as a single
// multipart/form-data request, returning the reply. The boundary is "AaB03x"
// unless a part holds it, then a random one; a file from disk found to hold it
// while it is sent breaks the request off before its body is complete, and the
// request goes again with a random boundary. File contents are streamed from
// disk while the request is sent. Parts are never removed: every Send posts all
// parts added so far, and the address of an earlier Send is kept for a later Send
// without one.
//
// It never tells the user anything: what failed comes back as the exception, and
// the caller decides what the user is shown.
class CHTTP {
public:
    // Only "OK" counts as acceptance, so no more of a reply is read than this.
    static constexpr qint64 kMaxReplyBytes = 64 * 1024;

    explicit CHTTP(CloudConfig config);

    // A client certificate to present: a PEM file holding the certificate and
    // its private key. Empty (the default): none.
    void setClientCertificate(QString pemFile) { m_certificate = std::move(pemFile); }

    // Quotes and line breaks in the name and the value go out percent-encoded
    // (%22, %0D, %0A), and so does the first hyphen of a value that starts with
    // "--AaB03x" (%2D), so that no text can change the shape of the body.
    void AddString(QString strName, QString strValue);
    // The file is opened and read only when the body is sent; it must then be a
    // plain file (no link, folder, FIFO or device, not hidden) that can be read.
    // The destination name defaults to the field name, the content type to
    // "text/plain".
    void AddFile(QString strName, QString strFilename, QString strDestinationName = {},
                 QString strContentType = {});
    // A file held in memory, sent as "application/octet-stream" and in
    // Windows-1252. The destination name defaults to the field name.
    void AddMemFile(QString strName, QString strData, QString strDestinationName = {});

    // Posts the body and returns the reply with leading and trailing spaces
    // (U+0020 only) removed, whatever the HTTP status. A reply longer than
    // kMaxReplyBytes is not read on: its start comes back followed by "…", so
    // it can never read as "OK". A file that cannot be opened or read, or that
    // changes while it is sent, fails the send with a plain tolvane::Error naming
    // it; so does a file found to hold the random boundary of the second send. A
    // transport failure throws HttpError, with the transport's error number and a
    // description that never holds the address.
    QString Send(QString strURL = {});

private:
    enum class PartKind { TextField, DiskFile, MemoryFile };
    struct FormPart {
        PartKind kind;
        QString name;
        QString fileName;    // files: the name the service is told
        QString value;       // the text, the path of a disk file, or a memory file's content
        QString contentType; // disk files
    };

    CloudConfig m_config;
    QString m_certificate;
    QString m_targetUrl;
    QList<FormPart> m_parts;
};

} // namespace tolvane
