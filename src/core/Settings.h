#pragma once

#include <QString>
#include <QStringList>
#include <functional>

namespace tolvane {

// The nine settings as the window's controls hold them at this moment, plus the
// workstation address found at start-up. Every subsystem reads a fresh copy at the
// moment it needs a value (see SettingsSource), never the stored file.
struct Settings {
    int optSoort = 0;    // 0 "RDP-verbinding", 1 "Cloud-verbinding"
    QString txtCDKey;    // account key
    QString txtSerial;   // account password
    int cboPinType = -1; // -1 none, 0 "geen", 1 "CCV Vx570", 2 "CCV Vx570 Client"
    int cboPinPort = -1; // list position, -1 none; the COM port number is position + 1
    QString txtServer;   // terminal server address
    QString txtPoort;    // terminal server port, as typed
    QStringList txtPath{QString(), QString()}; // 0 "Rekeningen:", 1 "Documenten:"
    QString LocalIP;     // the workstation address; not a stored setting

    bool cloudMode() const { return optSoort == 1; }
};

using SettingsSource = std::function<Settings()>;

// The [Advanced] group: fixed parts of the program that tests, staging and
// packagers can point elsewhere. Read at start-up, never written.
struct Advanced {
    QString cloudUrl;       // scheme, host and port of the service; empty: production
    QString caFile;         // extra PEM bundle of trusted authorities
    QString cardFolder;     // folder of Card_A.txt, Card_B.txt, Card_C.txt
    quint16 etosListenPort = 600;
    quint16 etosCatalogPort = 500;
    QString pinSerialDevice; // device of the COM-port terminal; empty: from the port number

    // The serial device of COM port n (1 to 19) when pinSerialDevice is empty.
    QString serialDeviceFor(int comPort) const;
};

// The per-user INI file: $XDG_CONFIG_HOME/Tolvane/Tolvane.ini on Linux.
QString settingsFilePath();

// Reads [Advanced], falling back to the defaults for absent or unusable values.
Advanced loadAdvanced();

QString defaultCardFolder();

} // namespace tolvane
