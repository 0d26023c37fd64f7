// The plain-file rules on Windows: names are UTF-16 there, so a path is its
// real name as it stands. "Hidden" is the hidden attribute. Links, junctions and
// other reparse points are never followed: every look, open and delete opens the
// name itself (FILE_FLAG_OPEN_REPARSE_POINT) and checks the opened handle, so a
// file swapped for a link after it was listed is not followed either.

#include "core/Error.h"
#include "core/PlainFile.h"

#include <QDir>
#include <QFile>

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <string>

namespace tolvane::plainfile {

namespace {

QString shown(const QString &path) {
    return QDir::toNativeSeparators(path);
}

// The path as Win32 takes it; a long absolute one gets the "\\?\" prefix that
// lifts the 260-character limit.
std::wstring win32Path(const QString &path) {
    QString native = QDir::toNativeSeparators(QDir::cleanPath(path));
    if (native.size() >= MAX_PATH - 12 && native.size() > 2 && native[1] == QLatin1Char(':'))
        native.prepend(QStringLiteral("\\\\?\\"));
    else if (native.size() >= MAX_PATH - 12 && native.startsWith(QStringLiteral("\\\\")) &&
             !native.startsWith(QStringLiteral("\\\\?\\")))
        native = QStringLiteral("\\\\?\\UNC\\") + native.mid(2);
    return native.toStdWString();
}

QString systemError(DWORD error) {
    return qt_error_string(static_cast<int>(error));
}

bool plainAttributes(DWORD attributes) {
    return (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT |
                          FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_DEVICE)) == 0;
}

qint64 msSinceEpoch(const FILETIME &time) {
    // FILETIME counts 100 ns steps since 1601-01-01.
    const quint64 ticks = (static_cast<quint64>(time.dwHighDateTime) << 32) |
                          static_cast<quint64>(time.dwLowDateTime);
    return static_cast<qint64>(ticks / 10000) - Q_INT64_C(11644473600000);
}

// The stamp of what an opened handle holds: empty unless it is a plain file on disk.
Stamp stampOfHandle(HANDLE handle) {
    if (GetFileType(handle) != FILE_TYPE_DISK)
        return {};
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(handle, &info) || !plainAttributes(info.dwFileAttributes))
        return {};
    const qint64 size = static_cast<qint64>((static_cast<quint64>(info.nFileSizeHigh) << 32) |
                                            static_cast<quint64>(info.nFileSizeLow));
    const quint64 index = (static_cast<quint64>(info.nFileIndexHigh) << 32) |
                          static_cast<quint64>(info.nFileIndexLow);
    return {size, msSinceEpoch(info.ftLastWriteTime), info.dwVolumeSerialNumber, index};
}

// Opens the name itself, never what a link points to. Sharing everything keeps
// the program from getting in the way of whoever writes or moves the file.
HANDLE openName(const QString &path, DWORD access) {
    return CreateFileW(
        win32Path(path).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
        nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
}

bool absent(DWORD error) {
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

} // namespace

QList<Listed> list(const QString &folder) {
    const std::wstring pattern = win32Path(folder + QStringLiteral("/*"));
    WIN32_FIND_DATAW entry;
    HANDLE find = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &entry, FindExSearchNameMatch,
                                   nullptr, FIND_FIRST_EX_LARGE_FETCH);
    if (find == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND)
            return {}; // an empty folder (a drive's root has not even "." and "..")
        throw Error(
            QStringLiteral("Kan map %1 niet lezen: %2").arg(shown(folder), systemError(error)));
    }
    QList<Listed> files;
    do {
        if (!plainAttributes(entry.dwFileAttributes))
            continue;
        const QString name = QString::fromWCharArray(entry.cFileName);
        // The listing's attributes may be old news: the stamp is that of the file
        // as it is opened now.
        const Stamp stamp = stampOf(folder + QLatin1Char('/') + name);
        if (stamp.exists())
            files.append({name, stamp});
    } while (FindNextFileW(find, &entry));
    const DWORD error = GetLastError();
    FindClose(find);
    if (error != ERROR_NO_MORE_FILES)
        throw Error(
            QStringLiteral("Kan map %1 niet lezen: %2").arg(shown(folder), systemError(error)));
    return files;
}

Stamp stampOf(const QString &path) {
    // No access asked: the attributes can be read even while another program
    // holds the file open for itself alone.
    HANDLE handle = openName(path, 0);
    if (handle == INVALID_HANDLE_VALUE)
        return {};
    const Stamp stamp = stampOfHandle(handle);
    CloseHandle(handle);
    return stamp;
}

std::unique_ptr<QFile> open(const QString &path) {
    HANDLE handle = openName(path, GENERIC_READ);
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        const DWORD attributes = GetFileAttributesW(win32Path(path).c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES && !plainAttributes(attributes))
            throw Error(QStringLiteral("%1 is geen gewoon bestand").arg(shown(path)));
        throw Error(QStringLiteral("Kan %1 niet lezen: %2").arg(shown(path), systemError(error)));
    }
    if (!stampOfHandle(handle).exists()) {
        CloseHandle(handle);
        throw Error(QStringLiteral("%1 is geen gewoon bestand").arg(shown(path)));
    }
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_RDONLY | _O_BINARY);
    if (fd < 0) {
        CloseHandle(handle);
        throw Error(QStringLiteral("Kan %1 niet lezen").arg(shown(path)));
    }
    auto file = std::make_unique<QFile>();
    if (!file->open(fd, QIODevice::ReadOnly | QIODevice::Unbuffered,
                    QFileDevice::AutoCloseHandle)) {
        _close(fd);
        throw Error(QStringLiteral("Kan %1 niet lezen: %2").arg(shown(path), file->errorString()));
    }
    return file;
}

bool remove(const QString &path) {
    HANDLE handle = openName(path, DELETE | FILE_READ_ATTRIBUTES);
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        if (absent(error))
            return false;
        throw Error(
            QStringLiteral("Kan %1 niet verwijderen: %2").arg(shown(path), systemError(error)));
    }
    if (!stampOfHandle(handle).exists()) {
        CloseHandle(handle);
        return false;
    }
    // Deleted through the handle that was checked: the name cannot have been
    // swapped in between.
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = TRUE;
    const bool deleted = SetFileInformationByHandle(handle, FileDispositionInfo, &disposition,
                                                    sizeof disposition) != 0;
    const DWORD error = GetLastError();
    CloseHandle(handle);
    if (!deleted)
        throw Error(
            QStringLiteral("Kan %1 niet verwijderen: %2").arg(shown(path), systemError(error)));
    return true;
}

} // namespace tolvane::plainfile
