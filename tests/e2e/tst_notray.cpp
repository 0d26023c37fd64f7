// The resident program on a desktop without a notification area (Debian's
// default GNOME): it never hides where nobody can reach it.
#include "ProgramUnderTest.h"

#include <QDir>
#include <QProcess>
#include <QtTest>

using namespace tolvane;

class TestNoTray : public QObject {
    Q_OBJECT

    QProcess m_tray;

private slots:
    void initTestCase() {
        // No card reader of this machine's pcscd takes part: the card is not
        // what this test is about.
        qputenv("PCSCLITE_CSOCK_NAME", QDir::tempPath().toUtf8() + "/no-pcscd.comm");
    }
    void cleanup() {
        m_tray.kill();
        m_tray.waitForFinished();
    }

    // A configured start stays on the taskbar, minimized; the next start opens
    // it; minimizing puts it back on the taskbar; a notification area that turns
    // up later takes it in.
    void configuredStartStaysOnTheTaskbar() {
        ProgramUnderTest resident;
        resident.setSetting("Settings", "Type", "0");
        QVERIFY(resident.start());
        QVERIFY(resident.waitFor([&] { return resident.mainWindowIconic(); }));
        QVERIFY(resident.trayWindowId().isEmpty());
        QVERIFY(!resident.mainWindowVisible());

        ProgramUnderTest second;
        QVERIFY(second.start());
        QVERIFY(second.waitForExit());
        QCOMPARE(second.exitCode(), 0);
        QVERIFY(resident.waitFor([&] { return resident.mainWindowVisible(); }));
        QVERIFY(!resident.mainWindowIconic());

        QCOMPARE(QProcess::execute("xdotool", {"windowminimize", resident.mainWindowId()}), 0);
        QVERIFY(resident.waitFor([&] { return resident.mainWindowIconic(); }));
        QTest::qWait(1000);
        QVERIFY(resident.mainWindowIconic());
        QVERIFY(resident.trayWindowId().isEmpty());

        m_tray.start("trayer", {"--edge", "top", "--align", "right", "--widthtype", "pixel",
                                "--width", "64", "--height", "24"});
        QVERIFY(m_tray.waitForStarted());
        QVERIFY(resident.waitFor([&] { return !resident.trayWindowId().isEmpty(); }));
        QVERIFY(resident.waitFor([&] { return !resident.mainWindowIconic(); }));
        QVERIFY(!resident.mainWindowVisible());
        QVERIFY(resident.clickTray(1, 2));
        QVERIFY(resident.waitFor([&] { return resident.mainWindowVisible(); }));

        QVERIFY(resident.closeMainWindow());
        QVERIFY(resident.waitForExit());
        QCOMPARE(resident.exitCode(), 0);
        QCOMPARE(resident.messages(), QStringList());
    }

    // The first start shows its window as always.
    void firstStartShowsTheWindow() {
        ProgramUnderTest program;
        program.clearSettings();
        QVERIFY(program.start());
        QVERIFY(program.waitFor([&] { return program.mainWindowVisible(); }));
        QVERIFY(program.closeMainWindow());
        QVERIFY(program.waitForExit());
    }
};

QTEST_GUILESS_MAIN(TestNoTray)
#include "tst_notray.moc"
