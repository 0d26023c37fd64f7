#pragma once

#include "core/Reporter.h"
#include "core/Settings.h"

#include <QHash>
#include <QString>
#include <QStringList>
#include <functional>

namespace tolvane {

// Sends one document (and its companion, or an empty path for none) from linked
// folder intIndex; true when the service accepted it.
using Uploader =
    std::function<bool(qint16 intIndex, const QString &strFilename, const QString &strFilename2)>;

// What the scan remembers of a file from one tick to the next.
struct FileStamp {
    qint64 size = -1;
    qint64 modifiedMs = 0;
    friend bool operator==(const FileStamp &, const FileStamp &) = default;
};

// Empties the linked folders: every plain file (no directories, nothing hidden)
// is uploaded and deleted once the service accepts it. In the invoices folder
// (index 0) an .xml and a .pdf of the same name travel together in one upload.
//
// Files are opened, paired and deleted under their real names; only what the
// service is told is lower-cased (by the uploader).
//
// A file is taken only once it has looked the same (size and modification time)
// on two successive scans, so a document that is still being written waits. After
// an accepted upload a file is deleted only if it is still as it was sent.
//
// Within one scan a folder is read once. Taking the remaining files in that order
// gives the same uploads as listing the folder afresh after every upload, because
// every file that appears during the scan has not yet been seen twice and would
// wait anyway; before each upload the file (and its companion) is looked up again,
// so a file that vanished in the meantime is passed over as a fresh listing would.
// This keeps a drain of many files linear in their number.
class FolderScan {
public:
    FolderScan(Reporter &reporter, Uploader upload);

    // One tick's scan of the linked folders, in order: index 0 the
    // invoices folder, then the documents folder; each folder text is read when
    // its turn comes. Failures are reported under the poll timer's label and the
    // scan goes on.
    void scan(const SettingsSource &settings);

    // Drops what earlier scans saw, so every file waits for two more scans.
    void forget() { m_seen.clear(); }

private:
    struct Entry {
        QString name; // the file's real name
        QString path; // folder, separator, real name
        FileStamp stamp;
        bool done = false; // deleted, vanished, or not to be touched again this scan
    };

    void scanFolder(qint16 index, const QString &folder, QHash<QString, FileStamp> &seenNow);
    QList<Entry> list(const QString &folder) const;
    bool waits(const Entry &entry) const;
    int companionOf(QList<Entry> &entries, const QHash<QString, QList<int>> &byLowerName,
                    const Entry &entry) const;
    void deleteSent(Entry &entry);

    Reporter &m_reporter;
    Uploader m_upload;
    QHash<QString, FileStamp> m_seen; // path -> stamp at the previous scan
};

// The stamp of the file at path now; size -1 when it is not a plain file.
FileStamp stampOf(const QString &path);

} // namespace tolvane
