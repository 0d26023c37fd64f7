#include "app/Startup.h"

#include "app/ResidentLock.h"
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
#include <QTimer>
#include <functional>
#include <vector>

namespace tolvane {

namespace {

// The nine values from the store into the window, each a step of its own.
void loadSettings(MainWindow &window, SettingsStore &store, Reporter &r) {
    const QString &L = labels::FormLoad;
    guarded(r, L, [&] { store.checkReadable(); });
    guarded(r, L,
            [&] { window.selectConnection(connectionFromText(store.value(ini::Connection))); });
    guarded(r, L, [&] { window.setAccountKey(store.value(ini::AccountKey)); });
    guarded(r, L, [&] { window.setPassword(store.loadSerial()); });
    guarded(r, L, [&] { window.setTerminalServer(store.value(ini::TerminalServer)); });
    guarded(r, L, [&] { window.setTerminalPort(store.value(ini::TerminalPort)); });
    guarded(r, L, [&] {
        window.selectPinTerminal(
            listPositionFromText(store.value(ini::PinTerminal), MainWindow::kPinTerminalCount));
    });
    guarded(r, L, [&] {
        window.selectComPort(
            listPositionFromText(store.value(ini::ComPort), MainWindow::kComPortCount, -1));
    });
    for (int i = 0; i < MainWindow::kLinkedFolderCount; ++i)
        guarded(r, L, [&] { window.setLinkedFolder(i, store.value(ini::linkedFolder(i))); });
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

// The steps of a resident's start, in order: the card folder ready and empty,
// then the card reader, the article listener and the poll loop. Each step that
// fails is reported and the next one runs. A step's box may be open when the
// session ends: the close path then runs, and no further step starts.
Course startResidentServices(Shell &shell, Course course) {
    const QString &cardFolder = shell.advanced().cardFolder;
    Services &services = *shell.services();
    std::vector<std::function<void()>> steps{[&] {
        if (QFileInfo(cardFolder).isDir())
            return;
        if (!QDir().mkdir(cardFolder))
            throw Error(QStringLiteral("De map %1 kan niet worden gemaakt")
                            .arg(QDir::toNativeSeparators(cardFolder)));
    }};
    for (const QString &name : cardFileNames())
        steps.push_back(
            [&cardFolder, name] { deleteFileIfExists(cardFilePath(cardFolder, name)); });
    steps.push_back([&] { services.SC_StartListening(); });
    steps.push_back([&] { services.startEtosListener(); });
    steps.push_back([&] { services.startPollLoop(); });
    for (const std::function<void()> &step : steps) {
        if (shell.isEnding())
            return Course::Ended;
        guarded(shell.reporter(), labels::FormLoad, step);
    }
    if (shell.isEnding())
        return Course::Ended;
    shell.startUpDone();
    return course;
}

// The link text as the user may be shown it: not more than a line.
QString shownLink(const QString &commandText) {
    constexpr qsizetype kShown = 200;
    return commandText.size() > kShown ? commandText.left(kShown) + QStringLiteral("...")
                                       : commandText;
}

void reportUnknownLink(const QString &commandText, Reporter &r) {
    r.showMessage(QStringLiteral("Tolvane kent de opdracht \"%1\" niet; er is niets uitgevoerd.")
                      .arg(shownLink(commandText)),
                  MessageIcon::Warning);
}

// A start that found a resident of this user: the resident shows its window, and
// this start ends.
Course handOver(Shell &shell, bool unknownLink, const QString &commandText) {
    Reporter &r = shell.reporter();
    guarded(r, labels::FormLoad,
            [&] { registerUrlScheme(programPathWithoutExtension(), QStringLiteral("Tolvane")); });
    if (unknownLink) {
        // A link from the browser: the running program stays as it is.
        qCInfo(lcApp) << "unknown link; a resident runs already";
        reportUnknownLink(commandText, r);
        return Course::Handover;
    }
    qCInfo(lcApp) << "a resident runs already: asking it to show its window";
    if (!shell.residentLock().askToShow())
        r.showMessage(QStringLiteral("Tolvane draait al, maar het venster kon niet worden "
                                     "geopend. Probeer het over een ogenblik opnieuw."),
                      MessageIcon::Warning);
    return Course::Handover;
}

} // namespace

Course Form_Load(Shell &shell, const QString &commandText) {
    Reporter &r = shell.reporter();
    Services &services = *shell.services();
    const QString &L = labels::FormLoad;

    // A configured start with a payment or catalogue command runs as a process of
    // its own. Every other start would become the user's resident, and there is
    // only one of those: that is settled before anything else is done.
    bool configured = false;
    guarded(r, L, [&] { configured = shell.store().configured(); });
    const UrlCommand command = parseCommand(commandText);
    const bool isCommand = configured && command.kind != UrlCommand::Kind::None;
    const bool unknownLink = configured && namesUnknownCommand(commandText);
    if (!isCommand) {
        const ResidentLock::Outcome lock = shell.residentLock().take();
        if (lock == ResidentLock::Outcome::HeldElsewhere)
            return handOver(shell, unknownLink, commandText);
        if (lock == ResidentLock::Outcome::Unguarded)
            qCInfo(lcApp).noquote()
                << "no guard against a second resident:" << shell.residentLock().error();
        shell.becameResident();
    }

    guarded(r, L, [&] { shell.setWorkstationAddress(services.GetLocalIP()); });
    loadSettings(shell.window(), shell.store(), r);
    shell.settingsLoaded();
    guarded(r, L,
            [&] { registerUrlScheme(programPathWithoutExtension(), QStringLiteral("Tolvane")); });

    // Without the password every request would go out without it, and a save
    // could lose it: the resident warns and keeps asking the store.
    if (!isCommand && !shell.store().passwordKnown())
        shell.watchPasswordStore();

    if (!configured) {
        qCInfo(lcApp) << "first start";
        return startResidentServices(shell, Course::FirstStart);
    }
    guarded(r, L, [&] { shell.tray().SetTrayIcon(true); });

    if (isCommand) {
        qCInfo(lcApp) << "command start";
        // The command lets events run while it waits; the tray's "Stoppen" and the
        // window's close box must not end or save anything meanwhile.
        shell.commandStarted();
        runCommand(command, services, r);
        shell.commandDone();
        // Payment reports that an earlier run could not send go out once the
        // command's own work is done: a customer at the terminal never waits for
        // them. A resident start leaves them to its ticks, off the window's thread.
        guarded(r, L, [&] { services.deliverWaitingReports(); });
        return Course::Command;
    }
    qCInfo(lcApp) << "resident start";
    const Course course = startResidentServices(shell, Course::Resident);
    if (unknownLink && course == Course::Resident) {
        // Told once the resident runs: a box waits for its click, and the card
        // files, the reader, the listener and the poll loop must not wait with it.
        QTimer::singleShot(0, &shell, [&shell, commandText] {
            if (!shell.isEnding())
                reportUnknownLink(commandText, shell.reporter());
        });
    }
    return course;
}

} // namespace tolvane
