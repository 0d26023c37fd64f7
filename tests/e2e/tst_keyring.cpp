#include "ProgramUnderTest.h"

#include <QFile>
#include <QtTest>

using namespace tolvane;

// The password of the real program in a real gnome-keyring.
class TestKeyring : public QObject {
    Q_OBJECT
private slots:
    // A clear password left in the file moves into the keyring at start-up and
    // never comes back into the file.
    void clearPasswordMovesIntoTheKeyring() {
        ProgramUnderTest program;
        program.setSetting("Settings", "Type", "0");
        program.setSetting("Settings", "CDKey", "Qvr-1");
        program.setSetting("Settings", "Serial", "oud geheim");
        QVERIFY(program.start());
        QVERIFY(program.waitFor([&] { return !program.trayWindowId().isEmpty(); }));
        QVERIFY(
            program.waitFor([] { return !ProgramUnderTest::settingsText().contains("Serial"); }));
        QString stored;
        QVERIFY(ProgramUnderTest::readPassword(&stored));
        QCOMPARE(stored, QString("oud geheim"));

        QVERIFY(program.chooseFromTrayMenu("s"));
        QVERIFY(program.waitForExit());
        QCOMPARE(program.exitCode(), 0);
        const QByteArray ini = ProgramUnderTest::settingsText();
        QVERIFY(ini.contains("CDKey=Qvr-1"));
        QVERIFY(!ini.contains("Serial"));
        QVERIFY(!ini.contains("geheim"));
        QCOMPARE(program.messages(), QStringList());
        QVERIFY(ProgramUnderTest::readPassword(&stored));
        QCOMPARE(stored, QString("oud geheim"));
    }

    // The next start fills the masked box from the keyring: a save without any
    // edit leaves the keyring as it was.
    void passwordComesBackFromTheKeyring() {
        QVERIFY(ProgramUnderTest::storePassword("uit de kluis"));
        ProgramUnderTest program;
        program.setSetting("Settings", "Type", "0");
        QVERIFY(program.start());
        QVERIFY(program.waitFor([&] { return !program.trayWindowId().isEmpty(); }));
        QVERIFY(program.chooseFromTrayMenu("s"));
        QVERIFY(program.waitForExit());
        QString stored;
        QVERIFY(ProgramUnderTest::readPassword(&stored));
        QCOMPARE(stored, QString("uit de kluis"));
        QCOMPARE(program.messages(), QStringList());
    }
};

QTEST_GUILESS_MAIN(TestKeyring)
#include "tst_keyring.moc"
