#include "poll/FolderScan.h"

#include "core/CardFiles.h"
#include "core/Error.h"
#include "core/Labels.h"

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFileInfo>

#include <utility>

namespace tolvane {

namespace {

FileStamp stampOfInfo(const QFileInfo &info) {
    return {info.size(), info.fileTime(QFileDevice::FileModificationTime).toMSecsSinceEpoch()};
}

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

} // namespace

FileStamp stampOf(const QString &path) {
    const QFileInfo info(path);
    if (!info.isFile() || info.isHidden())
        return {};
    return stampOfInfo(info);
}

FolderScan::FolderScan(Reporter &reporter, Uploader upload, qint64 drainBudgetMs)
    : m_reporter(reporter), m_upload(std::move(upload)), m_drainBudgetMs(drainBudgetMs) {}

void FolderScan::scan(const SettingsSource &settings) {
    const int folders = static_cast<int>(settings().linkedFolders.size());
    m_folders.resize(folders);
    for (int index = 0; index < folders; ++index)
        scanFolder(static_cast<qint16>(index), settings().linkedFolders.value(index));
}

void FolderScan::scanFolder(qint16 index, const QString &folder) {
    Folder &state = m_folders[index];
    if (folder.isEmpty() || !QFileInfo::exists(folder)) {
        state = {};
        return;
    }
    if (state.listing && state.listing->folder == folder)
        state.listing->continued = true;
    else if (!startListing(index, folder, state))
        return;
    const bool stillGoing = drain(index, *state.listing);
    if (!stillGoing || state.listing->next >= state.listing->entries.size())
        state.listing.reset();
}

bool FolderScan::startListing(qint16 index, const QString &folder, Folder &state) {
    Listing listing;
    listing.folder = folder;
    if (!guarded(m_reporter, labels::TmrCheckCardTimer, [&] { listing.entries = list(folder); })) {
        state = {};
        return false;
    }
    QHash<QString, FileStamp> seenNow;
    for (int i = 0; i < listing.entries.size(); ++i) {
        const Entry &entry = listing.entries[i];
        seenNow.insert(entry.path, entry.stamp);
        if (index == 0)
            listing.byLowerName[entry.name.toLower()].append(i);
    }
    listing.before = std::exchange(state.seen, std::move(seenNow));
    state.listing = std::move(listing);
    return true;
}

QList<FolderScan::Entry> FolderScan::list(const QString &folder) const {
    const QFileInfo folderInfo(folder);
    if (!folderInfo.isDir())
        throw Error(QStringLiteral("%1 is geen map").arg(QDir::toNativeSeparators(folder)));
    if (!QDir(folder).isReadable())
        throw Error(QStringLiteral("Kan map %1 niet lezen").arg(QDir::toNativeSeparators(folder)));
    // Plain files only: without QDir::Hidden and QDir::System the listing leaves out
    // hidden files (a leading "." on Unix), sockets, pipes, devices and broken links.
    QList<Entry> entries;
    QDirIterator it(folder, QDir::Files);
    while (it.hasNext()) {
        const QFileInfo info = it.nextFileInfo();
        entries.append({info.fileName(), info.filePath(), stampOfInfo(info)});
    }
    return entries;
}

// A file of a fresh listing waits unless the listing before saw it just so. A
// listing taken up again by a later scan was made a scan ago: the look before each
// upload is the second one.
bool FolderScan::waits(const Listing &listing, const Entry &entry) const {
    if (listing.continued)
        return false;
    const auto seen = listing.before.constFind(entry.path);
    return seen == listing.before.constEnd() || *seen != entry.stamp;
}

int FolderScan::companionOf(Listing &listing, const Entry &entry) const {
    const QString wanted = companionName(entry.name.toLower());
    if (wanted.isEmpty())
        return kNoCompanion;
    for (const int candidate : listing.byLowerName.value(wanted)) {
        Entry &companion = listing.entries[candidate];
        if (companion.done)
            continue;
        const FileStamp now = stampOf(companion.path);
        if (now.size < 0) {
            companion.done = true; // vanished since the listing
            continue;
        }
        if (waits(listing, companion) || now != companion.stamp)
            return kCompanionWaits;
        return candidate;
    }
    return kNoCompanion;
}

bool FolderScan::drain(qint16 index, Listing &listing) {
    QElapsedTimer clock;
    clock.start();
    int uploads = 0;
    for (; listing.next < listing.entries.size(); ++listing.next) {
        Entry &entry = listing.entries[listing.next];
        if (entry.done || waits(listing, entry))
            continue;
        const FileStamp now = stampOf(entry.path);
        if (now.size < 0) {
            entry.done = true; // vanished: a fresh listing would not show it
            continue;
        }
        if (now != entry.stamp)
            continue; // being written since the listing

        int companion = kNoCompanion;
        if (index == 0) {
            companion = companionOf(listing, entry);
            if (companion == kCompanionWaits)
                continue;
        }
        if (uploads > 0 && clock.elapsed() >= m_drainBudgetMs)
            return true; // the rest waits for the next scan
        ++uploads;
        const QString companionPath =
            companion == kNoCompanion ? QString() : listing.entries[companion].path;

        bool accepted = false;
        guarded(m_reporter, labels::TmrCheckCardTimer,
                [&] { accepted = m_upload(index, entry.path, companionPath); });
        if (!accepted)
            return false; // this file and the rest wait for the next tick
        deleteSent(entry);
        if (companion != kNoCompanion)
            deleteSent(listing.entries[companion]);
    }
    return true;
}

void FolderScan::deleteSent(Entry &entry) {
    // Whatever happens now, the file is not taken again in this scan: a file that
    // cannot be deleted would otherwise be uploaded over and over.
    entry.done = true;
    const FileStamp now = stampOf(entry.path);
    if (now.size >= 0 && now != entry.stamp)
        return; // changed since it was sent: kept, and sent again once it settles
    guarded(m_reporter, labels::TmrCheckCardTimer, [&] { deleteFileIfExists(entry.path); });
}

} // namespace tolvane
