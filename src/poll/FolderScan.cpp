#include "poll/FolderScan.h"

#include "core/CardFiles.h"
#include "core/Error.h"
#include "core/Labels.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>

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

FolderScan::FolderScan(Reporter &reporter, Uploader upload)
    : m_reporter(reporter), m_upload(std::move(upload)) {}

void FolderScan::scan(const SettingsSource &settings) {
    QHash<QString, FileStamp> seenNow;
    const int folders = static_cast<int>(settings().linkedFolders.size());
    for (int index = 0; index < folders; ++index)
        scanFolder(static_cast<qint16>(index), settings().linkedFolders.value(index), seenNow);
    m_seen = std::move(seenNow);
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

bool FolderScan::waits(const Entry &entry) const {
    const auto seen = m_seen.constFind(entry.path);
    return seen == m_seen.constEnd() || *seen != entry.stamp;
}

int FolderScan::companionOf(QList<Entry> &entries, const QHash<QString, QList<int>> &byLowerName,
                            const Entry &entry) const {
    const QString wanted = companionName(entry.name.toLower());
    if (wanted.isEmpty())
        return kNoCompanion;
    for (const int candidate : byLowerName.value(wanted)) {
        Entry &companion = entries[candidate];
        if (companion.done)
            continue;
        const FileStamp now = stampOf(companion.path);
        if (now.size < 0) {
            companion.done = true; // vanished since the listing
            continue;
        }
        if (waits(companion) || now != companion.stamp)
            return kCompanionWaits;
        return candidate;
    }
    return kNoCompanion;
}

void FolderScan::scanFolder(qint16 index, const QString &folder,
                            QHash<QString, FileStamp> &seenNow) {
    if (folder.isEmpty() || !QFileInfo::exists(folder))
        return;
    QList<Entry> entries;
    if (!guarded(m_reporter, labels::TmrCheckCardTimer, [&] { entries = list(folder); }))
        return;

    QHash<QString, QList<int>> byLowerName;
    for (int i = 0; i < entries.size(); ++i) {
        seenNow.insert(entries[i].path, entries[i].stamp);
        if (index == 0)
            byLowerName[entries[i].name.toLower()].append(i);
    }

    for (int i = 0; i < entries.size(); ++i) {
        Entry &entry = entries[i];
        if (entry.done || waits(entry))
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
            companion = companionOf(entries, byLowerName, entry);
            if (companion == kCompanionWaits)
                continue;
        }
        const QString companionPath =
            companion == kNoCompanion ? QString() : entries[companion].path;

        bool accepted = false;
        guarded(m_reporter, labels::TmrCheckCardTimer,
                [&] { accepted = m_upload(index, entry.path, companionPath); });
        if (!accepted)
            return; // this file and the rest wait for the next tick
        deleteSent(entry);
        if (companion != kNoCompanion)
            deleteSent(entries[companion]);
    }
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
