#pragma once

#include "app/PasswordStore.h"
#include "core/Settings.h"

#include <QSettings>
#include <QString>

namespace tolvane {

// The nine values in the per-user INI file ([Settings] and [Pin]) and the
// password in the credential store. Knows nothing of the window: the window
// turns the texts into control states and back.
class SettingsStore {
public:
    explicit SettingsStore(PasswordStore &passwords);

    // Throws tolvane::Error when the file exists but cannot be read.
    void checkReadable() const;

    // The stored text, or the default when the key is absent.
    QString value(const QString &section, const QString &key, const QString &fallback) const;

    // The password: a clear [Settings] Serial in the file is moved into the
    // credential store and removed from the file once the store holds it;
    // otherwise the store's value. When no store can be reached the password
    // lives only in this run (see passwordStoreReachable).
    QString loadSerial();
    bool passwordStoreReachable() const { return m_storeReachable; }

    struct SaveResult {
        bool passwordStoredSafely = true;
        QString passwordError;
    };
    // Writes every value in order: the card files in cardFolder are deleted first,
    // then the values; the password goes to the credential store. Throws
    // tolvane::Error at the first step that fails (the rest is not written).
    SaveResult save(const Settings &settings, const QString &cardFolder);

private:
    void sync();

    PasswordStore &m_passwords;
    std::unique_ptr<QSettings> m_file;
    bool m_storeReachable = true;
};

// "Settings"/"Type" as an option index: the leading number rounded to a 16-bit
// integer; throws tolvane::Error unless it names option 0 or 1.
int optionIndexFromText(const QString &text);
// The same as a connection kind: 0 remote desktop, 1 cloud.
ConnectionMode connectionFromText(const QString &text);

// A stored list position ("Pin"/"Type", or "Pin"/"CCVPosPort" minus one): -1 for
// an empty text (no selection), otherwise the leading number rounded to a 16-bit
// integer; throws tolvane::Error when that is not -1 and not a position of a list
// of count items.
int listPositionFromText(const QString &text, int count, int offset = 0);

} // namespace tolvane
