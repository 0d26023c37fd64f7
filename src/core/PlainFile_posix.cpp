// The plain-file rules on a POSIX file system: the listing with readdir, and
// every look and open without following a link (O_NOFOLLOW, fstat on the
// descriptor).

#include "core/Error.h"
#include "core/PlainFile.h"

#include <QDir>
#include <QFile>

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tolvane::plainfile {

namespace {

// Anything that is not a regular file gets the empty stamp, including a link when the stat did not
// follow it. The time is truncated to whole milliseconds: tv_sec 5 with tv_nsec 999999999 gives
// 5000 + 999 = 5999.
Stamp stampOfStat(const struct stat &info) {
    if (!S_ISREG(info.st_mode))
        return {};
    const qint64 ms = static_cast<qint64>(info.st_mtim.tv_sec) * 1000 +
                      static_cast<qint64>(info.st_mtim.tv_nsec) / 1000000;
    return {static_cast<qint64>(info.st_size), ms, static_cast<quint64>(info.st_dev),
            static_cast<quint64>(info.st_ino)};
}

// A leading dot also covers "." and "..", so the listing never reports those two.
bool hidden(const QByteArray &name) {
    return name.startsWith('.');
}

QString shown(const QString &path) {
    return QDir::toNativeSeparators(path);
}

QString systemError(int error) {
    return QString::fromLocal8Bit(std::strerror(error));
}

} // namespace

QList<Listed> list(const QString &folder) {
    const QByteArray native = nativePath(folder);
    // O_DIRECTORY makes the open fail on anything that is not a directory, and that failure is
    // reported like an unreadable folder.
    const int fd = ::open(native.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        throw Error(
            QStringLiteral("Kan map %1 niet lezen: %2").arg(shown(folder), systemError(errno)));
    // On success fdopendir takes over the descriptor, so closedir releases it; only on failure is
    // it closed by hand, with errno saved before close can change it.
    DIR *dir = ::fdopendir(fd);
    if (!dir) {
        const int error = errno;
        ::close(fd);
        throw Error(
            QStringLiteral("Kan map %1 niet lezen: %2").arg(shown(folder), systemError(error)));
    }
    QList<Listed> files;
    while (const dirent *entry = ::readdir(dir)) {
        const QByteArray name(entry->d_name);
        if (hidden(name))
            continue;
        struct stat info;
        // The stat is taken relative to the open directory and without following links, so a link
        // entry is judged as a link and dropped by stampOfStat.
        if (::fstatat(::dirfd(dir), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0)
            continue; // gone since the listing
        const Stamp stamp = stampOfStat(info);
        if (stamp.exists())
            files.append({fromNativePath(name), stamp});
    }
    ::closedir(dir);
    return files;
}

// A hidden name and a path that cannot be stat'ed both give the empty stamp, which callers read as
// "no plain file".
Stamp stampOf(const QString &path) {
    if (hidden(nativePath(fileName(path))))
        return {};
    struct stat info;
    // lstat looks at the name itself, so a link to a regular file still gives the empty stamp.
    if (::lstat(nativePath(path).constData(), &info) != 0)
        return {};
    return stampOfStat(info);
}

std::unique_ptr<QFile> open(const QString &path) {
    if (hidden(nativePath(fileName(path))))
        throw Error(QStringLiteral("%1 is een verborgen bestand").arg(shown(path)));
    // Non-blocking, so that a FIFO put where the file stood cannot hold the open.
    const int fd = ::open(nativePath(path).constData(),
                          O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    // With O_NOFOLLOW, a path whose last part is a link fails with ELOOP, which is reported as a
    // link rather than as an I/O error.
    if (fd < 0) {
        const int error = errno;
        if (error == ELOOP)
            throw Error(
                QStringLiteral("%1 is geen gewoon bestand (een koppeling)").arg(shown(path)));
        throw Error(QStringLiteral("Kan %1 niet lezen: %2").arg(shown(path), systemError(error)));
    }
    struct stat info;
    // The check runs on the opened descriptor, so it applies to what was actually opened, even if
    // the name changed after an earlier look.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        throw Error(QStringLiteral("%1 is geen gewoon bestand").arg(shown(path)));
    }
    // Blocking reads are restored only once the file is known to be regular. If F_GETFL fails, the
    // descriptor stays non-blocking.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0)
        ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    auto file = std::make_unique<QFile>();
    // With AutoCloseHandle the QFile owns the descriptor from here on; if its open fails, the
    // descriptor is closed by hand.
    if (!file->open(fd, QIODevice::ReadOnly | QIODevice::Unbuffered,
                    QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        throw Error(QStringLiteral("Kan %1 niet lezen: %2").arg(shown(path), file->errorString()));
    }
    return file;
}

bool remove(const QString &path) {
    // Only a visible regular file, not followed through a link, is removed; anything else returns
    // false without touching the name.
    if (!stampOf(path).exists())
        return false;
    if (::unlink(nativePath(path).constData()) != 0) {
        const int error = errno;
        // A file that disappeared between the check and the unlink counts as not removed rather
        // than as an error.
        if (error == ENOENT)
            return false;
        throw Error(
            QStringLiteral("Kan %1 niet verwijderen: %2").arg(shown(path), systemError(error)));
    }
    return true;
}

} // namespace tolvane::plainfile
