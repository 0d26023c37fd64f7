// Feeds the upload's multipart body arbitrary text: a text field's name and
// value, a file part's field name and file name, and an in-memory file's name, as
// backslash-terminated UTF-8 strings ("\\" is one backslash, a backslash followed
// by anything else ends a string); the last takes the rest. A file's name comes
// from the linked folder, where a name may hold quotes, line breaks and the
// boundary, and it travels both as a part's name and as the value of a text field.
//
// The request goes through CHTTP and the HTTP library to a server on loopback
// that takes the request as it arrived. What the service relies on: the body is
// exactly the three parts, each with its own header lines and its own content;
// no name adds, ends or breaks a header line or a quoted name, no value ends its
// part, and names and values arrive as their Windows-1252 text with quotes and
// line breaks percent-encoded (and the first hyphen of a value that starts with
// the boundary).

#include "cloud/CHTTP.h"
#include "core/Windows1252.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QRegularExpression>

#include <arpa/inet.h>
#include <condition_variable>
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

class SilentReporter : public Reporter {
protected:
    void present(const QString &, MessageIcon) override {}
};

// One request at a time: reads the head and Content-Length bytes of body, keeps
// them, answers "OK" and closes.
class CaptureServer {
public:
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

    QByteArray take() {
        std::lock_guard lock(m_mutex);
        return std::exchange(m_request, {});
    }

private:
    void serve() {
        for (;;) {
            const int client = ::accept(m_socket, nullptr, nullptr);
            if (client < 0)
                continue;
            QByteArray request;
            qsizetype wanted = -1;
            char buffer[65536];
            while (wanted < 0 || request.size() < wanted) {
                const ssize_t got = ::read(client, buffer, sizeof buffer);
                if (got <= 0)
                    break;
                request.append(buffer, got);
                const qsizetype headEnd = request.indexOf("\r\n\r\n");
                if (wanted < 0 && headEnd >= 0) {
                    static const QRegularExpression field(
                        QStringLiteral("\r\ncontent-length: *(\\d+)\r\n"),
                        QRegularExpression::CaseInsensitiveOption);
                    const auto match = field.match(QString::fromLatin1(request.left(headEnd + 2)));
                    wanted = headEnd + 4 + (match.hasMatch() ? match.captured(1).toLongLong() : 0);
                }
            }
            {
                std::lock_guard lock(m_mutex);
                m_request = request;
            }
            const char reply[] =
                "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nOK";
            [[maybe_unused]] const ssize_t sent = ::write(client, reply, sizeof reply - 1);
            ::close(client);
        }
    }

    int m_socket = -1;
    quint16 m_port = 0;
    std::mutex m_mutex;
    QByteArray m_request;
};

const QByteArray kFileContent = "file\r\ncontent";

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
};

QList<Part> parts(const QByteArray &body, const QByteArray &request) {
    const QByteArray first = "--AaB03x\r\n";
    const QByteArray delimiter = "\r\n--AaB03x";
    const QByteArray last = "\r\n--AaB03x--";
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
        result.append({part.left(headEnd).split('\n'), part.mid(headEnd + 4)});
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
    static const QString file = [] {
        const QString path = QDir::temp().filePath(
            QStringLiteral("fuzz-multipart-%1.bin").arg(QCoreApplication::applicationPid()));
        QFile out(path);
        if (!out.open(QIODevice::WriteOnly) || out.write(kFileContent) != kFileContent.size())
            fail("cannot write the file to send");
        return path;
    }();
    static const QString url =
        QStringLiteral("http://127.0.0.1:%1/docs/upload.php").arg(server.port());

    FuzzedDataProvider provider(data, size);
    const QString field = utf8(provider.ConsumeRandomLengthString());
    const QString value = utf8(provider.ConsumeRandomLengthString());
    const QString fileField = utf8(provider.ConsumeRandomLengthString());
    const QString fileName = utf8(provider.ConsumeRandomLengthString());
    const QString memory = utf8(provider.ConsumeRemainingBytesAsString());

    SilentReporter reporter;
    CHTTP http(reporter, CloudConfig{});
    http.AddString(field, value);
    http.AddFile(fileField, file, fileName);
    http.AddMemFile(memory, QStringLiteral("memory"));
    if (http.Send(url) != QLatin1String("OK"))
        fail("no OK");
    const QByteArray request = server.take();

    const qsizetype headEnd = request.indexOf("\r\n\r\n");
    if (headEnd < 0 || !request.startsWith("POST /docs/upload.php HTTP/1.1\r\n"))
        fail("no request head", request);
    const QList<Part> body = parts(request.mid(headEnd + 4), request);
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
    if (body[1].headerLines != fileLines || body[1].content != kFileContent)
        fail("file part", request);
    const QList<QByteArray> memoryLines{
        disposition + expectedText(memory) + "\"; filename=\"" + expectedText(memory) + '"',
        "Content-Type: application/octet-stream", "Content-Transfer-Encoding: binary"};
    if (body[2].headerLines != memoryLines || body[2].content != "memory")
        fail("memory part", request);
    for (const Part &part : body)
        for (const QByteArray &line : part.headerLines)
            if (line.contains('\r') || line.contains('\n') || line.count('"') % 2 != 0)
                fail("broken header line", request);
    return 0;
}
