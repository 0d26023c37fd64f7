#pragma once

#include <QSettings>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>

namespace tolvane {

// How the workstation reaches its data: only the card files for a remote-desktop
// client, or the cloud service for everything.
enum class ConnectionMode { RemoteDesktop = 0, Cloud = 1 };

// The payment terminal as chosen in the window: the list position, Unchosen when
// nothing is selected. The numbers are what the settings file and the account test
// carry.
enum class PinTerminalKind { Unchosen = -1, None = 0, Serial = 1, Network = 2 };

// The linked folders, by their index.
inline constexpr int kInvoicesFolder = 0;  // "Rekeningen:"
inline constexpr int kDocumentsFolder = 1; // "Documenten:"

// The nine settings as the window holds them at this moment, plus the workstation
// address found at start-up. Every subsystem reads a fresh copy at the moment it
// needs a value (see SettingsSource), never the stored file.
struct Settings {
    ConnectionMode connection = ConnectionMode::RemoteDesktop;
    QString accountKey;
    QString password;
    PinTerminalKind pinTerminal = PinTerminalKind::Unchosen;
    int comPort = 0;        // COM port of a serial terminal, 1 to 19; 0 when none is chosen
    QString terminalServer; // host of a network terminal
    QString terminalPort;   // its TCP port, as typed
    QStringList linkedFolders{QString(), QString()}; // kInvoicesFolder, kDocumentsFolder
    QString workstationAddress;                      // not stored: found at start-up

    bool cloudMode() const { return connection == ConnectionMode::Cloud; }
};

using SettingsSource = std::function<Settings()>;

// The [Advanced] group: fixed parts of the program that tests, staging and
// packagers can point elsewhere. Read at start-up, never written.
struct Advanced {
    QString cloudUrl;   // scheme, host and port of the service; empty: production
    QString caFile;     // extra PEM bundle of trusted authorities
    QString cardFolder; // folder of Card_A.txt, Card_B.txt, Card_C.txt
    quint16 etosListenPort = 600;
    quint16 etosCatalogPort = 500;
    QString pinSerialDevice;      // device of the COM-port terminal; empty: from the port number
    quint16 pinDevicePort = 4102; // where the network terminal delivers its device requests
    QString cscaFolder;           // further trusted roots of registration cards (PEM or DER files)
    QString crlFile;              // a revocation list of those roots; empty: none
    bool rejectUnverifiedCards = false; // a card not proven genuine is not passed on

    // The serial device of COM port n (1 to 19) when pinSerialDevice is empty.
    QString serialDeviceFor(int comPort) const;
};

// The per-user INI file, $XDG_CONFIG_HOME/Tolvane/Tolvane.ini on Linux. The one
// place that opens it.
std::unique_ptr<QSettings> openSettingsFile();
QString settingsFilePath();

// Reads [Advanced], falling back to the defaults for absent or unusable values.
Advanced loadAdvanced();

QString defaultCardFolder();

} // namespace tolvane
