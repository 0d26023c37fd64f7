#pragma once

#include "core/Backoff.h"
#include "core/PlainFile.h"
#include "core/Reporter.h"
#include "core/Settings.h"
#include "poll/Outage.h"
#include "poll/SentRecord.h"

#include <QHash>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

namespace tolvane {

// How one upload went.
enum class UploadOutcome {
    Accepted,    // the service answered "OK"
    Refused,     // the service answered something else
    Unreadable,  // a file could not be read (or changed while it was sent)
    Unreachable, // the service could not be reached at all
};

// Sends one document (and its companion, or an empty path for none) from linked
// folder intIndex and reports its failures. outageShown: the user has already been
// shown that the service cannot be reached, so a transport failure now only goes
// to the log.
using Uploader = std::function<UploadOutcome(qint16 intIndex, const QString &strFilename,
                                             const QString &strFilename2, bool outageShown)>;

// Empties the linked folders: every plain file directly in a folder (no links,
// no FIFOs or devices, nothing hidden: see core/PlainFile.h) is uploaded and
// deleted once the service accepts it. In the invoices folder (index 0) an .xml
// and a .pdf of the same name travel together in one upload, and neither is
// deleted unless both are still as they were sent.
//
// Files are opened, paired and deleted under their real names; only what the
// service is told is lower-cased (by the uploader).
//
// A file is taken only once it has looked the same (size, time and identity) on
// two successive scans, so a document that is still being written waits. After an
// accepted upload a file is deleted only if it is still as it was sent.
//
// One bad document never holds up the others: a file that cannot be read is
// reported once and passed over while it is unchanged; a document the service
// refuses waits a growing delay (one second doubling up to about an hour, from
// the start when it changes) while the files after it go on; an accepted file
// that cannot be deleted is reported once and never sent again while unchanged
// (SentRecord). When the service cannot be reached at all the scan stops for this
// tick, and the next attempt waits the growing delay of Outage; while the outage
// lasts its failures go to the log instead of new boxes. A linked folder that is
// missing or not a folder is reported once until it is back.
//
// A folder's listing is worked through in order over as many scans as it takes:
// each scan uploads from a folder for at most drainBudgetMs and leaves the rest of
// the listing for the next scan, so that a scan (and the poll tick around it) stays
// short however many files wait. Only when a listing is done, or an upload did not
// go through, is the folder listed again. Taking the remaining files in listing
// order gives the same uploads as listing the folder afresh after every upload,
// because every file that appears meanwhile has not yet been seen twice and would
// wait anyway; before each upload the file (and its companion) is looked up again,
// so a file that vanished in the meantime is passed over as a fresh listing would.
// This keeps a drain of many files linear in their number.
//
// The poll loop goes on with a listing left over at once (goOn), without listing
// any folder again: the two looks at a file stay at least kSettleMs apart, the
// time between two listings. A file the listing saw for the first time goes only
// once the listing is that old; until then only what the listing before saw just
// so is sent.
class FolderScan {
public:
    // How long one scan uploads from one folder before it leaves the rest of the
    // listing for the next scan. At least one upload is made per folder and scan.
    static constexpr qint64 kDrainBudgetMs = 1500;
    // The least time between the two looks at a file before it is sent: the poll
    // loop's interval between two listings of a folder.
    static constexpr qint64 kSettleMs = 1000;
    // The longest a refused document waits before it is tried again.
    static constexpr qint64 kMaxRefusedDelayMs = 60 * 60 * 1000;
    // How long a refused document waits, by the number of refusals in a row.
    static constexpr Backoff kRefusedBackoff{1000, kMaxRefusedDelayMs};

    // Monotonic milliseconds.
    using Clock = std::function<qint64()>;

    FolderScan(Reporter &reporter, Uploader upload, qint64 drainBudgetMs = kDrainBudgetMs,
               SentRecord *sent = nullptr, Clock clock = {});

    // One tick's scan of the linked folders, in order: index 0 the invoices
    // folder, then the documents folder; each folder text is read when its turn
    // comes. Failures are reported under the poll timer's label and the scan goes
    // on.
    void scan(const SettingsSource &settings);
    // Goes on with the listings the scans before left over, and only with them; no
    // folder is listed again.
    void goOn(const SettingsSource &settings);
    // A listing is left over and its uploads may go on now: no outage holds them.
    bool goesOn() const;

    // Asked between two uploads whether something more urgent waits (a card that
    // was just put in): when it does, the scan leaves the rest of its listings for
    // the next scan, as when its time is up.
    void setGiveWay(std::function<bool()> giveWay) { m_giveWay = std::move(giveWay); }

    // Drops what earlier scans saw, so every file waits for two more scans.
    void forget() { m_folders.clear(); }

    const Outage &outage() const { return m_outage; }
    // Documents found in the linked folders and not yet sent, as far as the scans
    // have seen.
    int waitingDocuments() const;

private:
    using Stamp = plainfile::Stamp;

    struct Entry {
        QString name; // the file's real name
        QString path; // folder, separator, real name
        Stamp stamp;
        bool done = false; // deleted, vanished, or not to be touched again
    };

    // One folder's listing, worked through over one or more scans.
    struct Listing {
        QString folder;
        QList<Entry> entries;
        QHash<QString, QList<int>> byLowerName; // invoices folder: for the companion
        QHash<QString, Stamp> before;           // the stamps of the listing before
        int next = 0;                           // the first entry not yet taken
        bool continued = false;                 // taken up again by a later scan
        qint64 listedAt = 0;                    // when the folder was listed (m_clock)
    };

    struct Folder {
        QHash<QString, Stamp> seen;     // path -> stamp at the latest listing
        std::optional<Listing> listing; // a listing not yet worked through
        QString problem;                // what was last reported of the folder itself
        int waiting = 0;                // documents of its latest listing not yet sent
    };

    // A document that did not go through, and when it may be tried again.
    struct Setback {
        Stamp stamp;
        UploadOutcome outcome;
        int refusals = 0;
        qint64 retryAt = 0;
    };

    enum class Drained { Done, TimeUp, Stopped };

    enum class Pass { Full, GoOn };

    void run(const SettingsSource &settings, Pass pass);
    void scanFolder(qint16 index, const QString &folder, Pass pass);
    bool folderUsable(Folder &state, const QString &folder);
    bool startListing(qint16 index, const QString &folder, Folder &state);
    Drained drain(qint16 index, Listing &listing);
    // Whether the entry may be sent now: not waiting, not set back, not sent before.
    bool ready(Listing &listing, Entry &entry);
    UploadOutcome send(qint16 index, const Entry &entry, const QString &companion);
    void settle(UploadOutcome outcome, const Entry &entry);
    void deleteSent(Listing &listing, Entry &entry, int companion);
    QList<Entry> list(const QString &folder) const;
    bool waits(const Listing &listing, const Entry &entry) const;
    int companionOf(Listing &listing, const Entry &entry);
    void reportFolder(Folder &state, const QString &problem);

    Reporter &m_reporter;
    Uploader m_upload;
    qint64 m_drainBudgetMs;
    std::unique_ptr<SentRecord> m_ownSent;
    SentRecord *m_sent;
    Clock m_clock;
    QList<Folder> m_folders;
    QHash<QString, Setback> m_setbacks; // by path
    Outage m_outage;
    std::function<bool()> m_giveWay;
    bool m_stopped = false; // this tick's scan ended at a transport failure or gave way
};

} // namespace tolvane
