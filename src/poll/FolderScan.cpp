#include "poll/FolderScan.h"

#include "core/Error.h"
#include "core/Labels.h"
#include "core/Logging.h"

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>

#include <algorithm>
#include <utility>

namespace tolvane {

namespace {

// The companion's lower-case name for a file of the invoices folder, or empty.
QString companionName(const QString &lowerName) {
    if (lowerName.endsWith(QLatin1String(".xml")))
        return lowerName.chopped(4) + QLatin1String(".pdf");
    if (lowerName.endsWith(QLatin1String(".pdf")))
        return lowerName.chopped(4) + QLatin1String(".xml");
    return {};
}

constexpr int kNoCompanion = -1;
constexpr int kCompanionWaits = -2;

qint64 monotonicMs() {
    static QElapsedTimer clock = [] {
        QElapsedTimer started;
        started.start();
        return started;
    }();
    return clock.elapsed();
}

QString joined(const QString &folder, const QString &name) {
    return folder.endsWith(QLatin1Char('/')) ? folder + name : folder + QLatin1Char('/') + name;
}

} // namespace

FolderScan::FolderScan(Reporter &reporter, Uploader upload, qint64 drainBudgetMs, SentRecord *sent,
                       Clock clock)
    : m_reporter(reporter), m_upload(std::move(upload)), m_drainBudgetMs(drainBudgetMs),
      m_ownSent(sent ? nullptr : std::make_unique<SentRecord>(QString())),
      m_sent(sent ? sent : m_ownSent.get()), m_clock(clock ? std::move(clock) : monotonicMs) {}

void FolderScan::scan(const SettingsSource &settings) {
    run(settings, Pass::Full);
}

void FolderScan::goOn(const SettingsSource &settings) {
    run(settings, Pass::GoOn);
}

bool FolderScan::goesOn() const {
    return !m_outage.active() && std::any_of(m_folders.cbegin(), m_folders.cend(),
                                             [](const Folder &f) { return f.listing.has_value(); });
}

void FolderScan::run(const SettingsSource &settings, Pass pass) {
    m_stopped = false;
    if (!m_outage.mayTry(m_clock()))
        return; // the service was unreachable a moment ago: wait out the delay
    const int folders = static_cast<int>(settings().linkedFolders.size());
    m_folders.resize(folders);
    for (int index = 0; index < folders && !m_stopped; ++index)
        scanFolder(static_cast<qint16>(index), settings().linkedFolders.value(index), pass);
}

int FolderScan::waitingDocuments() const {
    int waiting = 0;
    for (const Folder &folder : m_folders)
        waiting += folder.waiting;
    return waiting;
}

void FolderScan::scanFolder(qint16 index, const QString &folder, Pass pass) {
    Folder &state = m_folders[index];
    const bool leftOver = state.listing && state.listing->folder == folder;
    if (pass == Pass::GoOn && !leftOver) {
        state.listing.reset(); // the folder changed since: listed by the next full scan
        return;
    }
    if (folder.isEmpty()) {
        state = {};
        return;
    }
    if (!folderUsable(state, folder))
        return;
    if (leftOver)
        state.listing->continued = true;
    else if (!startListing(index, folder, state))
        return;
    const Drained drained = drain(index, *state.listing);
    state.waiting = static_cast<int>(std::count_if(state.listing->entries.cbegin(),
                                                   state.listing->entries.cend(),
                                                   [](const Entry &entry) { return !entry.done; }));
    if (drained != Drained::TimeUp)
        state.listing.reset();
}

// A linked folder that is gone or is no folder is reported once, until it is back.
bool FolderScan::folderUsable(Folder &state, const QString &folder) {
    const QFileInfo info(folder);
    QString problem;
    if (!info.exists())
        problem = QStringLiteral("De gekoppelde map %1 bestaat niet (meer)")
                      .arg(QDir::toNativeSeparators(folder));
    else if (!info.isDir())
        problem = QStringLiteral("%1 is geen map").arg(QDir::toNativeSeparators(folder));
    if (problem.isEmpty())
        return true;
    const QString reported = state.problem;
    state = {};
    state.problem = reported;
    reportFolder(state, problem);
    return false;
}

void FolderScan::reportFolder(Folder &state, const QString &problem) {
    if (state.problem == problem)
        return;
    state.problem = problem;
    m_reporter.ReportError(labels::TmrCheckCardTimer, problem);
}

bool FolderScan::startListing(qint16 index, const QString &folder, Folder &state) {
    Listing listing;
    listing.folder = folder;
    listing.listedAt = m_clock();
    try {
        listing.entries = list(folder);
    } catch (const Error &error) {
        const QString reported = state.problem;
        state = {};
        state.problem = reported;
        reportFolder(state, error.description());
        return false;
    }
    state.problem.clear();
    QHash<QString, Stamp> seenNow;
    for (int i = 0; i < listing.entries.size(); ++i) {
        const Entry &entry = listing.entries[i];
        seenNow.insert(entry.path, entry.stamp);
        if (index == kInvoicesFolder)
            listing.byLowerName[entry.name.toLower()].append(i);
    }
    listing.before = std::exchange(state.seen, std::move(seenNow));
    state.listing = std::move(listing);
    m_sent->forgetGoneIn(folder);
    return true;
}

QList<FolderScan::Entry> FolderScan::list(const QString &folder) const {
    QList<Entry> entries;
    for (const plainfile::Listed &file : plainfile::list(folder))
        entries.append({file.name, joined(folder, file.name), file.stamp});
    return entries;
}

// A file of a fresh listing waits unless the listing before saw it just so. In a
// listing taken up again by a later scan that is at least kSettleMs old, the look
// before each upload is the second one.
bool FolderScan::waits(const Listing &listing, const Entry &entry) const {
    if (listing.continued && m_clock() - listing.listedAt >= kSettleMs)
        return false;
    const auto seen = listing.before.constFind(entry.path);
    return seen == listing.before.constEnd() || *seen != entry.stamp;
}

bool FolderScan::ready(Listing &listing, Entry &entry) {
    if (entry.done || waits(listing, entry))
        return false;
    const Stamp now = plainfile::stampOf(entry.path);
    if (!now.exists()) {
        entry.done = true; // vanished: a fresh listing would not show it
        return false;
    }
    if (now != entry.stamp)
        return false; // being written since the listing
    if (m_sent->contains(entry.path, now)) {
        entry.done = true; // accepted before, could not be deleted
        return false;
    }
    const auto setback = m_setbacks.constFind(entry.path);
    if (setback != m_setbacks.constEnd()) {
        if (setback->stamp != now) {
            m_setbacks.remove(entry.path); // changed: tried afresh
        } else if (setback->outcome == UploadOutcome::Unreadable || m_clock() < setback->retryAt) {
            return false;
        }
    }
    return true;
}

int FolderScan::companionOf(Listing &listing, const Entry &entry) {
    const QString wanted = companionName(entry.name.toLower());
    if (wanted.isEmpty())
        return kNoCompanion;
    for (const int candidate : listing.byLowerName.value(wanted)) {
        Entry &companion = listing.entries[candidate];
        if (companion.done)
            continue;
        if (!plainfile::stampOf(companion.path).exists()) {
            companion.done = true; // vanished since the listing
            continue;
        }
        if (!ready(listing, companion))
            return kCompanionWaits;
        return candidate;
    }
    return kNoCompanion;
}

FolderScan::Drained FolderScan::drain(qint16 index, Listing &listing) {
    QElapsedTimer clock;
    clock.start();
    int uploads = 0;
    for (; listing.next < listing.entries.size(); ++listing.next) {
        Entry &entry = listing.entries[listing.next];
        if (!ready(listing, entry))
            continue;
        int companion = kNoCompanion;
        if (index == kInvoicesFolder) {
            companion = companionOf(listing, entry);
            if (companion == kCompanionWaits)
                continue;
        }
        if (uploads > 0 && clock.elapsed() >= m_drainBudgetMs)
            return Drained::TimeUp; // the rest waits for the next scan
        if (uploads > 0 && m_giveWay && m_giveWay()) {
            m_stopped = true; // and so does the next folder
            return Drained::TimeUp;
        }
        ++uploads;

        const QString companionPath =
            companion == kNoCompanion ? QString() : listing.entries[companion].path;
        const UploadOutcome outcome = send(index, entry, companionPath);
        settle(outcome, entry);
        if (companion != kNoCompanion && outcome != UploadOutcome::Accepted)
            settle(outcome, listing.entries[companion]);
        switch (outcome) {
        case UploadOutcome::Accepted:
            deleteSent(listing, entry, companion);
            break;
        case UploadOutcome::Refused:
        case UploadOutcome::Unreadable:
            break; // this one waits; the files after it go on
        case UploadOutcome::Unreachable:
            m_stopped = true; // every upload would fail now
            return Drained::Stopped;
        }
    }
    return Drained::Done;
}

UploadOutcome FolderScan::send(qint16 index, const Entry &entry, const QString &companion) {
    UploadOutcome outcome = UploadOutcome::Unreadable;
    guarded(m_reporter, labels::TmrCheckCardTimer,
            [&] { outcome = m_upload(index, entry.path, companion, m_outage.active()); });
    qCDebug(lcPoll).noquote() << "upload" << entry.name << static_cast<int>(outcome);
    return outcome;
}

// Remembers how an upload went: the outage, and the document's own setback.
void FolderScan::settle(UploadOutcome outcome, const Entry &entry) {
    const qint64 now = m_clock();
    switch (outcome) {
    case UploadOutcome::Accepted:
        m_setbacks.remove(entry.path);
        if (m_outage.recovered())
            qCInfo(lcPoll) << "the service can be reached again";
        break;
    case UploadOutcome::Refused: {
        Setback &setback = m_setbacks[entry.path];
        if (setback.stamp != entry.stamp || setback.outcome != UploadOutcome::Refused)
            setback = {entry.stamp, UploadOutcome::Refused, 0, 0};
        ++setback.refusals;
        setback.retryAt = now + kRefusedBackoff.delayMs(setback.refusals);
        qCInfo(lcPoll).noquote() << "refused by the service:" << entry.name;
        break;
    }
    case UploadOutcome::Unreadable:
        m_setbacks.insert(entry.path, {entry.stamp, UploadOutcome::Unreadable, 0, 0});
        break;
    case UploadOutcome::Unreachable:
        if (m_outage.failed(now, QDateTime::currentMSecsSinceEpoch()))
            qCInfo(lcPoll) << "the service cannot be reached";
        break;
    }
}

// After "OK": both halves of a pair are deleted only when both are still as they
// were sent; a half that changed keeps the pair for the next upload. A file that
// cannot be deleted is reported and recorded, so it is not sent again.
void FolderScan::deleteSent(Listing &listing, Entry &entry, int companion) {
    QList<Entry *> sent{&entry};
    if (companion != kNoCompanion)
        sent.append(&listing.entries[companion]);
    bool unchanged = true;
    for (Entry *file : sent) {
        file->done = true; // whatever happens now, not taken again in this listing
        const Stamp now = plainfile::stampOf(file->path);
        unchanged = unchanged && (!now.exists() || now == file->stamp);
    }
    if (!unchanged)
        return; // changed since it was sent: kept, and sent again once it settles
    for (Entry *file : sent) {
        if (!guarded(m_reporter, labels::TmrCheckCardTimer, [&] { plainfile::remove(file->path); }))
            m_sent->add(file->path, file->stamp);
    }
}

} // namespace tolvane
