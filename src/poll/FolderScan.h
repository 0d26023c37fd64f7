#pragma once

#include "core/Reporter.h"
#include "core/Settings.h"

#include <QHash>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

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
// A folder's listing is worked through in order over as many scans as it takes:
// each scan uploads from a folder for at most drainBudgetMs and leaves the rest of
// the listing for the next scan, so that a scan (and the poll tick around it) stays
// short however many files wait. Only when a listing is done, or an upload was not
// accepted, is the folder listed again. Taking the remaining files in listing order
// gives the same uploads as listing the folder afresh after every upload, because
// every file that appears meanwhile has not yet been seen twice and would wait
// anyway; before each upload the file (and its companion) is looked up again, so a
// file that vanished in the meantime is passed over as a fresh listing would. This
// keeps a drain of many files linear in their number.
class FolderScan {
public:
    // How long one scan uploads from one folder before it leaves the rest of the
    // listing for the next scan. At least one upload is made per folder and scan.
    static constexpr qint64 kDrainBudgetMs = 1500;

    FolderScan(Reporter &reporter, Uploader upload, qint64 drainBudgetMs = kDrainBudgetMs);

    // One tick's scan of the linked folders, in order: index 0 the invoices
    // folder, then the documents folder; each folder text is read when its turn
    // comes. Failures are reported under the poll timer's label and the scan goes
    // on.
    void scan(const SettingsSource &settings);

    // Drops what earlier scans saw, so every file waits for two more scans.
    void forget() { m_folders.clear(); }

private:
    struct Entry {
        QString name; // the file's real name
        QString path; // folder, separator, real name
        FileStamp stamp;
        bool done = false; // deleted, vanished, or not to be touched again
    };

    // One folder's listing, worked through over one or more scans.
    struct Listing {
        QString folder;
        QList<Entry> entries;
        QHash<QString, QList<int>> byLowerName; // invoices folder: for the companion
        QHash<QString, FileStamp> before;       // the stamps of the listing before
        int next = 0;                           // the first entry not yet taken
        bool continued = false;                 // taken up again by a later scan
    };

    struct Folder {
        QHash<QString, FileStamp> seen; // path -> stamp at the latest listing
        std::optional<Listing> listing; // a listing not yet worked through
    };

    void scanFolder(qint16 index, const QString &folder);
    bool startListing(qint16 index, const QString &folder, Folder &state);
    // Works through the listing; false when it stopped at an upload that was not
    // accepted, true when it was done or the time was up.
    bool drain(qint16 index, Listing &listing);
    QList<Entry> list(const QString &folder) const;
    bool waits(const Listing &listing, const Entry &entry) const;
    int companionOf(Listing &listing, const Entry &entry) const;
    void deleteSent(Entry &entry);

    Reporter &m_reporter;
    Uploader m_upload;
    qint64 m_drainBudgetMs;
    QList<Folder> m_folders;
};
// The stamp of the file at path now; size -1 when it is not a plain file.
FileStamp stampOf(const QString &path);

} // namespace tolvane
