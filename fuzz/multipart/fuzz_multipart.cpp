// Feeds the upload's multipart body arbitrary text and bytes: a text field's name
// and value, a file part's field name and file name, an in-memory file's name,
// the bytes of the file on disk and the in-memory file's text, as
// backslash-terminated strings ("\\" is one backslash, a backslash followed by
// anything else ends a string); the last takes the rest. Names and text are
// UTF-8. A file's name comes from the linked folder, where a name may hold
// quotes, line breaks and the boundary, and it travels both as a part's name and
// as the value of a text field; a document may hold anything, the boundary too.
//
// The request goes through CHTTP and the HTTP library to a server on loopback
// that takes each request as it arrived. What the service relies on: exactly one
// request arrives whole, and its body is exactly the three parts, each with its
// own header lines and its own content, split at the boundary its Content-Type
// names; no name adds, ends or breaks a header line or a quoted name, no value
// ends its part, no content holds the boundary; names and values arrive as their
// Windows-1252 text with quotes and line breaks percent-encoded (and the first
// hyphen of a value that starts with "--AaB03x"), the file's bytes as they are.
// The boundary is "AaB03x" unless a file holds it. A request broken off because
// the file on disk holds "AaB03x" never arrived whole and never carried the
// boundary's line from the file whole.

#include "cloud/CHTTP.h"
#include "core/Windows1252.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QRegularExpression>

#include <arpa/inet.h>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fuzzer/FuzzedDataProvider.h>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace tolvane;

namespace {

[[noreturn]] void fail(const char *why, const QByteArray &request = {}) {
    std::fprintf(stderr, "fuzz_multipart: %s\n%s\n", why, request.constData());
    std::abort();
}

// One connection at a time: reads the head and Content-Length bytes of body, or
// what came before the client closed, keeps them, answers "OK" and closes.
class CaptureServer {
public:
    struct Request {
        QByteArray head; // up to the blank line
        QByteArray body;
        bool complete = false;
    };

    CaptureServer() {
        m_socket = ::socket(AF_INET, SOCK_STREAM, 0);
        const int on = 1;
        ::setsockopt(m_socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(m_socket, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
            ::listen(m_socket, 16) != 0 ||
            ::getsockname(m_socket, reinterpret_cast<sockaddr *>(&address), &length) != 0)
            fail("cannot listen on loopback");
        m_port = ntohs(address.sin_port);
        std::thread([this] { serve(); }).detach();
    }

    quint16 port() const { return m_port; }

    // Every request since the last take, oldest first. The client has its reply,
    // so the last request is kept by now; one broken off before it was kept
    // before the next connection was taken.
    QList<Request> take() {
        std::lock_guard lock(m_mutex);
        return std::exchange(m_requests, {});
    }

private:
    void serve() {
        for (;;) {
            const int client = ::accept(m_socket, nullptr, nullptr);
            if (client < 0)
                continue;
            QByteArray received;
            qsizetype headEnd = -1;
            qsizetype wanted = -1;
            char buffer[65536];
            while (wanted < 0 || received.size() < wanted) {
                const ssize_t got = ::read(client, buffer, sizeof buffer);
                if (got <= 0)
                    break;
                received.append(buffer, got);
                if (wanted < 0 && (headEnd = received.indexOf("\r\n\r\n")) >= 0) {
                    static const QRegularExpression field(
                        QStringLiteral("\r\ncontent-length: *(\\d+)\r\n"),
                        QRegularExpression::CaseInsensitiveOption);
                    const auto match = field.match(QString::fromLatin1(received.left(headEnd + 2)));
                    wanted = headEnd + 4 + (match.hasMatch() ? match.captured(1).toLongLong() : 0);
                }
            }
            Request request;
            if (headEnd >= 0) {
                request.head = received.left(headEnd + 2);
                request.body = received.mid(headEnd + 4);
                request.complete = received.size() == wanted;
            } else {
                request.head = received;
            }
            {
                std::lock_guard lock(m_mutex);
                m_requests.append(request);
            }
            const char reply[] =
                "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nOK";
            [[maybe_unused]] const ssize_t sent =
                ::send(client, reply, sizeof reply - 1, MSG_NOSIGNAL);
            ::close(client);
        }
    }

    int m_socket = -1;
    quint16 m_port = 0;
    std::mutex m_mutex;
    QList<Request> m_requests;
};

QString utf8(const std::string &text) {
    return QString::fromUtf8(text.data(), qsizetype(text.size()));
}

// A name or a text value as the body must carry it.
QByteArray expectedText(const QString &text) {
    return toWindows1252(text).replace('"', "%22").replace('\r', "%0D").replace('\n', "%0A");
}

struct Part {
    QList<QByteArray> headerLines;
    QByteArray content;
    qsizetype contentAt = 0; // where the content starts in the body
};

QList<Part> parts(const QByteArray &body, const QByteArray &boundary, const QByteArray &request) {
    const QByteArray first = "--" + boundary + "\r\n";
    const QByteArray delimiter = "\r\n--" + boundary;
    const QByteArray last = "\r\n--" + boundary + "--";
    if (!body.startsWith(first) || !body.endsWith(last))
        fail("body not framed by the boundary", request);
    QList<Part> result;
    qsizetype at = first.size();
    const qsizetype end = body.size() - last.size();
    while (at <= end) {
        qsizetype next = body.indexOf(delimiter, at);
        if (next < 0 || next > end)
            fail("part without an end", request);
        const QByteArray part = body.mid(at, next - at);
        const qsizetype headEnd = part.indexOf("\r\n\r\n");
        if (headEnd < 0)
            fail("part header without an end", request);
        result.append({part.left(headEnd).split('\n'), part.mid(headEnd + 4), at + headEnd + 4});
        for (QByteArray &line : result.last().headerLines)
            if (line.endsWith('\r'))
                line.chop(1);
        if (next == end)
            break;
        at = next + delimiter.size() + 2; // the line break after the boundary
        if (body.mid(next + delimiter.size(), 2) != "\r\n")
            fail("boundary not followed by a line break", request);
    }
    return result;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static CaptureServer server;
    static const QString file = QDir::temp().filePath(
        QStringLiteral("fuzz-multipart-%1.bin").arg(QCoreApplication::applicationPid()));
    static const QString url =
        QStringLiteral("http://127.0.0.1:%1/docs/upload.php").arg(server.port());

    FuzzedDataProvider provider(data, size);
    const QString field = utf8(provider.ConsumeRandomLengthString());
    const QString value = utf8(provider.ConsumeRandomLengthString());
    const QString fileField = utf8(provider.ConsumeRandomLengthString());
    const QString fileName = utf8(provider.ConsumeRandomLengthString());
    const QString memory = utf8(provider.ConsumeRandomLengthString());
    const std::string fileBytes = provider.ConsumeRandomLengthString();
    const QString memoryText = utf8(provider.ConsumeRemainingBytesAsString());
    const QByteArray fileContent(fileBytes.data(), qsizetype(fileBytes.size()));
    {
        QFile out(file);
        if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
            out.write(fileContent) != fileContent.size())
            fail("cannot write the file to send");
    }

    CHTTP http(CloudConfig{});
    http.AddString(field, value);
    http.AddFile(fileField, file, fileName);
    http.AddMemFile(memory, memoryText);
    if (http.Send(url) != QLatin1String("OK"))
        fail("no OK");
    const QList<CaptureServer::Request> requests = server.take();
    if (requests.isEmpty() || !requests.last().complete)
        fail("the last request did not arrive whole");
    const QByteArray request = requests.last().head + "\r\n" + requests.last().body;

    const QByteArray &head = requests.last().head;
    if (!head.startsWith("POST /docs/upload.php HTTP/1.1\r\n"))
        fail("no request head", request);
    static const QRegularExpression typeLine(
        QStringLiteral("\r\nContent-Type: multipart/form-data, boundary=([A-Za-z0-9]+)\r\n"));
    const auto type = typeLine.match(QString::fromLatin1(head));
    if (!type.hasMatch())
        fail("no boundary in the Content-Type", request);
    const QByteArray boundary = type.captured(1).toLatin1();
    const QByteArray memoryContent = toWindows1252(memoryText);
    const bool fileHolds = fileContent.contains("--AaB03x");
    const bool memoryHolds = memoryContent.contains("--AaB03x");
    if ((boundary == "AaB03x") == (fileHolds || memoryHolds))
        fail("AaB03x not kept exactly when no file holds it", request);
    if (fileContent.contains("--" + boundary) || memoryContent.contains("--" + boundary))
        fail("a file holds the boundary of its body", request);

    const QList<Part> body = parts(requests.last().body, boundary, request);
    if (body.size() != 3)
        fail("not three parts", request);

    const QByteArray disposition = "Content-Disposition: form-data; name=\"";
    const QList<QByteArray> fieldLines{disposition + expectedText(field) + "\";"};
    QByteArray valueText = expectedText(value);
    if (valueText.startsWith("--AaB03x"))
        valueText.replace(0, 1, "%2D");
    if (body[0].headerLines != fieldLines || body[0].content != valueText)
        fail("text field", request);
    const QByteArray name = fileName.isEmpty() ? expectedText(fileField) : expectedText(fileName);
    const QList<QByteArray> fileLines{
        disposition + expectedText(fileField) + "\"; filename=\"" + name + '"',
        "Content-Type: text/plain", "Content-Transfer-Encoding: binary"};
    if (body[1].headerLines != fileLines || body[1].content != fileContent)
        fail("file part", request);
    const QList<QByteArray> memoryLines{
        disposition + expectedText(memory) + "\"; filename=\"" + expectedText(memory) + '"',
        "Content-Type: application/octet-stream", "Content-Transfer-Encoding: binary"};
    if (body[2].headerLines != memoryLines || body[2].content != memoryContent)
        fail("memory part", request);
    for (const Part &part : body)
        for (const QByteArray &line : part.headerLines)
            if (line.contains('\r') || line.contains('\n') || line.count('"') % 2 != 0)
                fail("broken header line", request);

    // Before it, at most the request broken off when the file turned out to hold
    // "AaB03x": a start of the body as it was laid out with "AaB03x", ending
    // before the boundary's line in the file had gone out whole.
    const qsizetype brokenOff = fileHolds && !memoryHolds ? 1 : 0;
    if (requests.size() != 1 + brokenOff)
        fail("not one request, or one broken off and one whole", request);
    if (brokenOff) {
        const CaptureServer::Request &first = requests.first();
        if (first.complete)
            fail("the request broken off arrived whole", first.head + "\r\n" + first.body);
        if (!first.head.contains("\r\nContent-Type: multipart/form-data, boundary=AaB03x\r\n"))
            fail("the first request without AaB03x", first.head);
        QByteArray planned = requests.last().body;
        planned.replace("--" + boundary, "--AaB03x");
        // Two boundary lines before the file's content took the other boundary.
        const qsizetype fileAt = body[1].contentAt - 2 * (boundary.size() - 6);
        if (!planned.startsWith(first.body) ||
            first.body.size() >= fileAt + fileContent.indexOf("--AaB03x") + 8)
            fail("the request broken off carried the boundary from the file",
                 first.head + "\r\n" + first.body);
    }
    return 0;
}
