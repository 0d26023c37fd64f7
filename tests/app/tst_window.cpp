/*
 * Drives the main window, the start-up courses, the tray icon and the exit paths through a
 * Program, whose window, shell and services members the tests reach. The checks cover controls,
 * the settings file, the message boxes shown and the service calls made. makeProgram writes each
 * test's ini with the card folder placed under a temporary tree, builds the Program around a
 * TestPasswords store and turns the process end into a count in m_ended instead of an exit.
 * Form_Load picks the course: a first start, a command run or the resident. The tray tests drive
 * the real embedded icon on the display with xdotool, and main points D-Bus at a bus that does not
 * exist before the application is built.
 */
#include "Watchers.h"

#include "RecordingServices.h"
#include "app/MainWindow.h"
#include "app/Shell.h"
#include "app/Startup.h"
#include "app/TrayIcon.h"
#include "app/UrlScheme.h"
#include "core/Labels.h"

#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QProcess>
#include <QPushButton>
#include <QRadioButton>
#include <QStandardPaths>
#include <QSystemTrayIcon>
#include <QTemporaryDir>
#include <QTimeZone>
#include <QTimer>
#include <QtTest>
#include <unistd.h>

using namespace tolvane;

namespace {

// The folder is created first because init removes only the file; a failing QVERIFY returns only
// from this helper.
void writeIni(const QByteArray &text) {
    QDir().mkpath(QFileInfo(settingsFilePath()).absolutePath());
    QFile file(settingsFilePath());
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(text);
}

// A missing or unreadable file reads as empty, so checks that text is absent pass when nothing was
// saved at all.
QByteArray iniText() {
    QFile file(settingsFilePath());
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Opening for writing creates an empty file, which the QFile destructor then closes.
void touch(const QString &path) {
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
}

// Returns standard output only. If the program is missing or runs past ten seconds, the result is
// whatever output there was, possibly nothing.
QByteArray run(const QString &program, const QStringList &arguments) {
    QProcess process;
    process.start(program, arguments);
    process.waitForFinished(10000);
    return process.readAllStandardOutput();
}

// The icon's own window in the tray: the one small mapped window of this process.
// (Qt cannot tell where an embedded icon sits on the screen.)
QString trayWindow() {
    // One window id per line; the trailing newline leaves an empty last entry, which the loop
    // skips.
    const QList<QByteArray> ids =
        run("xdotool", {"search", "--onlyvisible", "--pid", QString::number(getpid())}).split('\n');
    for (const QByteArray &id : ids) {
        if (id.isEmpty())
            continue;
        const QByteArray shell = run("xdotool", {"getwindowgeometry", "--shell", id});
        // Only widths 16, 22 and 24 count as the icon; the first visible window of this process
        // with one of those widths is taken to be it.
        if (shell.contains("WIDTH=22\n") || shell.contains("WIDTH=16\n") ||
            shell.contains("WIDTH=24\n"))
            return QString::fromLatin1(id);
    }
    return {};
}

// Clicks the tray icon: button 1 or 3, once or twice.
bool clickTray(int button, int times = 1) {
    const QString window = trayWindow();
    if (window.isEmpty())
        return false;
    // The pointer moves to 8,8 inside the icon's window. For two clicks they come 80 ms apart,
    // which the tests rely on as a double click. Only a zero exit code counts as success.
    return QProcess::execute("xdotool", {"mousemove", "--window", window, "8", "8", "click",
                                         "--repeat", QString::number(times), "--delay", "80",
                                         QString::number(button)}) == 0;
}

// A nonzero exit fails the test, but QCOMPARE returns only from this helper, so the caller goes
// on.
void xdotool(const QStringList &arguments) {
    QCOMPARE(QProcess::execute("xdotool", arguments), 0);
}

// A credential store whose answers the test decides: the window's tests run with
// one that answers and holds nothing, unless a test says otherwise.
struct TestPasswords : PasswordStore {
    bool reachable = true;
    QString held;
    QStringList written;
    // Counts only the reads made while reachable, so a test can wait until a read actually got an
    // answer.
    int answeredReads = 0;
    // Unreachable: neither reachable nor found, and an empty password. Reachable: reported as
    // found even when held is empty.
    ReadResult read() override {
        answeredReads += reachable ? 1 : 0;
        ReadResult result;
        result.reachable = reachable;
        result.found = reachable;
        result.password = reachable ? held : QString();
        return result;
    }
    // A failed write leaves written and held unchanged and fills in the error text. A successful
    // one appends to written, so the order of saves can be checked.
    bool write(const QString &password, QString *error) override {
        if (!reachable) {
            *error = QStringLiteral("geen kluis");
            return false;
        }
        written << password;
        held = password;
        return true;
    }
};

} // namespace

// Tests the main window. m_root holds every card folder and scratch file for the whole run.
class TestWindow : public QObject {
    Q_OBJECT

    QTemporaryDir m_root;
    QString m_cards;
    // Each end with code 0 adds 1 and any other code adds 100, so a value of 1 means exactly one
    // clean end and nothing else.
    int m_ended = 0;

    // A window over the given settings, with the card folder in the test's tree.
    std::unique_ptr<Program> makeProgram(const QByteArray &settings = {}) {
        // The caller's settings text is appended after the card folder line, so a test may add its
        // own groups after it.
        writeIni("[Advanced]\nCardFolder=" + m_cards.toUtf8() + "\n" + settings);
        // The Program takes ownership of the store; a test that needs to reach the store
        // afterwards keeps a reference first, as the password test does.
        auto program = std::make_unique<Program>(std::make_unique<TestPasswords>());
        // The ending is recorded instead of carried out, so a test can check that the process
        // ended and with which code.
        program->shell.setProcessEnd([this](int code) { m_ended += code == 0 ? 1 : 100; });
        return program;
    }

private slots:
    void init() {
        m_ended = 0;
        // The folder name carries the test function's name, so each test's cards stay apart inside
        // m_root.
        m_cards = m_root.filePath(QString("Kelvaro-%1").arg(QTest::currentTestFunction()));
        // init runs before every test, so each test starts with no cards and no settings file
        // unless it writes its own.
        QDir(m_cards).removeRecursively();
        QFile::remove(settingsFilePath());
    }

    void initTestCase() {
        // Runs once before all tests and stops the run early, since the tray tests need a
        // notification area on the display.
        QVERIFY2(QSystemTrayIcon::isSystemTrayAvailable(), "the test display has no tray");
    }

    // ---- layout ----

    void layouts() {
        auto program = makeProgram();
        program->window->show();
        QVERIFY(QTest::qWaitForWindowExposed(program->window));
        QCOMPARE(program->window->windowTitle(), QString("Tolvane"));
        // The collapsed layout shows only the kind frame; choosing optSoort_1 below grows the
        // window and shows all four frames.
        QCOMPARE(program->window->size(), QSize(twips(5300), twips(1385)));
        QVERIFY(program->c<QGroupBox>("fraSoort")->isVisible());
        QVERIFY(!program->c<QGroupBox>("fraLogin")->isVisible());
        QVERIFY(!program->c<QGroupBox>("fraFolders")->isVisible());
        QVERIFY(!program->c<QGroupBox>("fraPin")->isVisible());

        program->c<QRadioButton>("optSoort_1")->click();
        QCOMPARE(program->window->size(), QSize(twips(5300), twips(5380)));
        for (QWidget *frame :
             {program->c<QGroupBox>("fraSoort"), program->c<QGroupBox>("fraLogin"),
              program->c<QGroupBox>("fraFolders"), program->c<QGroupBox>("fraPin")})
            QVERIFY(frame->isVisible());
        QCOMPARE(program->c<QGroupBox>("fraPin")->geometry(),
                 QRect(twips(90), twips(3600), twips(5100), twips(1680)));
        QCOMPARE(program->c<QLineEdit>("txtSerial")->geometry(),
                 QRect(twips(1440), twips(585), twips(2805), twips(285)));

        program->c<QRadioButton>("optSoort_0")->click();
        QCOMPARE(program->window->size(), QSize(twips(5300), twips(1385)));
        QVERIFY(!program->c<QGroupBox>("fraPin")->isVisible());
        // Switching layouts saves nothing: either there is no file at all, or the file has no
        // [Settings] group.
        QVERIFY(!QFile::exists(settingsFilePath()) || !iniText().contains("[Settings]"));
    }

    void controlsAsCreated() {
        auto program = makeProgram();
        QVERIFY(program->c<QRadioButton>("optSoort_0")->isChecked());
        QCOMPARE(program->c<QLineEdit>("txtSerial")->echoMode(), QLineEdit::Password);
        QStringList captions;
        for (QGroupBox *frame :
             {program->c<QGroupBox>("fraSoort"), program->c<QGroupBox>("fraLogin"),
              program->c<QGroupBox>("fraFolders"), program->c<QGroupBox>("fraPin")}) {
            captions << frame->title();
            // Polishing applies the style before the font is read, so a bold font set through
            // styling is seen here.
            frame->ensurePolished();
            QVERIFY(frame->font().bold());
        }
        QCOMPARE(captions,
                 QStringList({"Soort", "Inloggegevens", "Gekoppelde mappen", "PIN Module"}));
        QVERIFY(!program->c<QLineEdit>("txtCDKey")->font().bold());
        QCOMPARE(program->c<QComboBox>("cboPinType")->count(), 3);
        QCOMPARE(program->c<QComboBox>("cboPinType")->itemText(2), QString("CCV Vx570 Client"));
        QCOMPARE(program->c<QComboBox>("cboPinPort")->count(), 19);
        QCOMPARE(program->c<QComboBox>("cboPinPort")->itemText(18), QString("COM19"));
        QCOMPARE(program->c<QPushButton>("cmdLogin")->text(), QString("&Test"));
        // Building the program alone calls no service; the calls begin in Form_Load.
        QVERIFY(program->services.calls.isEmpty());
        // The window icon offers the same two sizes that a registration installs.
        QCOMPARE(program->window->windowIcon().availableSizes(),
                 QList<QSize>({QSize(16, 16), QSize(32, 32)}));
    }

    // The PIN options panel follows the terminal kind.
    void pinPanels_data() {
        QTest::addColumn<QList<int>>("choices");
        QTest::addColumn<int>("panel"); // 0: none visible
        QTest::newRow("com terminal") << QList<int>{1} << 1;
        QTest::newRow("client") << QList<int>{2} << 2;
        QTest::newRow("client then geen") << QList<int>{2, 0} << 0;
        QTest::newRow("client then com terminal") << QList<int>{2, 1} << 1;
        // Index -1 clears the selection, and the panel chosen before stays visible.
        QTest::newRow("no selection keeps the panel") << QList<int>{2, -1} << 2;
    }
    void pinPanels() {
        QFETCH(QList<int>, choices);
        QFETCH(int, panel);
        auto program = makeProgram();
        for (int choice : choices)
            program->c<QComboBox>("cboPinType")->setCurrentIndex(choice);
        // Visibility is checked relative to fraPin, so the test works without showing the window.
        QCOMPARE(program->c<QFrame>("fraPinOpties_1")->isVisibleTo(program->c<QGroupBox>("fraPin")),
                 panel == 1);
        QCOMPARE(program->c<QFrame>("fraPinOpties_2")->isVisibleTo(program->c<QGroupBox>("fraPin")),
                 panel == 2);
    }

    // ---- start-up ----

    void firstStart() {
        BoxWatcher boxes;
        auto program = makeProgram();
        touch(m_root.filePath("stale"));
        // With no settings file, a link on the command line still leads to the first start: the
        // services start, no tray icon appears and no payment is made.
        QCOMPARE(Form_Load(program->shell, "tolvane://pin/1047/35.50"), Course::FirstStart);
        QCOMPARE(program->services.calls,
                 QStringList({"SC_StartListening", "startEtosListener", "startPollLoop"}));
        QVERIFY(!program->shell.tray().isShown());
        // The first start creates the card folder.
        QVERIFY(QFileInfo(m_cards).isDir());
        QVERIFY(program->c<QRadioButton>("optSoort_0")->isChecked());
        QCOMPARE(program->c<QLineEdit>("txtCDKey")->text(), QString());
        QCOMPARE(program->c<QLineEdit>("txtServer")->text(), QString());
        // The port field starts with a value while the other fields are empty, and neither combo
        // has a selection.
        QCOMPARE(program->c<QLineEdit>("txtPoort")->text(), QString("1864"));
        QCOMPARE(program->c<QComboBox>("cboPinType")->currentIndex(), -1);
        QCOMPARE(program->c<QComboBox>("cboPinPort")->currentIndex(), -1);
        QCOMPARE(boxes.boxes.size(), 0);
        // Registered with this program's path.
        const QString desktop =
            QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) +
            "/applications/" + urlHandlerDesktopFileName("Tolvane");
        QFile entry(desktop);
        QVERIFY(entry.open(QIODevice::ReadOnly));
        QVERIFY(
            entry.readAll().contains(desktopExecArgument(programPathWithoutExtension()).toUtf8()));
    }

    void loadsEveryValue() {
        auto program = makeProgram("[Settings]\nType=1\nCDKey=Qvr-123\nPath0=/srv/rekeningen\n"
                                   "Path1=/srv/docs\n[Pin]\nType=1\nCCVPosPort=5\n"
                                   "CCVClientServer=10.0.0.9\nCCVClientPoort=2000\n");
        // With an empty command the settings are loaded and checked through currentSettings.
        Form_Load(program->shell, QString());
        const Settings s = program->shell.currentSettings();
        QCOMPARE(s.connection, ConnectionMode::Cloud);
        QCOMPARE(s.accountKey, QString("Qvr-123"));
        QCOMPARE(s.pinTerminal, PinTerminalKind::Serial);
        QCOMPARE(s.comPort, 5);
        // CCVPosPort=5 shows in the port combo as COM5.
        QCOMPARE(program->c<QComboBox>("cboPinPort")->currentText(), QString("COM5"));
        QCOMPARE(s.terminalServer, QString("10.0.0.9"));
        QCOMPARE(s.terminalPort, QString("2000"));
        QCOMPARE(s.linkedFolders, QStringList({"/srv/rekeningen", "/srv/docs"}));
        // The workstation address comes from GetLocalIP, not from the file.
        QCOMPARE(s.workstationAddress, GetLocalIP());
        QVERIFY(program->c<QFrame>("fraPinOpties_1")->isVisibleTo(program->c<QGroupBox>("fraPin")));
        QVERIFY(
            !program->c<QFrame>("fraPinOpties_2")->isVisibleTo(program->c<QGroupBox>("fraPin")));
    }

    // Each bad value is reported on its own and the good ones still load.
    void badValuesAreReportedOneByOne() {
        BoxWatcher boxes;
        // Type=2 under [Settings], Type=7 under [Pin] and CCVPosPort=20 are the three rejected
        // values; CDKey, Path1 and CCVClientServer are still taken over.
        auto program = makeProgram("[Settings]\nType=2\nCDKey=Qvr-7\nPath1=/srv/docs\n"
                                   "[Pin]\nType=7\nCCVPosPort=20\nCCVClientServer=host\n");
        QCOMPARE(Form_Load(program->shell, QString()), Course::Resident);
        QCOMPARE(boxes.boxes.size(), 3);
        for (const BoxWatcher::Box &box : boxes.boxes) {
            // Each report ends with the form and routine name and a zero, and is a single-button
            // warning titled Tolvane.
            QVERIFY2(box.text.endsWith("Form frmMain_Form Form_Load - 0"), qPrintable(box.text));
            QCOMPARE(box.icon, QMessageBox::Warning);
            QCOMPARE(box.title, QString("Tolvane"));
            QCOMPARE(box.buttons.size(), 1);
        }
        QVERIFY(program->c<QRadioButton>("optSoort_0")->isChecked());
        QCOMPARE(program->c<QComboBox>("cboPinType")->currentIndex(), -1);
        QCOMPARE(program->c<QComboBox>("cboPinPort")->currentIndex(), -1);
        QCOMPARE(program->c<QLineEdit>("txtCDKey")->text(), QString("Qvr-7"));
        QCOMPARE(program->c<QLineEdit>("txtServer")->text(), QString("host"));
        QCOMPARE(program->c<QLineEdit>("txtPath_1")->text(), QString("/srv/docs"));
        QVERIFY(program->services.calls.contains("startPollLoop"));
        // The bad value is still in the file, so loading did not rewrite it.
        QVERIFY(iniText().contains("Type=7")); // nothing written back
    }

    // Configured starts: the command runs, nothing resident starts.
    void commandCourse_data() {
        QTest::addColumn<QString>("command");
        QTest::addColumn<QStringList>("calls");
        QTest::addColumn<int>("reports");
        // The amount reaches DoPin scaled by ten thousand: 35.50 becomes 355000, just as 2 becomes
        // 20000 in commandRunsToItsEnd.
        QTest::newRow("payment") << "tolvane://pin/1047/35.50" << QStringList{"DoPin 1047 355000"}
                                 << 0;
        // TOLVANE in capitals is still taken as a command, but a non-integer id leaves no id to
        // refuse, so there is only the box.
        QTest::newRow("decimal id and comma: nothing charged, no id to report")
            << "TOLVANE://pin/12.5/10,75" << QStringList{} << 1;
        // A decimal comma is not accepted. The id is valid, so refusePin reports the refusal for
        // it.
        QTest::newRow("decimal comma: nothing charged, -1 reported")
            << "tolvane://pin/1057/35,50" << QStringList{"refusePin 1057"} << 1;
        // Percent-escaped digits are not decoded, so the id is not a number.
        QTest::newRow("escaped digits: nothing charged")
            << "tolvane://pin/%31%30%35%33/3%35.50" << QStringList{} << 1;
        // An amount too large for the range is refused by id, just like a bad separator.
        QTest::newRow("amount out of range: nothing charged, -1 reported")
            << "tolvane://pin/1058/1e20" << QStringList{"refusePin 1058"} << 1;
        QTest::newRow("catalogue")
            << "tolvane://etos/WVWZZZ1JZXW000001" << QStringList{"DoEtos WVWZZZ1JZXW000001"} << 0;
        // A payment without an amount is refused for its id.
        QTest::newRow("payment too short")
            << "tolvane://pin/1047" << QStringList{"refusePin 1047"} << 1;
        // An id beyond the range gets no refusal call, only the box.
        QTest::newRow("id out of range") << "tolvane://pin/99999999999/1" << QStringList{} << 1;
        // A catalogue command without a value runs nothing.
        QTest::newRow("bare catalogue") << "tolvane://etos" << QStringList{} << 1;
    }
    void commandCourse() {
        QFETCH(QString, command);
        QFETCH(QStringList, calls);
        QFETCH(int, reports);
        BoxWatcher boxes;
        QDir().mkpath(m_cards);
        // Card_A.txt must survive: a command run leaves the card folder alone, while the resident
        // course clears it.
        touch(m_cards + "/Card_A.txt");
        auto program = makeProgram("[Settings]\nType=0\n");
        // Type=0 here makes sure a command runs whatever kind is configured.
        QCOMPARE(Form_Load(program->shell, command), Course::Command);
        QCOMPARE(program->services.calls, calls);
        QCOMPARE(boxes.boxes.size(), reports);
        // Every report from a rejected command ends with the Form_Load label.
        if (reports)
            QVERIFY(boxes.boxes[0].text.endsWith(labels::FormLoad + " - 0"));
        // During a command the tray icon shows but the window stays hidden, and no poll loop
        // starts.
        QVERIFY(program->shell.tray().isShown());
        QVERIFY(!program->window->isVisible());
        QVERIFY(!program->services.calls.contains("startPollLoop"));
        QVERIFY(QFile::exists(m_cards + "/Card_A.txt"));
        QCOMPARE(m_ended, 0); // main ends the process; nothing was saved
        QVERIFY(!iniText().contains("CDKey"));
    }

    // A payment lets events run while it waits for its terminal: the tray's
    // "Stoppen" and the window's close box then end nothing and save nothing, and
    // the process ends when the payment is done.
    void commandRunsToItsEnd() {
        auto program = makeProgram("[Settings]\nType=0\n");
        // duringDoPin runs inside the DoPin call, acting as events that are handled while the
        // terminal is awaited; the menu exit and the close box both come then.
        program->services.duringDoPin = [&] {
            program->shell.mnuFRMExit_Click();
            program->window->show();
            program->window->close();
        };
        QCOMPARE(Form_Load(program->shell, "tolvane://pin/1/2"), Course::Command);
        // DoPin ran once with 2 scaled to 20000, and neither attempt to end added to m_ended.
        QCOMPARE(program->services.calls, QStringList{"DoPin 1 20000"});
        QCOMPARE(m_ended, 0);
        QVERIFY(!iniText().contains("CDKey"));
    }

    // With no resident running, a start without a command becomes the resident;
    // so does one with a tolvane: link that names no command, after saying so.
    void residentCourse_data() {
        QTest::addColumn<QString>("command");
        QTest::addColumn<int>("boxes");
        QTest::newRow("no command") << "" << 0;
        QTest::newRow("not a command") << "tolvane://x" << 1;
        // The command word must be lowercase, even though the scheme may be in capitals.
        QTest::newRow("command word in capitals") << "tolvane://PIN/1/2" << 1;
        // A single slash after the scheme does not make a command.
        QTest::newRow("single slash") << "tolvane:/pin/1047/35.50" << 1;
    }
    void residentCourse() {
        QFETCH(QString, command);
        QFETCH(int, boxes);
        BoxWatcher watcher;
        QDir().mkpath(m_cards);
        touch(m_cards + "/Card_A.txt");
        auto program = makeProgram("[Settings]\nType=1\n");
        QCOMPARE(Form_Load(program->shell, command), Course::Resident);
        QCOMPARE(program->services.calls,
                 QStringList({"SC_StartListening", "startEtosListener", "startPollLoop"}));
        QVERIFY(program->shell.tray().isShown());
        QVERIFY(program->shell.tray().icon().isVisible());
        QVERIFY(!program->window->isVisible());
        // The resident course clears the card folder.
        QVERIFY(!QFile::exists(m_cards + "/Card_A.txt"));
        // The link is told once start-up is over: its box holds up nothing of it.
        QCOMPARE(watcher.boxes.size(), 0);
        // The box for an unknown link comes only after start-up, so it is awaited with a long
        // timeout; with no box expected, the short wait gives a stray one time to appear.
        if (boxes)
            QTRY_COMPARE_WITH_TIMEOUT(watcher.boxes.size(), boxes, 60000);
        else
            QTest::qWait(200); // time for a box that must not come
        QCOMPARE(watcher.boxes.size(), boxes);
        // The unknown link is quoted in full inside the message.
        if (boxes)
            QCOMPARE(watcher.texts()[0],
                     "Tolvane kent de opdracht \"" + command + "\" niet; er is niets uitgevoerd.");
    }

    // A failing step is reported and the next ones still run.
    void failingStepsDoNotStopStartUp() {
        BoxWatcher boxes;
        m_cards = m_root.filePath("missing-parent/Kelvaro"); // one level only
        auto program = makeProgram("[Settings]\nType=1\n");
        // With SC_StartListening failing, it is missing from calls, while the steps after it are
        // still recorded.
        program->services.failStartListening = true;
        Form_Load(program->shell, QString());
        // Two reports, both ending with the Form_Load label; the second is a message text followed
        // directly by that label.
        QCOMPARE(boxes.texts().size(), 2);
        QVERIFY(boxes.texts()[0].endsWith(labels::FormLoad + " - 0"));
        QCOMPARE(boxes.texts()[1], "kaart weg" + labels::FormLoad + " - 0");
        QCOMPARE(program->services.calls, QStringList({"startEtosListener", "startPollLoop"}));
        // The card folder could not be created, because its parent does not exist.
        QVERIFY(!QFileInfo::exists(m_cards));
    }

    void unreadableSettingsFile() {
        BoxWatcher boxes;
        // Built without makeProgram, so no settings file is written beforehand.
        auto program = std::make_unique<Program>(std::make_unique<TestPasswords>());
        program->shell.setProcessEnd([](int) {});
        // A folder in place of the settings file makes it impossible to read; start-up still
        // reaches the first-start course and names the file in its report.
        QDir().mkpath(settingsFilePath()); // a folder where the file should be
        QCOMPARE(Form_Load(program->shell, QString()), Course::FirstStart);
        QVERIFY(boxes.boxes.size() >= 1);
        QVERIFY(boxes.texts()[0].contains("Tolvane.ini"));
        // Saving to the same path reports under SaveSettings.
        program->shell.SaveSettings();
        QVERIFY(boxes.texts().last().endsWith("Form frmMain_Form SaveSettings - 0"));
        // init removes only a file at this path, so the folder must be removed here or it would
        // break later tests.
        QDir(settingsFilePath()).removeRecursively();
    }

    // ---- the password ----

    // A store that does not answer at start-up: a warning, an empty box, and the
    // password once the store answers; a password the user typed meanwhile wins.
    // No save writes the password over what the store holds unless it was typed.
    void passwordLoadedOnceTheStoreAnswers_data() {
        QTest::addColumn<QString>("typed"); // "": nothing typed
        QTest::newRow("nothing typed") << "";
        QTest::newRow("typed meanwhile") << "nieuw";
    }
    void passwordLoadedOnceTheStoreAnswers() {
        QFETCH(QString, typed);
        writeIni("[Advanced]\nCardFolder=" + m_cards.toUtf8() + "\n[Settings]\nType=1\n");
        auto store = std::make_unique<TestPasswords>();
        TestPasswords &passwords = *store;
        passwords.reachable = false; // not yet
        passwords.held = QStringLiteral("uit de kluis");
        // The store moves into the Program; the passwords reference stays usable for as long as
        // the program lives.
        auto program = std::make_unique<Program>(std::move(store));
        program->shell.setProcessEnd([this](int) { ++m_ended; });
        BoxWatcher boxes;
        QCOMPARE(Form_Load(program->shell, QString()), Course::Resident);
        // The failed read at start-up gives one warning and leaves the password box empty.
        QTRY_COMPARE(boxes.boxes.size(), 1);
        QVERIFY(boxes.texts()[0].startsWith(
            "Het wachtwoord kon niet uit de wachtwoordkluis worden gelezen"));
        QCOMPARE(boxes.boxes[0].icon, QMessageBox::Warning);
        QCOMPARE(program->c<QLineEdit>("txtSerial")->text(), QString());
        // A save now leaves the store alone.
        passwords.reachable = true;
        program->shell.SaveSettings();
        // Nothing was loaded and nothing typed, so the save writes no password.
        QCOMPARE(passwords.written, QStringList());
        passwords.reachable = false;

        // Typing happens while the store is still unreachable, before the password arrives.
        if (!typed.isEmpty()) {
            program->c<QLineEdit>("txtSerial")->setFocus();
            QTest::keyClicks(program->c<QLineEdit>("txtSerial"), typed);
        }
        // From here reads succeed; the program reads again by itself, and answeredReads shows when
        // one got through.
        passwords.reachable = true;
        // A typed password wins over the stored one.
        const QString expected = typed.isEmpty() ? QString("uit de kluis") : typed;
        QTRY_VERIFY_WITH_TIMEOUT(passwords.answeredReads > 0, 20000);
        QCOMPARE(program->c<QLineEdit>("txtSerial")->text(), expected);
        QCOMPARE(program->shell.currentSettings().password, expected);
        program->shell.SaveSettings();
        // Only a typed password is written; a password loaded from the store is not written back.
        QCOMPARE(passwords.written, typed.isEmpty() ? QStringList() : QStringList{typed});
        QCOMPARE(passwords.held, expected);
        // The later successful read adds no box.
        QCOMPARE(boxes.boxes.size(), 1);
    }

    // ---- tray ----

    // While documents cannot reach the service the icon warns and its tip says
    // since when and how many wait; when they can again, it is plain "Tolvane".
    void trayShowsTheServiceState() {
        auto program = makeProgram("[Settings]\nType=1\n");
        TrayIcon &tray = program->shell.tray();
        const QImage plain = tray.icon().icon().pixmap(16, 16).toImage();
        // The time is built in the system time zone, so the formatted tip matches wherever the
        // test runs.
        const qint64 since =
            QDateTime(QDate(2026, 12, 13), QTime(9, 5), QTimeZone::systemTimeZone())
                .toMSecsSinceEpoch();
        tray.setServiceState(false, since, 3);
        QCOMPARE(tray.toolTip(), QString("Tolvane\nDe dienst is niet bereikbaar sinds "
                                         "13-12-2026 09:05\n3 documenten wachten"));
        QCOMPARE(tray.icon().toolTip(), tray.toolTip());
        // The warning icon differs from the plain one in its pixels.
        QVERIFY(tray.icon().icon().pixmap(16, 16).toImage() != plain);
        tray.setServiceState(false, since, 1);
        // A single waiting document switches the tip to the singular form.
        QVERIFY(tray.toolTip().endsWith("\n1 document wacht"));
        // Once reachable, the tip goes back to the plain name whatever the other arguments are.
        tray.setServiceState(true, 0, 0);
        QCOMPARE(tray.toolTip(), QString("Tolvane"));
    }

    void trayRoundTrip() {
        auto program = makeProgram("[Settings]\nType=1\n");
        Form_Load(program->shell, QString());
        QVERIFY(program->shell.tray().isShown());
        QCOMPARE(program->shell.tray().icon().toolTip(), QString("Tolvane"));
        // Waits until the icon's window exists on the display before clicking it.
        QTRY_VERIFY(!trayWindow().isEmpty());

        // A single click does nothing.
        QVERIFY(clickTray(1));
        // Gives a single click time to act, so that a delayed reaction would still be seen.
        QTest::qWait(600);
        QVERIFY(!program->window->isVisible());
        QVERIFY(program->shell.tray().isShown());

        // A double-click opens the window in the full layout and removes the icon.
        QVERIFY(clickTray(1, 2));
        QTRY_VERIFY(program->window->isVisible());
        QVERIFY(QTest::qWaitForWindowExposed(program->window));
        QVERIFY(!program->shell.tray().isShown());
        QVERIFY(!program->shell.tray().icon().isVisible());
        QCOMPARE(program->window->size(), QSize(twips(5300), twips(5380)));

        // Minimizing (by the window manager, as the title bar's button does) moves
        // it back to the tray.
        xdotool({"windowminimize", QString::number(program->window->winId())});
        QTRY_VERIFY(!program->window->isVisible());
        QVERIFY(program->shell.tray().isShown());
        QVERIFY(program->shell.tray().icon().isVisible());
        // Waits again to check that the window does not come back by itself.
        QTest::qWait(500);
        QVERIFY(!program->window->isVisible());

        // "Openen..." opens it at normal size.
        program->c<QAction>("mnuShow")->trigger();
        QTRY_VERIFY(program->window->isVisible());
        QVERIFY(!program->window->isMinimized());
        QVERIFY(!program->shell.tray().isShown());
        QCOMPARE(program->window->size(), QSize(twips(5300), twips(5380)));

        // Taking the icon away when there is none changes nothing.
        program->window->hide();
        // Called while there is no icon, to show that removing it then changes nothing.
        program->shell.tray().SetTrayIcon(false);
        QVERIFY(!program->window->isVisible());
        QVERIFY(!program->shell.tray().isShown());
    }

    // A double click on the icon opens the window everywhere; a single click only
    // where the tray reports nothing else (StatusNotifierItem hosts).
    void iconClicks_data() {
        QTest::addColumn<bool>("singleClickOpens");
        QTest::addColumn<int>("reason");
        QTest::addColumn<bool>("opens");
        QTest::newRow("XEmbed tray, click") << false << int(QSystemTrayIcon::Trigger) << false;
        QTest::newRow("XEmbed tray, double click")
            << false << int(QSystemTrayIcon::DoubleClick) << true;
        QTest::newRow("StatusNotifierItem, click") << true << int(QSystemTrayIcon::Trigger) << true;
        QTest::newRow("StatusNotifierItem, middle click")
            << true << int(QSystemTrayIcon::MiddleClick) << false;
        QTest::newRow("menu") << true << int(QSystemTrayIcon::Context) << false;
    }
    void iconClicks() {
        QFETCH(bool, singleClickOpens);
        QFETCH(int, reason);
        QFETCH(bool, opens);
        auto program = makeProgram("[Settings]\nType=1\n");
        Form_Load(program->shell, QString());
        QVERIFY(program->shell.tray().isShown());
        // setSingleClickOpens plays the part of the tray kind, so this test needs no real tray of
        // either kind.
        program->shell.tray().setSingleClickOpens(singleClickOpens);
        // Emitting activated directly delivers the reason just as the tray would.
        emit program->shell.tray().icon().activated(
            static_cast<QSystemTrayIcon::ActivationReason>(reason));
        // Opening the window takes the icon away, so the two results are always opposite.
        QCOMPARE(program->window->isVisible(), opens);
        QCOMPARE(program->shell.tray().isShown(), !opens);
    }

    // Without a notification area the window is never hidden: a configured start
    // and a minimize leave it on the taskbar, and a tray that appears later takes
    // it in.
    void withoutTrayTheWindowStaysOnTheTaskbar() {
        auto program = makeProgram("[Settings]\nType=1\n");
        bool available = false;
        // Tray availability is read from the local flag, so the test decides when a tray appears
        // and when it goes.
        program->shell.tray().setTrayAvailability([&] { return available; });
        QCOMPARE(Form_Load(program->shell, QString()), Course::Resident);
        // A configured start without a tray shows the window minimized instead of hiding it.
        QVERIFY(program->window->isVisible());
        QVERIFY(program->window->isMinimized());
        QVERIFY(!program->shell.tray().isShown());

        program->c<QAction>("mnuShow")->trigger();
        QTRY_VERIFY(!program->window->isMinimized());
        QVERIFY(QTest::qWaitForWindowActive(program->window));
        program->window->showMinimized();
        QTRY_VERIFY(program->window->isMinimized());
        // Waits past one kWatchMs period to confirm that the minimized window is not hidden.
        QTest::qWait(TrayIcon::kWatchMs + 500);
        QVERIFY(program->window->isVisible());
        QVERIFY(program->window->isMinimized());
        QVERIFY(!program->shell.tray().isShown());

        available = true;
        // Three kWatchMs periods are allowed for the change in availability to be noticed.
        QTRY_VERIFY_WITH_TIMEOUT(program->shell.tray().isShown(), TrayIcon::kWatchMs * 3);
        QVERIFY(!program->window->isVisible());

        // The tray goes away with the window in it: back on the taskbar.
        available = false;
        QTRY_VERIFY_WITH_TIMEOUT(program->window->isVisible(), TrayIcon::kWatchMs * 3);
        QVERIFY(program->window->isMinimized());
        QVERIFY(!program->shell.tray().isShown());
    }

    void trayMenu() {
        BoxWatcher boxes;
        auto program = makeProgram("[Settings]\nType=0\n");
        Form_Load(program->shell, QString());
        QTRY_VERIFY(!trayWindow().isEmpty());
        const QList<QAction *> items = program->c<QMenu>("mnuFRM")->actions();
        QCOMPARE(items.size(), 3);
        QCOMPARE(items[0]->text(), QString("Openen..."));
        QVERIFY(items[1]->isSeparator());
        QCOMPARE(items[2]->text(), QString("&Stoppen"));
        // A QMenu shows its default action in bold.
        QCOMPARE(program->c<QMenu>("mnuFRM")->defaultAction(), program->c<QAction>("mnuShow"));

        // Button 3 opens the context menu on the real icon.
        QVERIFY(clickTray(3));
        QTRY_COMPARE(QApplication::activePopupWidget(), program->c<QMenu>("mnuFRM"));
        QVERIFY(
            program->c<QMenu>("mnuFRM")->actionGeometry(program->c<QAction>("mnuShow")).isValid());
        // A click elsewhere closes it and nothing happens.
        xdotool({"mousemove", "600", "600", "click", "1"});
        QTRY_VERIFY(!program->c<QMenu>("mnuFRM")->isVisible());
        QVERIFY(!program->window->isVisible());
        QVERIFY(program->shell.tray().isShown());

        // "&Stoppen" saves and ends at once.
        QVERIFY(clickTray(3));
        QTRY_COMPARE(QApplication::activePopupWidget(), program->c<QMenu>("mnuFRM"));
        // S is the mnemonic of &Stoppen, so pressing it chooses that item.
        QTest::keyClick(program->c<QMenu>("mnuFRM"), Qt::Key_S);
        // A value of 1 means a single clean end.
        QTRY_COMPARE(m_ended, 1);
        // The [Pin] group in the file shows that the save happened before the end.
        QVERIFY(iniText().contains("[Pin]"));
    }

    // ---- ending ----

    void stoppenSavesAndSendsNothing() {
        // Closing in cloud mode with this address reports a Form_QueryUnload failure, as
        // closingWithDeadServiceStillCloses shows; Stoppen must not get that far.
        auto program =
            makeProgram("[Settings]\nType=1\n[Advanced]\nCloudUrl=https://127.0.0.1:9\n");
        BoxWatcher boxes;
        Form_Load(program->shell, QString());
        program->c<QLineEdit>("txtCDKey")->setText("Qvr-55");
        // Stoppen ends at once, without waiting for anything.
        program->c<QAction>("mnuFRMExit")->trigger();
        QCOMPARE(m_ended, 1);
        QVERIFY(iniText().contains("CDKey=Qvr-55"));
        // Only the password warning of a machine without a keyring; no request failed.
        for (const QString &text : boxes.texts())
            QVERIFY2(!text.contains("Form_QueryUnload"), qPrintable(text));
    }

    void closingInRemoteDesktopModeSaves() {
        QDir().mkpath(m_cards);
        touch(m_cards + "/Card_B.txt");
        auto program =
            makeProgram("[Settings]\nType=0\n[Advanced]\nCloudUrl=https://127.0.0.1:9\n");
        BoxWatcher boxes;
        Form_Load(program->shell, QString());
        program->c<QAction>("mnuShow")->trigger();
        QVERIFY(QTest::qWaitForWindowExposed(program->window));
        program->c<QLineEdit>("txtPath_0")->setText("/srv/nieuw pad");
        // close returns true: the close is accepted and the process end is called once.
        QVERIFY(program->window->close());
        QCOMPARE(m_ended, 1);
        // A path edited in the window is saved when it closes.
        QVERIFY(iniText().contains("Path0=/srv/nieuw pad"));
        QVERIFY(!QFile::exists(m_cards + "/Card_B.txt"));
        // In remote desktop mode closing reports no Form_QueryUnload failure, even with the same
        // address as the cloud test.
        for (const QString &text : boxes.texts())
            QVERIFY2(!text.contains("Form_QueryUnload"), qPrintable(text));
    }

    // Cloud mode with the service unreachable: saved, reported, closed anyway.
    void closingWithDeadServiceStillCloses() {
        auto program =
            makeProgram("[Settings]\nType=1\n[Advanced]\nCloudUrl=https://127.0.0.1:9\n");
        BoxWatcher boxes;
        Form_Load(program->shell, QString());
        program->c<QAction>("mnuShow")->trigger();
        QVERIFY(QTest::qWaitForWindowExposed(program->window));
        // The close is accepted even though the request failed.
        QVERIFY(program->window->close());
        QCOMPARE(m_ended, 1);
        QVERIFY(iniText().contains("Type=1"));
        QVERIFY(!boxes.boxes.isEmpty());
        // The failure is the last box shown, so it comes after the save.
        QVERIFY2(boxes.boxes.last().text.endsWith("Form frmMain_Form Form_QueryUnload - 0"),
                 qPrintable(boxes.boxes.last().text));
        QCOMPARE(boxes.boxes.last().icon, QMessageBox::Warning);
    }

    // ---- folder picker ----

    void browse_data() {
        QTest::addColumn<QString>("start");  // box text before; "" = empty box
        QTest::addColumn<QString>("answer"); // "" = cancel
        QTest::addColumn<QString>("result");
        QTest::addColumn<QString>("opensAt"); // "" = the current directory
        // @ stands for the temporary root and is replaced in browse before use.
        QTest::newRow("choose") << "@/scans"
                                << "@/scans/2024"
                                << "@/scans/2024"
                                << "@/scans";
        QTest::newRow("cancel keeps the text") << "@/scans"
                                               << ""
                                               << "@/scans"
                                               << "@/scans";
        QTest::newRow("empty box opens at the current directory") << ""
                                                                  << "@/scans"
                                                                  << "@/scans"
                                                                  << "";
        QTest::newRow("spaces and non-ascii")
            << "@/scans" << QString::fromUtf8("@/Mijn Bestanden/één")
            << QString::fromUtf8("@/Mijn Bestanden/één") << "@/scans";
        // For a start folder that does not exist the start directory is not checked, and
        // cancelling keeps the text.
        QTest::newRow("start folder that does not exist") << "@/weg"
                                                          << ""
                                                          << "@/weg"
                                                          << "";
        // Choosing / replaces the text with the root folder.
        QTest::newRow("root") << "@/scans"
                              << "/"
                              << "/"
                              << "@/scans";
    }
    void browse() {
        QFETCH(QString, start);
        QFETCH(QString, answer);
        QFETCH(QString, result);
        QFETCH(QString, opensAt);
        const QString base = m_root.path();
        // All four columns use @, so the replacement is done for each of them.
        for (QString *text : {&start, &answer, &result, &opensAt})
            text->replace("@", base);
        for (const char *folder : {"scans/2024", "Mijn Bestanden/één", "cwd"})
            QDir(base).mkpath(QString::fromUtf8(folder));
        // Sets a known current directory for the rows that expect the dialog to open there.
        QDir::setCurrent(base + "/cwd");
        // An empty opensAt means the current directory, except in the missing-folder row, where
        // the start directory is not checked.
        if (opensAt.isEmpty() && !start.endsWith("weg"))
            opensAt = base + "/cwd";

        auto program = makeProgram("[Settings]\nType=1\n");
        // optSoort_1 shows the folders frame with its browse buttons.
        program->c<QRadioButton>("optSoort_1")->setChecked(true);
        program->window->show();
        QVERIFY(QTest::qWaitForWindowExposed(program->window));
        program->c<QLineEdit>("txtPath_1")->setText(start);
        // DialogAnswer answers the folder dialog with the given path, an empty one meaning cancel,
        // and records whether the dialog was seen, its title and its start directory.
        DialogAnswer dialog(answer);
        QTest::mouseClick(program->c<QPushButton>("cmdBrowse_1"), Qt::LeftButton);
        QVERIFY(dialog.seen);
        QCOMPARE(dialog.title, QString("Pad selecteren..."));
        if (!opensAt.isEmpty())
            QCOMPARE(dialog.startDirectory, opensAt);
        QCOMPARE(program->c<QLineEdit>("txtPath_1")->text(), result);
        // Only the box of the clicked row changes.
        QCOMPARE(program->c<QLineEdit>("txtPath_0")->text(), QString());
        QVERIFY(!iniText().contains("Path1")); // stored only by the next save
    }
};

int main(int argc, char **argv) {
    // No session bus: the credential store is unreachable, and D-Bus must not
    // start a bus (and a keyring prompt) of its own on the test display.
    qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus");
    // A full QApplication, since the tests show widgets, menus and a tray icon.
    QApplication app(argc, argv);
    TestWindow test;
    return QTest::qExec(&test, argc, argv);
}
#include "tst_window.moc"
