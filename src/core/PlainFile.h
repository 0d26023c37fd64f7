#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <memory>
#include <optional>

class QFile;

// Documents in the linked folders as the file system really holds them. Only a
// regular file that stands directly in its folder counts: a symbolic link (to a
// file or a folder), a FIFO, a socket or a device is never opened, sent or
// deleted, and the check holds on the opened descriptor, so a file swapped for a
// link after it was listed is not followed either. Hidden files (a name starting
// with "." here, the hidden attribute on Windows) are passed over.
//
// Paths are QStrings that carry a file name's real bytes: a name that is not
// valid UTF-8 keeps each byte that does not decode as the lone surrogate
// U+DC80..U+DCFF, so that it is opened and deleted under its real bytes
// (nativePath) and can still be shown and sent.
namespace tolvane::plainfile {

// What is compared to tell whether a file changed: size, modification time and
// the file's identity on its device.
struct Stamp {
    qint64 size = -1; // -1: not a plain file (absent, link, special, hidden)
    qint64 modifiedMs = 0;
    quint64 device = 0;
    quint64 inode = 0;

    bool exists() const { return size >= 0; }
    friend bool operator==(const Stamp &, const Stamp &) = default;
};

struct Listed {
    QString name; // the real name (see above)
    Stamp stamp;
};

// The plain files directly in a folder, in the order the file system gives them.
// Throws tolvane::Error when the folder cannot be read.
QList<Listed> list(const QString &folder);

// The stamp of the file at path now, without following a link.
Stamp stampOf(const QString &path);

// Opens a plain file for reading. Throws tolvane::Error, naming the file, when
// it is absent, not a plain file, or cannot be read.
std::unique_ptr<QFile> open(const QString &path);

// Deletes a plain file. False when there is none (nothing to do); throws
// tolvane::Error when it is there but cannot be deleted.
bool remove(const QString &path);

// The path's real bytes, and the path of real bytes.
QByteArray nativePath(const QString &path);
QString fromNativePath(const QByteArray &bytes);

// True when the text carries bytes that are not valid UTF-8 (see above).
bool hasRawBytes(const QString &text);

// The part of a path after its last separator ("/"; on Windows also "\").
QString fileName(const QString &path);

} // namespace tolvane::plainfile
