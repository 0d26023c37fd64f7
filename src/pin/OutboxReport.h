#pragma once

// The outbox's files, internal to the pin library: one report as its file holds
// it (transaction id, outcome text, when it was kept, how many sends failed and
// when the next is due), how it is written and read back, and how the files are
// named and protected. Outbox decides when a report is sent; this is only the
// format on disk.

#include "pin/Outbox.h"

#include <QByteArray>
#include <QFileDevice>
#include <QString>

namespace tolvane {

namespace outbox {

// A report file is a hundred bytes or so; anything far larger is not one.
constexpr qint64 kMaxFileSize = 4096;

// The ending of every report file's name.
inline const QString kSuffix = QStringLiteral(".pin");

// Read and write for the user only, and for a folder also entry.
QFileDevice::Permissions ownerOnly(bool folder);

// "20240131T235959123Z-000001-1a2b3c4d.pin": sorts by the time it was kept; the
// sequence orders reports kept by one process within one millisecond.
QString newName(qint64 now);

} // namespace outbox

// A report file: the transaction id and the outcome text exactly as they were to be
// sent, when the report was kept, how many sends failed and when the next is due.
struct Outbox::Report {
    qint32 id = 0;
    QString amount;
    // When the report was kept, as its file says it (ISO 8601, UTC); written back
    // unchanged with every later attempt, empty when the file has none.
    QString queued;
    int failures = 0;
    qint64 nextAt = 0;

    // Reads a report file's content; on failure says what is wrong with it.
    static bool parse(const QByteArray &data, Report *report, QString *why);
    // Writes the file atomically, readable by the user only.
    bool write(const QString &path, QString *error) const;
};

} // namespace tolvane
