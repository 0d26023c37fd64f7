#pragma once

#include "app/PasswordStore.h"
#include "core/Settings.h"

#include <QSettings>
#include <QString>
#include <QStringList>
#include <optional>

namespace tolvane {

// Where one of the nine values lives in the per-user INI file, and what it reads
// as when it is absent. The one table of those keys: the store reads and writes
// through it, start-up reads through it.
struct IniKey {
    QString section;
    QString name;
    QString fallback;
};

namespace ini {
inline const IniKey Connection{QStringLiteral("Settings"), QStringLiteral("Type"),
                               QStringLiteral("0")};
inline const IniKey AccountKey{QStringLiteral("Settings"), QStringLiteral("CDKey"), {}};
// The password's old place: only read, to move it into the credential store.
inline const IniKey Password{QStringLiteral("Settings"), QStringLiteral("Serial"), {}};
inline const IniKey PinTerminal{QStringLiteral("Pin"), QStringLiteral("Type"), {}};
inline const IniKey ComPort{QStringLiteral("Pin"), QStringLiteral("CCVPosPort"), {}};
inline const IniKey TerminalServer{QStringLiteral("Pin"), QStringLiteral("CCVClientServer"), {}};
inline const IniKey TerminalPort{QStringLiteral("Pin"), QStringLiteral("CCVClientPoort"),
                                 QStringLiteral("1864")};
// Path0, Path1: the linked folders by their index.
inline IniKey linkedFolder(qsizetype index) {
    return {QStringLiteral("Settings"), QStringLiteral("Path%1").arg(index), {}};
}
} // namespace ini

// The nine values in the per-user INI file ([Settings] and [Pin]) and the
// password in the credential store. Knows nothing of the window: the window
// turns the texts into control states and back.
class SettingsStore {
public:
    explicit SettingsStore(PasswordStore &passwords);

    // Throws tolvane::Error when the file exists but cannot be read.
    void checkReadable() const;

    // The stored text, or the key's fallback when the key is absent.
    QString value(const IniKey &key) const;
    // Whether the program was configured: [Settings] Type holds a text.
    bool configured() const;

    // The password: a clear [Settings] Serial in the file is moved into the
    // credential store and removed from the file once the store holds it;
    // otherwise the store's value. When no store can be reached the password
    // lives only in this run (see passwordStoreReachable), and the result is
    // empty: nothing is known of the password (see passwordKnown).
    QString loadSerial();
    bool passwordStoreReachable() const { return m_storeReachable; }
    // Whether the password was loaded (from the store or the file). Until it is,
    // a save leaves the stored password alone unless a new one was typed.
    bool passwordKnown() const { return m_passwordKnown; }
    // Why the store did not answer, as it said it.
    QString passwordStoreError() const { return m_storeError; }

    struct SaveResult {
        bool passwordStoredSafely = true;
        QString passwordError;
        // The card files that could not be deleted, with the reason each: the
        // values were written all the same.
        QStringList cardFileErrors;
    };
    // Deletes the card files in cardFolder, then writes every value in order; the
    // password goes to the credential store, and only when it is known or was
    // typed (passwordTyped: true where the caller cannot tell) and differs from
    // what the store holds, so that a password that could not be loaded is never
    // overwritten by an empty box. A card file that
    // cannot be deleted is listed in the result and the save goes on. Throws
    // tolvane::Error when the file cannot be written.
    SaveResult save(const Settings &settings, const QString &cardFolder, bool passwordTyped = true);

private:
    QString storedOr(const IniKey &key, const QString &fallback) const;
    void write(const IniKey &key, const QString &text);
    void sync();

    PasswordStore &m_passwords;
    std::unique_ptr<QSettings> m_file;
    bool m_storeReachable = true;
    bool m_passwordKnown = false;
    QString m_storeError;
    std::optional<QString> m_inStore; // what the store holds, as far as this run knows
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
