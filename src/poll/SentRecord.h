#pragma once

#include "core/PlainFile.h"

#include <QHash>
#include <QString>

namespace tolvane {

// Documents the service accepted that could not be deleted afterwards, kept in a
// small per-user file so that such a document is never sent again while it is
// unchanged, across ticks and restarts. An entry goes when its file goes or
// changes. Keyed by the file's real path, with its size, time and identity.
class SentRecord {
public:
    // The user's record: "Tolvane/sent" in the per-user data folder.
    static QString defaultPath();

    // path: where the record is kept; empty keeps it in memory only.
    explicit SentRecord(QString path = defaultPath());

    bool contains(const QString &file, const plainfile::Stamp &stamp) const;
    void add(const QString &file, const plainfile::Stamp &stamp);
    // Drops the entries of files in folder that are gone or have changed.
    void forgetGoneIn(const QString &folder);
    qsizetype size() const { return m_entries.size(); }

private:
    void load();
    void save() const;

    QString m_path;
    QHash<QByteArray, plainfile::Stamp> m_entries; // native path -> stamp when sent
};

} // namespace tolvane
