#include "cloud/CHTTP.h"

#include "cloud/Boundary.h"
#include "cloud/HttpClient.h"
#include "core/Logging.h"
#include "core/PlainFile.h"
#include "core/Windows1252.h"

#include <QDir>
#include <QFile>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

namespace tolvane {

namespace {

const QByteArray kCrLf = "\r\n";

// A name or a text value as the body carries it. In a part header a quote or a
// line break would end the quoted name or the header line; in a value a line
// break followed by the boundary would end the part, and whatever came after it
// would be read as parts of its own. So quotes and line breaks are
// percent-encoded wherever text goes into the body.
QString inert(QString text) {
    text.replace(QLatin1Char('"'), QStringLiteral("%22"));
    text.replace(QLatin1Char('\r'), QStringLiteral("%0D"));
    text.replace(QLatin1Char('\n'), QStringLiteral("%0A"));
    return text;
}

// A value starts a line of the body: one that starts with the boundary would be
// read as the end of its part, so its first hyphen is percent-encoded too. The
// value reads the same whatever boundary frames it: this is always the default
// one (another boundary is chosen so that no value starts with it).
QString inertValue(const QString &value) {
    QString text = inert(value);
    if (text.startsWith(QLatin1String("--" + kDefaultBoundary)))
        text.replace(0, 1, QStringLiteral("%2D"));
    return text;
}

// The line that opens a part.
QByteArray delimiter(const QByteArray &boundary) {
    return "--" + boundary + kCrLf;
}

QByteArray fileHeader(const QByteArray &boundary, const QString &name, const QString &fileName,
                      const QString &contentType) {
    return delimiter(boundary) +
           toWindows1252(QStringLiteral("Content-Disposition: form-data; name=\"") + inert(name) +
                         QStringLiteral("\"; filename=\"") + inert(fileName) +
                         QStringLiteral("\"\r\nContent-Type: ") + contentType +
                         QStringLiteral("\r\nContent-Transfer-Encoding: binary\r\n\r\n"));
}

// A file's content holds the boundary of the body it is being sent in. Found
// while the content is read, before the piece that holds it goes out.
class BoundaryInFile : public Error {
public:
    explicit BoundaryInFile(const QString &path)
        : Error(QStringLiteral("%1 bevat de scheidingsregel van het verzoek")
                    .arg(QDir::toNativeSeparators(path))) {}
};

// The body, laid out once before sending: fixed text and open files, read piece
// by piece while curl sends it. Each file's content is watched for the boundary
// as it is read: a piece that holds it is never handed over, and the read fails
// with BoundaryInFile, so the body never arrives whole.
class FormBody : public BodySource {
public:
    explicit FormBody(const QByteArray &boundary) : m_watch("--" + boundary) {}

    void addText(const QByteArray &bytes) {
        if (bytes.isEmpty())
            return;
        if (!m_segments.empty() && !m_segments.back().file) {
            m_segments.back().text += bytes;
            m_segments.back().size += bytes.size();
        } else {
            m_segments.push_back({bytes, nullptr, {}, bytes.size()});
        }
        m_size += bytes.size();
    }

    // Opens the file now, so that a file that is missing, is not a plain file
    // (a link, a folder, a FIFO, a device, a hidden file) or cannot be read fails
    // the send before anything goes out: no part is ever sent empty in its place.
    void addFile(const QString &path) {
        std::unique_ptr<QFile> file = plainfile::open(path);
        const qint64 size = file->size();
        m_segments.push_back({{}, std::move(file), path, size});
        m_size += size;
    }

    qint64 size() const override { return m_size; }

    void rewind() override {
        for (Segment &segment : m_segments) {
            if (segment.file && !segment.file->seek(0))
                throw Error(changed(segment));
        }
        m_index = 0;
        m_offset = 0;
        m_watch.restart();
    }

    qint64 read(char *data, qint64 max) override {
        qint64 done = 0;
        while (done < max && m_index < m_segments.size()) {
            Segment &segment = m_segments[m_index];
            const qint64 wanted = std::min(max - done, segment.size - m_offset);
            if (wanted > 0) {
                if (segment.file) {
                    const qint64 got = segment.file->read(data + done, wanted);
                    if (got < 0)
                        throw Error(QStringLiteral("Kan %1 niet lezen: %2")
                                        .arg(QDir::toNativeSeparators(segment.path),
                                             segment.file->errorString()));
                    // The announced length goes out only if the file keeps it.
                    if (got == 0 || segment.file->size() != segment.size)
                        throw Error(changed(segment));
                    if (m_watch.feed(data + done, got))
                        throw BoundaryInFile(segment.path);
                    done += got;
                    m_offset += got;
                } else {
                    std::memcpy(data + done, segment.text.constData() + m_offset,
                                static_cast<size_t>(wanted));
                    done += wanted;
                    m_offset += wanted;
                }
            }
            if (m_offset == segment.size) {
                if (segment.file && segment.file->size() != segment.size)
                    throw Error(changed(segment));
                ++m_index;
                m_offset = 0;
                m_watch.restart();
            }
        }
        return done;
    }

private:
    struct Segment {
        QByteArray text;
        std::unique_ptr<QFile> file;
        QString path; // the file's, for messages
        qint64 size = 0;
    };

    static QString changed(const Segment &segment) {
        return QStringLiteral("%1 is gewijzigd tijdens het verzenden")
            .arg(QDir::toNativeSeparators(segment.path));
    }

    StreamWatch m_watch;
    std::vector<Segment> m_segments;
    size_t m_index = 0;
    qint64 m_offset = 0;
    qint64 m_size = 0;
};

// A text field: header and value in one piece.
void addTextField(FormBody &body, const QByteArray &boundary, const QString &name,
                  const QString &value) {
    body.addText(delimiter(boundary) +
                 toWindows1252(QStringLiteral("Content-Disposition: form-data; name=\"") +
                               inert(name) + QStringLiteral("\";\r\n\r\n") + inertValue(value)) +
                 kCrLf);
}

// A file from disk: its bytes are read only while the body is sent.
void addDiskFile(FormBody &body, const QByteArray &boundary, const QString &name,
                 const QString &fileName, const QString &contentType, const QString &path) {
    body.addText(fileHeader(boundary, name, fileName, contentType));
    body.addFile(path);
    body.addText(kCrLf);
}

// A file held in memory, always announced as application/octet-stream.
void addMemoryFile(FormBody &body, const QByteArray &boundary, const QString &name,
                   const QString &fileName, const QString &data) {
    body.addText(fileHeader(boundary, name, fileName, QStringLiteral("application/octet-stream")) +
                 toWindows1252(data) + kCrLf);
}

// What the body holds before any file is read: the text values as sent and the
// in-memory files.
struct KnownContent {
    QList<QByteArray> values;
    QList<QByteArray> files;

    // Whether the boundary can frame them. A value's line breaks are encoded, so
    // its start is the only line it can begin; a file's content may not hold the
    // boundary anywhere, as some readers find it even in the middle of a line.
    bool fits(const QByteArray &boundary) const {
        const QByteArray line = "--" + boundary;
        return std::none_of(values.begin(), values.end(),
                            [&](const QByteArray &value) { return value.startsWith(line); }) &&
               std::none_of(files.begin(), files.end(),
                            [&](const QByteArray &file) { return file.contains(line); });
    }
};

QByteArray freshBoundary(const KnownContent &known) {
    QByteArray boundary = randomBoundary();
    while (!known.fits(boundary))
        boundary = randomBoundary();
    return boundary;
}

HttpRequest uploadRequest(const QString &url, const QByteArray &boundary, BodySource &body,
                          const QString &certificate, const CloudConfig &config) {
    HttpRequest request;
    request.method = "POST";
    request.url = url;
    request.headers.append("Content-Type: multipart/form-data, boundary=" + boundary);
    request.source = &body;
    request.clientCertificate = certificate;
    // Name lookup and connection share one limit in the HTTP library.
    request.timeouts.connectMs = config.uploadResolveTimeoutMs + config.uploadConnectTimeoutMs;
    request.timeouts.sendMs = config.uploadSendTimeoutMs;
    request.timeouts.receiveMs = config.uploadReceiveTimeoutMs;
    request.maxReplyBytes = CHTTP::kMaxReplyBytes;
    return request;
}

// Leading and trailing spaces removed; other white space is kept.
QString withoutOuterSpaces(const QString &text) {
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && text[begin] == QLatin1Char(' '))
        ++begin;
    while (end > begin && text[end - 1] == QLatin1Char(' '))
        --end;
    return text.mid(begin, end - begin);
}

} // namespace

CHTTP::CHTTP(CloudConfig config) : m_config(std::move(config)) {}

void CHTTP::AddString(QString strName, QString strValue) {
    m_parts.append({PartKind::TextField, std::move(strName), {}, std::move(strValue), {}});
}

void CHTTP::AddFile(QString strName, QString strFilename, QString strDestinationName,
                    QString strContentType) {
    QString fileName = strDestinationName.isEmpty() ? strName : std::move(strDestinationName);
    QString contentType =
        strContentType.isEmpty() ? QStringLiteral("text/plain") : std::move(strContentType);
    m_parts.append({PartKind::DiskFile, std::move(strName), std::move(fileName),
                    std::move(strFilename), std::move(contentType)});
}

void CHTTP::AddMemFile(QString strName, QString strData, QString strDestinationName) {
    QString fileName = strDestinationName.isEmpty() ? strName : std::move(strDestinationName);
    m_parts.append(
        {PartKind::MemoryFile, std::move(strName), std::move(fileName), std::move(strData), {}});
}

// The body goes out with the boundary "AaB03x" unless a part holds it. The text
// values and in-memory files are known before sending; a file from disk is
// watched while it is read, and should it hold the boundary, the request is
// broken off before its body is complete (the server never takes it as a
// request) and sent again from the start with a random boundary, watched the
// same way.
QString CHTTP::Send(QString strURL) {
    if (!strURL.isEmpty())
        m_targetUrl = std::move(strURL);

    KnownContent known;
    for (const FormPart &part : m_parts) {
        if (part.kind == PartKind::TextField)
            known.values.append(toWindows1252(inertValue(part.value)));
        else if (part.kind == PartKind::MemoryFile)
            known.files.append(toWindows1252(part.value));
    }
    QByteArray boundary = known.fits(kDefaultBoundary) ? kDefaultBoundary : freshBoundary(known);

    // A random boundary found in a file as well: the file changed between the
    // two sends, or was made to hold it.
    constexpr int kAttempts = 2;
    for (int attempt = 1;; ++attempt) {
        FormBody body(boundary);
        for (const FormPart &part : m_parts) {
            switch (part.kind) {
            case PartKind::TextField:
                addTextField(body, boundary, part.name, part.value);
                break;
            case PartKind::DiskFile:
                addDiskFile(body, boundary, part.name, part.fileName, part.contentType, part.value);
                break;
            case PartKind::MemoryFile:
                addMemoryFile(body, boundary, part.name, part.fileName, part.value);
                break;
            }
        }
        body.addText("--" + boundary + "--");

        const HttpRequest request =
            uploadRequest(m_targetUrl, boundary, body, m_certificate, m_config);
        try {
            const HttpReply reply = HttpClient(m_config).perform(request);
            const QString text = withoutOuterSpaces(reply.text());
            return reply.cutOff ? text + QChar(0x2026) : text;
        } catch (const BoundaryInFile &) {
            if (attempt == kAttempts)
                throw;
            qCInfo(lcCloud).noquote() << "a file holds the boundary" << boundary
                                      << "- the request was broken off and goes again with "
                                         "another boundary";
            boundary = freshBoundary(known);
        }
    }
}

} // namespace tolvane
