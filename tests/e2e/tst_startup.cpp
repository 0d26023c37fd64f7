#include "ProgramUnderTest.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QtTest>

using namespace tolvane;

// The start-up courses of the real program in a HOME of its own.
class TestStartup : public QObject {
    Q_OBJECT

    static void touch(const QString &path) {
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
    }
    static QByteArray read(const QString &path) {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

private slots:
    void init() {
        QFile::remove(ProgramUnderTest::settingsFile());
        QDir(QDir::homePath() + "/Kelvaro").removeRecursively();
        QDir(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation))
            .removeRecursively();
    }

    // Nothing stored: the window opens for configuration; closing it saves.
    void firstStart() {
        ProgramUnderTest program;
        QVERIFY(program.start({"tolvane://pin/1/2"})); // ignored in a first start
        QVERIFY(program.waitFor([&] { return program.mainWindowVisible(); }));
        QVERIFY(program.trayWindowId().isEmpty());
        QVERIFY(QFileInfo(program.cardFolder()).isDir());

        const QString desktop =
            QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) +
            "/applications/tolvane-url-handler.desktop";
        QVERIFY(read(desktop).contains("Exec=\"" + ProgramUnderTest::programPath().toUtf8() +
                                       "\" %u\n"));

        // The keyring's warning is closed first, as a user would.
        QVERIFY(program.waitFor([&] { return program.dismissedBoxes() == 1; }));
        QTest::qWait(300);
        QVERIFY(program.closeMainWindow());
        QVERIFY(program.waitForExit());
        QCOMPARE(program.exitStatus(), QProcess::NormalExit);
        QCOMPARE(program.exitCode(), 0);
        const QByteArray ini = ProgramUnderTest::settingsText();
        QVERIFY2(ini.contains("[Settings]") && ini.contains("Type=0"), ini.constData());
        QVERIFY(!ini.contains("Serial"));
        // No keyring on this machine: start-up says so; the save, with no password
        // typed, has nothing to store.
        QCOMPARE(program.messages().size(), 1);
        QVERIFY2(program.messages()[0].startsWith(
                     "warning: Het wachtwoord kon niet uit de wachtwoordkluis worden gelezen"),
                 qPrintable(program.messages()[0]));
    }

    // A configured start with a command runs it and ends at once: nothing is
    // saved, nothing resident starts, the card folder is not touched. (Payments
    // against a terminal: tst_commands.) Each message is given by its beginning.
    void commandCourse_data() {
        QTest::addColumn<QString>("command");
        QTest::addColumn<QStringList>("messages");
        const QString failed = "warning: %1Form frmMain_Form Form_Load - 0";
        const QString refused = "warning: De betaalopdracht wordt niet uitgevoerd: %1. Er is "
                                "niets afgerekend.";
        QTest::newRow("catalogue") << "tolvane://etos/WVWZZZ1JZXW000001" << QStringList{};
        // The -1 for 1047 cannot reach a service here: it is kept, and said so.
        QTest::newRow("payment too short")
            << "tolvane://pin/1047"
            << QStringList{refused.arg("het bedrag ontbreekt") +
                               " De dienst krijgt voor transactie 1047 de uitkomst -1 (niets "
                               "betaald).Form frmMain_Form Form_Load - 0",
                           "warning: Geen verbinding met de server"};
        QTest::newRow("id out of range") << "tolvane://pin/3000000000/1"
                                         << QStringList{failed.arg(refused.mid(9).arg(
                                                "het transactienummer '3000000000' ligt buiten het "
                                                "bereik van -2147483648 tot en met 2147483647"))};
        QTest::newRow("bare catalogue")
            << "tolvane://etos"
            << QStringList{failed.arg("Onvolledige opdracht: onderdeel 2 ontbreekt")};
    }
    void commandCourse() {
        QFETCH(QString, command);
        QFETCH(QStringList, messages);
        ProgramUnderTest program;
        program.setSetting("Settings", "Type", "1");
        program.setSetting("Settings", "CDKey", "Qvr-1");
        QVERIFY(program.writeSettings());
        const QByteArray before = ProgramUnderTest::settingsText();
        QVERIFY(program.start({command}));
        QVERIFY(program.waitForExit());
        QCOMPARE(program.exitStatus(), QProcess::NormalExit);
        QCOMPARE(program.exitCode(), 0);
        const QStringList shown = program.messages();
        QVERIFY2(shown.size() == messages.size(), qPrintable(shown.join('\n')));
        for (qsizetype i = 0; i < shown.size(); ++i)
            QVERIFY2(shown[i].startsWith(messages[i]), qPrintable(shown[i]));
        QCOMPARE(ProgramUnderTest::settingsText(), before);
        QVERIFY(!QFileInfo::exists(program.cardFolder()));
    }

    // Configured, no command: hidden behind the tray icon, stale card files
    // cleared; "&Stoppen" saves and ends. An unknown link is told in a box, and
    // nothing of the resident's start waits for that box to be closed.
    void residentCourse() {
        ProgramUnderTest program;
        program.setSetting("Settings", "Type", "0");
        program.setSetting("Settings", "Path0", "/srv/rekeningen");
        touch(program.cardFolder() + "/Card_A.txt");
        touch(program.cardFolder() + "/Card_C.txt");
        program.setAutoDismiss(false); // the boxes stay open until the checks are done
        QVERIFY(program.start({"tolvane://x"}));
        QVERIFY(program.waitFor([&] { return !program.trayWindowId().isEmpty(); }, 60000));
        QVERIFY(!program.mainWindowVisible());
        QVERIFY(program.waitFor([&] { return program.messages().size() == 2; },
                                60000)); // the keyring, the link
        QVERIFY2(
            program.messages().filter("Tolvane kent de opdracht \"tolvane://x\" niet").size() == 1,
            qPrintable(program.messages().join('\n')));
        QVERIFY(program.waitFor(
            [&] { return !QFile::exists(program.cardFolder() + "/Card_A.txt"); }, 60000));
        QVERIFY(!QFile::exists(program.cardFolder() + "/Card_C.txt"));
        QVERIFY(program.waitFor([&] { return program.openBoxes() == 2; }, 60000));
        QCOMPARE(program.dismissedBoxes(), 0);

        // Both boxes closed as a user would, then the menu.
        program.setAutoDismiss(true);
        QVERIFY(program.waitFor([&] { return program.openBoxes() == 0; }, 60000));
        QVERIFY(program.chooseFromTrayMenu("s"));
        QVERIFY(program.waitForExit());
        QCOMPARE(program.exitCode(), 0);
        const QByteArray ini = ProgramUnderTest::settingsText();
        QVERIFY2(ini.contains("Path0=/srv/rekeningen") && ini.contains("CCVPosPort=0"),
                 ini.constData());
    }

    // Open from the tray, minimize back into it, and close: the round trip of a
    // user's day.
    void openMinimizeClose() {
        ProgramUnderTest program;
        program.setSetting("Settings", "Type", "0");
        QVERIFY(program.start());
        QVERIFY(program.waitFor([&] { return !program.trayWindowId().isEmpty(); }));
        // No keyring here: the warning comes first, and is closed, as a user would.
        QVERIFY(program.waitFor([&] { return program.dismissedBoxes() == 1; }));
        QTest::qWait(300);
        QVERIFY(program.clickTray(1, 2));
        QVERIFY(program.waitFor([&] { return program.mainWindowVisible(); }));
        QVERIFY(program.waitFor([&] { return program.trayWindowId().isEmpty(); }));
        QCOMPARE(QProcess::execute("xdotool", {"windowminimize", program.mainWindowId()}), 0);
        QVERIFY(program.waitFor([&] { return !program.trayWindowId().isEmpty(); }));
        QVERIFY(!program.mainWindowVisible());
        QVERIFY(program.clickTray(1, 2));
        QVERIFY(program.waitFor([&] { return program.mainWindowVisible(); }));
        QVERIFY(program.closeMainWindow());
        QVERIFY(program.waitForExit());
        QCOMPARE(program.exitCode(), 0);
        QVERIFY(program.trayWindowId().isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestStartup)
#include "tst_startup.moc"
