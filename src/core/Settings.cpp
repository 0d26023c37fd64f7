/*
 * Reads the [Advanced] group of the per-user INI file into an Advanced value, falling back to a
 * default for each key separately. Each call to openSettingsFile creates a new QSettings, so
 * loadAdvanced reads the values on disk at the moment it runs.
 */
#include "core/Settings.h"

#include "core/Places.h"

#include <QDir>
#include <QSettings>

namespace tolvane {

// A configured device name always wins; the COM port number is used only when none is set.
QString Advanced::serialDeviceFor(int comPort) const {
    if (!pinSerialDevice.isEmpty())
        return pinSerialDevice;
    return serialDeviceName(comPort);
}

std::unique_ptr<QSettings> openSettingsFile() {
    return std::make_unique<QSettings>(QSettings::IniFormat, QSettings::UserScope,
                                       QStringLiteral("Tolvane"), QStringLiteral("Tolvane"));
}

QString settingsFilePath() {
    // The QSettings is opened only to ask for its path, and that path is known even before the
    // file exists.
    return openSettingsFile()->fileName();
}

// Surrounding spaces are trimmed: " 4102 " gives 4102. An absent key, "abc", "0" or "70000" all
// give the fallback.
static quint16 portValue(const QSettings &store, const QString &key, quint16 fallback) {
    bool ok = false;
    const uint port = store.value(key).toString().trimmed().toUInt(&ok);
    return ok && port > 0 && port <= 65535 ? static_cast<quint16>(port) : fallback;
}

// true, 1, yes, ja, on (any case) are true; anything else is false.
static bool flagValue(const QSettings &store, const QString &key) {
    const QString text = store.value(key).toString().trimmed().toLower();
    return text == QLatin1String("true") || text == QLatin1String("1") ||
           text == QLatin1String("yes") || text == QLatin1String("ja") ||
           text == QLatin1String("on");
}

Advanced loadAdvanced() {
    const std::unique_ptr<QSettings> file = openSettingsFile();
    QSettings &store = *file;
    // Every key below is read inside the Advanced group.
    store.beginGroup(QStringLiteral("Advanced"));
    Advanced advanced;
    advanced.cloudUrl = store.value(QStringLiteral("CloudUrl")).toString();
    advanced.caFile = store.value(QStringLiteral("CaFile")).toString();
    advanced.cardFolder = store.value(QStringLiteral("CardFolder")).toString();
    // Both an absent key and an empty value lead to defaultCardFolder.
    if (advanced.cardFolder.isEmpty())
        advanced.cardFolder = defaultCardFolder();
    advanced.etosListenPort = portValue(store, QStringLiteral("EtosListenPort"), 600);
    advanced.etosCatalogPort = portValue(store, QStringLiteral("EtosCatalogPort"), 500);
    advanced.pinSerialDevice = store.value(QStringLiteral("PinSerialDevice")).toString();
    advanced.pinDevicePort = portValue(store, QStringLiteral("PinDevicePort"), 4102);
    advanced.cscaFolder = store.value(QStringLiteral("CscaFolder")).toString();
    advanced.crlFile = store.value(QStringLiteral("CrlFile")).toString();
    // An absent key or any unrecognised text, such as "nee", gives false.
    advanced.rejectUnverifiedCards = flagValue(store, QStringLiteral("RejectUnverifiedCards"));
    return advanced;
}

} // namespace tolvane
