// The serial line on Windows: a COM port opened for overlapped reads and writes,
// each finished one reported by its event. Reads return what has arrived, or
// nothing after a while so that the next read starts; a write the line does not
// take in time (a terminal that holds the line) ends the line.

#include "core/Error.h"
#include "pin/OpiLink.h"

#include <QWinEventNotifier>

#include <windows.h>

namespace tolvane::opi {

namespace {

// An empty read ends after this long and the next one begins.
constexpr DWORD kReadSliceMs = 1000;
// A write the line has not taken within this time breaks the line.
constexpr DWORD kWriteLimitMs = 5000;

// The common failures of a line in words; others by their number.
QString lineFailure(DWORD error) {
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_UNIT:
        return QStringLiteral("het apparaat bestaat niet");
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
        // A COM port is opened by one program at a time.
        return QStringLiteral("het apparaat is in gebruik (door een ander programma?)");
    case ERROR_INVALID_FUNCTION:
    case ERROR_INVALID_PARAMETER:
    case ERROR_NOT_SUPPORTED:
        return QStringLiteral("het is geen seriële lijn");
    case ERROR_OPERATION_ABORTED:
    case ERROR_BAD_COMMAND:
    case ERROR_GEN_FAILURE:
    case ERROR_DEVICE_NOT_CONNECTED:
    case ERROR_DEVICE_REMOVED:
    case ERROR_HANDLE_EOF:
        return QStringLiteral("de lijn is verbroken");
    case ERROR_TIMEOUT:
    case WAIT_TIMEOUT:
        return QStringLiteral("de lijn nam het bericht niet binnen %1 seconden aan")
            .arg(kWriteLimitMs / 1000);
    default:
        return QStringLiteral("systeemfout %1").arg(error);
    }
}

} // namespace

struct SerialDevice::Io {
    HANDLE line = INVALID_HANDLE_VALUE;
    OVERLAPPED read{};
    OVERLAPPED write{};
    char readBuffer[4096];
    QByteArray writing; // the bytes of the write under way
    bool reading = false;
    bool writingNow = false;
    QWinEventNotifier *readDone = nullptr;
    QWinEventNotifier *writeDone = nullptr;

    ~Io() {
        delete readDone;
        delete writeDone;
        if (line != INVALID_HANDLE_VALUE) {
            // Nothing may still write into the buffers once they are gone.
            CancelIoEx(line, nullptr);
            DWORD ignored = 0;
            if (reading)
                GetOverlappedResult(line, &read, &ignored, TRUE);
            if (writingNow)
                GetOverlappedResult(line, &write, &ignored, TRUE);
            CloseHandle(line);
        }
        if (read.hEvent)
            CloseHandle(read.hEvent);
        if (write.hEvent)
            CloseHandle(write.hEvent);
    }
};

SerialDevice::SerialDevice(QString path) : m_path(std::move(path)) {}

SerialDevice::~SerialDevice() {
    SerialDevice::close();
}

void SerialDevice::openLine() {
    const QString where = QStringLiteral("De betaalautomaat op %1 kan niet worden geopend: %2");
    // COM10 and up are reached only through the device namespace; it serves all.
    const QString device =
        m_path.startsWith(QStringLiteral("\\\\.\\")) ? m_path : QStringLiteral("\\\\.\\") + m_path;
    auto io = std::make_unique<Io>();
    io->line =
        CreateFileW(reinterpret_cast<const wchar_t *>(device.utf16()), GENERIC_READ | GENERIC_WRITE,
                    0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    if (io->line == INVALID_HANDLE_VALUE)
        throw Error(where.arg(m_path, lineFailure(GetLastError())));
    DCB mode{};
    mode.DCBlength = sizeof mode;
    if (GetFileType(io->line) != FILE_TYPE_CHAR || !GetCommState(io->line, &mode))
        throw Error(where.arg(m_path, lineFailure(ERROR_NOT_SUPPORTED)));
    mode.BaudRate = CBR_115200;
    mode.ByteSize = 8;
    mode.Parity = NOPARITY;
    mode.StopBits = ONESTOPBIT;
    mode.fBinary = TRUE;
    mode.fParity = FALSE;
    mode.fOutxCtsFlow = FALSE;
    mode.fOutxDsrFlow = FALSE;
    mode.fDtrControl = DTR_CONTROL_ENABLE;
    mode.fRtsControl = RTS_CONTROL_ENABLE;
    mode.fDsrSensitivity = FALSE;
    mode.fOutX = FALSE;
    mode.fInX = FALSE;
    mode.fNull = FALSE;
    mode.fAbortOnError = FALSE;
    if (!SetCommState(io->line, &mode))
        throw Error(where.arg(m_path, lineFailure(GetLastError())));
    // A read returns at once with whatever has arrived, waits for the first byte
    // otherwise, and gives up empty after the slice.
    COMMTIMEOUTS limits{};
    limits.ReadIntervalTimeout = MAXDWORD;
    limits.ReadTotalTimeoutMultiplier = MAXDWORD;
    limits.ReadTotalTimeoutConstant = kReadSliceMs;
    limits.WriteTotalTimeoutMultiplier = 0;
    limits.WriteTotalTimeoutConstant = kWriteLimitMs;
    if (!SetCommTimeouts(io->line, &limits))
        throw Error(where.arg(m_path, lineFailure(GetLastError())));
    PurgeComm(io->line, PURGE_RXCLEAR | PURGE_TXCLEAR);
    io->read.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    io->write.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!io->read.hEvent || !io->write.hEvent)
        throw Error(where.arg(m_path, lineFailure(GetLastError())));
    io->readDone = new QWinEventNotifier(io->read.hEvent);
    io->writeDone = new QWinEventNotifier(io->write.hEvent);
    io->writeDone->setEnabled(false);
    m_io = std::move(io);
    connect(m_io->readDone, &QWinEventNotifier::activated, this, &SerialDevice::readLine);
    connect(m_io->writeDone, &QWinEventNotifier::activated, this, &SerialDevice::writeLine);
    QIODevice::open(QIODevice::ReadWrite | QIODevice::Unbuffered);
    startRead();
}

void SerialDevice::close() {
    m_io.reset();
    m_out.clear();
    if (isOpen())
        QIODevice::close();
}

void SerialDevice::startRead() {
    ResetEvent(m_io->read.hEvent);
    if (!ReadFile(m_io->line, m_io->readBuffer, sizeof m_io->readBuffer, nullptr, &m_io->read) &&
        GetLastError() != ERROR_IO_PENDING) {
        hangUp(lineFailure(GetLastError()));
        return;
    }
    // Finished at once or later: the event tells either way.
    m_io->reading = true;
}

void SerialDevice::readLine() {
    if (!m_io || !m_io->reading)
        return;
    DWORD got = 0;
    if (!GetOverlappedResult(m_io->line, &m_io->read, &got, FALSE)) {
        const DWORD error = GetLastError();
        if (error == ERROR_IO_INCOMPLETE)
            return;
        m_io->reading = false;
        hangUp(lineFailure(error));
        return;
    }
    m_io->reading = false;
    if (got > 0) {
        m_in.append(m_io->readBuffer, static_cast<qsizetype>(got));
        emit readyRead();
    }
    if (m_io) // readyRead may have closed the line
        startRead();
}

qint64 SerialDevice::writeData(const char *data, qint64 size) {
    if (!m_io)
        return -1;
    m_out.append(data, size);
    if (!m_io->writingNow)
        startWrite();
    return size;
}

void SerialDevice::startWrite() {
    m_io->writing = m_out;
    ResetEvent(m_io->write.hEvent);
    if (!WriteFile(m_io->line, m_io->writing.constData(), static_cast<DWORD>(m_io->writing.size()),
                   nullptr, &m_io->write) &&
        GetLastError() != ERROR_IO_PENDING) {
        hangUp(lineFailure(GetLastError()));
        return;
    }
    m_io->writingNow = true;
    m_io->writeDone->setEnabled(true);
}

void SerialDevice::writeLine() {
    if (!m_io || !m_io->writingNow)
        return;
    DWORD written = 0;
    if (!GetOverlappedResult(m_io->line, &m_io->write, &written, FALSE)) {
        const DWORD error = GetLastError();
        if (error == ERROR_IO_INCOMPLETE)
            return;
        m_io->writingNow = false;
        m_io->writeDone->setEnabled(false);
        hangUp(lineFailure(error));
        return;
    }
    m_io->writingNow = false;
    m_io->writeDone->setEnabled(false);
    if (written < static_cast<DWORD>(m_io->writing.size())) {
        // The write limit passed with bytes still waiting.
        hangUp(lineFailure(ERROR_TIMEOUT));
        return;
    }
    m_out.remove(0, written);
    if (written > 0)
        emit bytesWritten(written);
    if (m_io && !m_out.isEmpty())
        startWrite();
}

void SerialDevice::hangUp(const QString &why) {
    if (m_io) {
        m_io->readDone->setEnabled(false);
        m_io->writeDone->setEnabled(false);
    }
    setErrorString(QStringLiteral("de lijn %1 is weggevallen: %2").arg(m_path, why));
    emit readChannelFinished();
}

} // namespace tolvane::opi
