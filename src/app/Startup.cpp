#include "app/Startup.h"

#include "app/Services.h"
#include "app/Shell.h"
#include "app/UrlCommand.h"
#include "app/UrlScheme.h"
#include "core/CardFiles.h"
#include "core/Error.h"
#include "core/Labels.h"
#include "core/Logging.h"

#include <QDir>
#include <QFileInfo>

namespace tolvane {

namespace {

const QString kSettingsSection = QStringLiteral("Settings");
const QString kPinSection = QStringLiteral("Pin");

// The nine values from the store into the window, each a step of its own.
void loadSettings(MainWindow &window, SettingsStore &store, Reporter &r) {
    const QString &L = labels::FormLoad;
    guarded(r, L, [&] { store.checkReadable(); });
    guarded(r, L, [&] {
        window.selectConnection(connectionFromText(
            store.value(kSettingsSection, QStringLiteral("Type"), QStringLiteral("0"))));
    });
    guarded(r, L, [&] {
        window.setAccountKey(store.value(kSettingsSection, QStringLiteral("CDKey"), {}));
    });
    guarded(r, L, [&] { window.setPassword(store.loadSerial()); });
    guarded(r, L, [&] {
        window.setTerminalServer(store.value(kPinSection, QStringLiteral("CCVClientServer"), {}));
    });
    guarded(r, L, [&] {
        window.setTerminalPort(
            store.value(kPinSection, QStringLiteral("CCVClientPoort"), QStringLiteral("1864")));
    });
    guarded(r, L, [&] {
        window.selectPinTerminal(listPositionFromText(
            store.value(kPinSection, QStringLiteral("Type"), {}), MainWindow::kPinTerminalCount));
    });
    guarded(r, L, [&] {
        window.selectComPort(
            listPositionFromText(store.value(kPinSection, QStringLiteral("CCVPosPort"), {}),
                                 MainWindow::kComPortCount, -1));
    });
    for (int i = 0; i < MainWindow::kLinkedFolderCount; ++i)
        guarded(r, L, [&] {
            window.setLinkedFolder(
                i, store.value(kSettingsSection, QStringLiteral("Path%1").arg(i), {}));
        });
}

// The course of a configured start with a payment or catalogue command.
void runCommand(const UrlCommand &command, Services &services, Reporter &r) {
    const QString &L = labels::FormLoad;
    if (command.kind == UrlCommand::Kind::Pin) {
        // A command that does not say plainly what to charge charges nothing; the
        // service hears -1 for an id it can recognise.
        const PinArguments arguments = pinArguments(command);
        if (arguments.usable()) {
            guarded(r, L, [&] { services.DoPin(*arguments.id, *arguments.amount); });
            return;
        }
        qCDebug(lcApp).noquote() << "payment command refused:" << arguments.problem;
        r.ReportError(L, refusedPinMessage(arguments));
        if (arguments.id)
            guarded(r, L, [&] { services.refusePin(*arguments.id); });
    } else {
        guarded(r, L, [&] { services.DoEtos(etosChassis(command)); });
    }
}

// The card folder ready and empty, then the card reader, the article listener and
// the poll loop.
void startResidentServices(const QString &cardFolder, Services &services, Reporter &r) {
    const QString &L = labels::FormLoad;
    guarded(r, L, [&] {
        if (QFileInfo(cardFolder).isDir())
            return;
        if (!QDir().mkdir(cardFolder))
            throw Error(QStringLiteral("De map %1 kan niet worden gemaakt")
                            .arg(QDir::toNativeSeparators(cardFolder)));
    });
    for (const QString &name : cardFileNames())
        guarded(r, L, [&] { deleteFileIfExists(cardFilePath(cardFolder, name)); });
    guarded(r, L, [&] { services.SC_StartListening(); });
    guarded(r, L, [&] { services.startEtosListener(); });
    guarded(r, L, [&] { services.startPollLoop(); });
}

} // namespace

Course Form_Load(Shell &shell, const QString &commandText) {
    Reporter &r = shell.reporter();
    Services &services = *shell.services();
    const QString &L = labels::FormLoad;

    guarded(r, L, [&] { shell.setWorkstationAddress(services.GetLocalIP()); });
    loadSettings(shell.window(), shell.store(), r);
    guarded(r, L,
            [&] { registerUrlScheme(programPathWithoutExtension(), QStringLiteral("Tolvane")); });

    QString configured;
    guarded(r, L, [&] {
        configured = shell.store().value(kSettingsSection, QStringLiteral("Type"), {});
    });
    if (configured.isEmpty()) {
        qCDebug(lcApp) << "first start";
        startResidentServices(shell.advanced().cardFolder, services, r);
        return Course::FirstStart;
    }
    guarded(r, L, [&] { shell.tray().SetTrayIcon(true); });

    const UrlCommand command = parseCommand(commandText);
    if (command.kind != UrlCommand::Kind::None) {
        qCDebug(lcApp) << "command start";
        // Payment reports that an earlier run could not send go out first. A
        // resident start leaves them to its first tick, off the window's thread.
        guarded(r, L, [&] { services.deliverWaitingReports(); });
        // The command lets events run while it waits; the tray's "Stoppen" and the
        // window's close box must not end or save anything meanwhile.
        shell.setCommandRunning(true);
        runCommand(command, services, r);
        shell.setCommandRunning(false);
        return Course::Command;
    }
    qCDebug(lcApp) << "resident start";
    startResidentServices(shell.advanced().cardFolder, services, r);
    return Course::Resident;
}

} // namespace tolvane
