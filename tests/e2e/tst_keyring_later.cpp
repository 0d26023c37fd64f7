// The real program with a keyring that is not there at start-up: a private
// session bus of the test's own, without service activation, and a real
// gnome-keyring that the test starts and stops on it.
#include "ProgramUnderTest.h"
#include "cloudsim/CloudSim.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDir>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

using namespace tolvane;

namespace {

const QString kPassword = QStringLiteral("oud & geheim");

// A session bus that starts nothing by itself: no keyring comes up unasked.
const char kBusConfig[] =
    "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
    " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
    "<busconfig>\n"
    "  <type>session</type>\n"
    "  <listen>unix:dir=%1</listen>\n"
    "  <policy context=\"default\">\n"
    "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
    "    <allow eavesdrop=\"true\"/>\n"
    "    <allow own=\"*\"/>\n"
    "  </policy>\n"
    "</busconfig>\n";

} // namespace

class TestKeyringLater : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    QProcess m_bus;
    QProcess m_keyring;
    CloudSim m_sim;

    bool keyringOnBus() {
        QDBusConnection bus = QDBusConnection::connectToBus(
            qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS"), QStringLiteral("probe"));
        const bool there = bus.isConnected() && bus.interface()->isServiceRegistered(
                                                    QStringLiteral("org.freedesktop.secrets"));
        QDBusConnection::disconnectFromBus(QStringLiteral("probe"));
        return there;
    }

    bool startKeyring() {
        m_keyring.start("gnome-keyring-daemon",
                        {"--foreground", "--unlock", "--components=secrets"});
        if (!m_keyring.waitForStarted())
            return false;
        m_keyring.write("tolvane-test");
        m_keyring.closeWriteChannel();
        QDeadlineTimer deadline(15000);
        while (!keyringOnBus()) {
            if (deadline.hasExpired())
                return false;
            QTest::qWait(100);
        }
        return true;
    }

    void stopKeyring() {
        m_keyring.terminate();
        if (!m_keyring.waitForFinished(5000)) {
            m_keyring.kill();
            m_keyring.waitForFinished();
        }
        QTRY_VERIFY(!keyringOnBus());
    }

private slots:
    void initTestCase() {
        // No card reader of this machine's pcscd takes part: the card is not
        // what this test is about.
        qputenv("PCSCLITE_CSOCK_NAME", QDir::tempPath().toUtf8() + "/no-pcscd.comm");
        QVERIFY2(m_sim.start(), qPrintable(m_sim.errorString()));
        const QString config = m_dir.filePath("bus.conf");
        QFile file(config);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(QString::fromLatin1(kBusConfig).arg(m_dir.path()).toUtf8());
        file.close();
        m_bus.start("dbus-daemon", {"--config-file=" + config, "--nofork", "--print-address=1"});
        QVERIFY(m_bus.waitForStarted());
        QVERIFY(m_bus.waitForReadyRead(10000));
        const QByteArray address = m_bus.readLine().trimmed();
        QVERIFY(!address.isEmpty());
        // For the keyring, the program and this test's own keyring calls.
        qputenv("DBUS_SESSION_BUS_ADDRESS", address);

        QVERIFY(startKeyring());
        QString error;
        QVERIFY2(ProgramUnderTest::storePassword(kPassword, &error), qPrintable(error));
        stopKeyring();
    }
    void init() {
        if (m_keyring.state() != QProcess::NotRunning)
            stopKeyring();
    }
    void cleanupTestCase() {
        m_keyring.kill();
        m_keyring.waitForFinished();
        m_bus.kill();
        m_bus.waitForFinished();
    }

    // The keyring is away at start-up: a warning, and the program's requests go
    // without the password. Whether it comes back while the program runs (the
    // password is loaded, and the closing request carries it) or only after the
    // program has saved and ended, the stored password is still there.
    void storedPasswordSurvives_data() {
        QTest::addColumn<bool>("backWhileRunning");
        QTest::newRow("keyring back while the program runs") << true;
        QTest::newRow("keyring back only after the save") << false;
    }
    void storedPasswordSurvives() {
        QFETCH(bool, backWhileRunning);
        m_sim.clearRequests();
        QFile::remove(ProgramUnderTest::logFile());
        ProgramUnderTest program;
        program.setSetting("Settings", "Type", "1");
        program.setSetting("Settings", "CDKey", "Qvr-4");
        program.setAdvanced("CloudUrl", m_sim.baseUrl());
        program.setAdvanced("CaFile", m_sim.caFile());
        QVERIFY(program.start());
        QVERIFY(program.waitForLine(
            "warning: Het wachtwoord kon niet uit de wachtwoordkluis worden gelezen"));
        QVERIFY(program.waitFor([&] { return program.dismissedBoxes() == 1; }));

        if (backWhileRunning) {
            QVERIFY(startKeyring());
            QVERIFY(program.waitFor(
                [] {
                    return ProgramUnderTest::logText().contains(
                        "the credential store answered: password loaded");
                },
                60000));
        }
        program.stop(); // the session ends: saved, and the service told
        QVERIFY(program.waitForExit());
        QCOMPARE(program.exitCode(), 0);
        const QList<CloudSim::Request> closing = m_sim.requestsTo("/card.php", "action=clear&");
        QCOMPARE(closing.size(), 1);
        QVERIFY2(
            closing[0].query.contains(backWhileRunning ? "&serial=oud+%26+geheim&" : "&serial=&"),
            closing[0].query.constData());
        QVERIFY(ProgramUnderTest::settingsText().contains("CDKey=Qvr-4"));
        QVERIFY(!ProgramUnderTest::settingsText().contains("Serial"));

        if (!backWhileRunning)
            QVERIFY(startKeyring());
        // Asked by another program, as this process's keyring client still holds
        // the keyring that went away.
        QProcess lookup;
        lookup.start("secret-tool", {"search", "--all", "server", "Tolvane"});
        QVERIFY(lookup.waitForFinished(10000));
        const QByteArray found = lookup.readAllStandardOutput() + lookup.readAllStandardError();
        QVERIFY2(found.contains("secret = " + kPassword.toUtf8() + "\n"), found.constData());
        QCOMPARE(found.count("secret = "), 1);
        QCOMPARE(program.messages().size(), 1); // the warning only
        stopKeyring();
    }
};

QTEST_GUILESS_MAIN(TestKeyringLater)
#include "tst_keyring_later.moc"
