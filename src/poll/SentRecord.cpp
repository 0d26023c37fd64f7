/*
 * Keeps a per-user record of documents already accepted: a hash from a file's native path bytes to
 * the stamp it had when sent, mirrored to a compact JSON file. The constructor loads the file
 * once. Each add, and each pruning that drops something, rewrites the whole file through
 * QSaveFile, which replaces the old file only on commit. An empty path keeps the record in memory
 * only, because load and save then return at once. A lookup matches only when the stored stamp
 * equals the one given, so a changed file counts as not yet sent.
 */
#include "poll/SentRecord.h"

#include "core/Logging.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <QStandardPaths>

namespace tolvane {

QString SentRecord::defaultPath() {
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) +
           QStringLiteral("/Tolvane/sent");
}

SentRecord::SentRecord(QString path) : m_path(std::move(path)) {
    load();
}

bool SentRecord::contains(const QString &file, const plainfile::Stamp &stamp) const {
    // The key is built the same way as in add, so both calls agree on the path's bytes. The same
    // path with a different stamp gives false.
    const auto found = m_entries.constFind(plainfile::nativePath(file));
    return found != m_entries.constEnd() && *found == stamp;
}

void SentRecord::add(const QString &file, const plainfile::Stamp &stamp) {
    m_entries.insert(plainfile::nativePath(file), stamp);
    save();
}

void SentRecord::forgetGoneIn(const QString &folder) {
    // The trailing '/' stops folder "/a/b" from also matching entries under "/a/bc".
    const QByteArray prefix = plainfile::nativePath(folder) + '/';
    bool changed = false;
    for (auto it = m_entries.begin(); it != m_entries.end();) {
        // The stamp is read from disk now. An entry is dropped when that stamp differs from the
        // one kept.
        if (it.key().startsWith(prefix) &&
            plainfile::stampOf(plainfile::fromNativePath(it.key())) != it.value()) {
            // erase returns the next element, so the loop only advances by hand in the else
            // branch.
            it = m_entries.erase(it);
            changed = true;
        } else {
            ++it;
        }
    }
    // The file is rewritten only when an entry went.
    if (changed)
        save();
}

void SentRecord::load() {
    if (m_path.isEmpty())
        return;
    QFile file(m_path);
    if (!file.open(QIODevice::ReadOnly))
        return;
    // At most 4 MiB is read. A truncated or malformed file gives a null document whose array() is
    // empty, so the record then starts empty.
    const QJsonArray entries = QJsonDocument::fromJson(file.read(4 * 1024 * 1024)).array();
    for (const QJsonValue &value : entries) {
        const QJsonObject entry = value.toObject();
        plainfile::Stamp stamp;
        // A missing size becomes -1.
        stamp.size = entry.value(QStringLiteral("size")).toInteger(-1);
        stamp.modifiedMs = entry.value(QStringLiteral("modified")).toInteger();
        // Device and inode were saved as signed 64-bit values, and here they are cast back to
        // unsigned, mirroring save.
        stamp.device = static_cast<quint64>(entry.value(QStringLiteral("device")).toInteger());
        stamp.inode = static_cast<quint64>(entry.value(QStringLiteral("inode")).toInteger());
        // Paths are stored as base64, so bytes that are not valid text survive the round trip
        // through JSON.
        const QByteArray path =
            QByteArray::fromBase64(entry.value(QStringLiteral("path")).toString().toLatin1());
        // Entries with an empty path, or whose stamp does not satisfy exists(), are skipped.
        if (!path.isEmpty() && stamp.exists())
            m_entries.insert(path, stamp);
    }
}

void SentRecord::save() const {
    if (m_path.isEmpty())
        return;
    QJsonArray entries;
    for (auto it = m_entries.constBegin(); it != m_entries.constEnd(); ++it) {
        entries.append(QJsonObject{
            {QStringLiteral("path"), QString::fromLatin1(it.key().toBase64())},
            {QStringLiteral("size"), it->size},
            {QStringLiteral("modified"), it->modifiedMs},
            {QStringLiteral("device"), static_cast<qint64>(it->device)},
            {QStringLiteral("inode"), static_cast<qint64>(it->inode)},
        });
    }
    // The parent folder is created first, so a first save into a new data folder can succeed.
    QDir().mkpath(QFileInfo(m_path).absolutePath());
    QSaveFile file(m_path);
    // A failed write is only logged. The entries in memory stay as they are and are written again
    // on the next save.
    if (!file.open(QIODevice::WriteOnly) ||
        file.write(QJsonDocument(entries).toJson(QJsonDocument::Compact)) < 0 || !file.commit())
        qCWarning(lcPoll).noquote() << "the record of sent documents cannot be written:" << m_path;
}

} // namespace tolvane
