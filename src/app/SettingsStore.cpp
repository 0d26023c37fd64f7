#include "app/SettingsStore.h"

#include "core/CardFiles.h"
#include "core/Error.h"
#include "core/Numbers.h"

#include <QDir>
#include <QFileInfo>

namespace tolvane {

static QString keyOf(const IniKey &key) {
    return key.section + QLatin1Char('/') + key.name;
}

SettingsStore::SettingsStore(PasswordStore &passwords)
    : m_passwords(passwords), m_file(openSettingsFile()) {}

void SettingsStore::checkReadable() const {
    const QFileInfo info(m_file->fileName());
    if ((info.exists() && (!info.isFile() || !info.isReadable())) ||
        m_file->status() != QSettings::NoError)
        throw Error(QStringLiteral("Het instellingenbestand %1 kan niet worden gelezen")
                        .arg(QDir::toNativeSeparators(m_file->fileName())));
}

QString SettingsStore::value(const IniKey &key) const {
    return storedOr(key, key.fallback);
}

bool SettingsStore::configured() const {
    return !storedOr(ini::Connection, {}).isEmpty();
}

QString SettingsStore::storedOr(const IniKey &key, const QString &fallback) const {
    const QVariant stored = m_file->value(keyOf(key));
    if (!stored.isValid())
        return fallback;
    // An unquoted value with commas, written by hand, reads as a list.
    if (stored.typeId() == QMetaType::QStringList)
        return stored.toStringList().join(QLatin1Char(','));
    return stored.toString();
}

QString SettingsStore::loadSerial() {
    const QString legacyKey = keyOf(ini::Password);
    if (m_file->contains(legacyKey)) {
        const QString password = value(ini::Password);
        m_passwordKnown = true;
        QString error;
        m_storeReachable = m_passwords.write(password, &error);
        if (m_storeReachable) {
            m_inStore = password;
            // Only now that the store has it; a file that cannot be written keeps
            // it until the next save succeeds.
            m_file->remove(legacyKey);
            m_file->sync();
        }
        return password;
    }
    const PasswordStore::ReadResult stored = m_passwords.read();
    m_storeReachable = stored.reachable;
    m_storeError = stored.error;
    if (!stored.reachable)
        return {};
    m_passwordKnown = true;
    m_inStore = stored.found ? stored.password : QString();
    return *m_inStore;
}

void SettingsStore::write(const IniKey &key, const QString &text) {
    m_file->setValue(keyOf(key), text);
}

void SettingsStore::sync() {
    m_file->sync();
    if (m_file->status() != QSettings::NoError)
        throw Error(QStringLiteral("Het instellingenbestand %1 kan niet worden geschreven")
                        .arg(QDir::toNativeSeparators(m_file->fileName())));
}

SettingsStore::SaveResult SettingsStore::save(const Settings &settings, const QString &cardFolder,
                                              bool passwordTyped) {
    SaveResult result;
    // A save always clears the card files; one held open elsewhere (by the remote-
    // desktop client, say) is reported, and the values are written all the same.
    for (const QString &name : cardFileNames()) {
        try {
            deleteFileIfExists(cardFilePath(cardFolder, name));
        } catch (const Error &error) {
            result.cardFileErrors << error.description();
        }
    }

    write(ini::Connection, settings.cloudMode() ? QStringLiteral("1") : QStringLiteral("0"));
    write(ini::AccountKey, settings.accountKey);

    // The password never goes into the file. A clear one left there from before
    // stays until the store holds the password, so nothing is lost. A password
    // that could not be loaded is not overwritten by the empty box.
    const bool worthWriting =
        (m_passwordKnown || passwordTyped) && (!m_inStore || *m_inStore != settings.password);
    QString error;
    if (!worthWriting) {
        // nothing to store
    } else if (m_passwords.write(settings.password, &error)) {
        m_storeReachable = true;
        m_passwordKnown = true;
        m_inStore = settings.password;
        m_file->remove(keyOf(ini::Password));
    } else {
        m_storeReachable = false;
        result.passwordStoredSafely = false;
        result.passwordError = error;
    }

    write(ini::PinTerminal, QString::number(static_cast<int>(settings.pinTerminal)));
    write(ini::ComPort, QString::number(settings.comPort));
    write(ini::TerminalServer, settings.terminalServer);
    write(ini::TerminalPort, settings.terminalPort);
    for (qsizetype i = 0; i < settings.linkedFolders.size(); ++i)
        write(ini::linkedFolder(i), settings.linkedFolders[i]);
    sync();
    return result;
}

static int toInt16HalfEven(double value) {
    const qint32 whole = toInt32HalfEven(value);
    if (whole < -32768 || whole > 32767)
        throw Error(QStringLiteral("Overflow"));
    return whole;
}

ConnectionMode connectionFromText(const QString &text) {
    return optionIndexFromText(text) == 1 ? ConnectionMode::Cloud : ConnectionMode::RemoteDesktop;
}

int optionIndexFromText(const QString &text) {
    const int index = toInt16HalfEven(leadingNumber(text));
    if (index != 0 && index != 1)
        throw Error(QStringLiteral("Er is geen verbindingssoort %1").arg(index));
    return index;
}

int listPositionFromText(const QString &text, int count, int offset) {
    if (text.isEmpty())
        return -1;
    const int position = toInt16HalfEven(leadingNumber(text)) + offset;
    if (position < -1 || position >= count)
        throw Error(QStringLiteral("Er is geen keuze %1 in de lijst").arg(text));
    return position;
}

} // namespace tolvane
