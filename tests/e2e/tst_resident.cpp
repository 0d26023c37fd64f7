// The resident program as one user's desktop runs it: one resident per user, the
// end of a session, and the log file. build/tolvane against the cloud simulator,
// with the password in a private keyring.
#include "ProgramUnderTest.h"
#include "cloudsim/CloudSim.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QtTest>
#include <memory>
#include <vector>

using namespace tolvane;

namespace {

const QString kPassword = QStringLiteral("z33r&geheim");

QString runtimeFolder() {
    return qEnvironmentVariable("XDG_RUNTIME_DIR");
}

int running(const std::vector<std::unique_ptr<ProgramUnderTest>> &programs) {
    int count = 0;
    for (const auto &program : programs)
        count += program->isRunning() ? 1 : 0;
    return count;
}

} // namespace

class TestResident : public QObject {
    Q_OBJECT

    CloudSim m_sim;

    // A configured program pointed at the simulator.
    void configure(ProgramUnderTest &program, const QString &type = QStringLiteral("0")) {
        program.setSetting("Settings", "Type", type);
        program.setSetting("Settings", "CDKey", "Qvr-16");
        program.setAdvanced("CloudUrl", m_sim.baseUrl());
        program.setAdvanced("CaFile", m_sim.caFile());
    }

    static bool startAndWaitForTray(ProgramUnderTest &program, const QStringList &arguments = {}) {
        return program.start(arguments) &&
               program.waitFor([&] { return !program.trayWindowId().isEmpty(); });
    }

private slots:
    void initTestCase() {
        // No card reader of this machine's pcscd takes part: the card is not
        // what this test is about.
        qputenv("PCSCLITE_CSOCK_NAME", QDir::tempPath().toUtf8() + "/no-pcscd.comm");
        QVERIFY2(m_sim.start(), qPrintable(m_sim.errorString()));
        QString error;
        QVERIFY2(ProgramUnderTest::storePassword(kPassword, &error), qPrintable(error));
    }
    void init() {
        m_sim.clearRequests();
        QFile::remove(ProgramUnderTest::logFile());
        QFile::remove(ProgramUnderTest::logFile() + ".1");
    }

    // A second start without a command opens the resident's window and ends; the
    // resident stays the only one.
    void secondStartShowsTheWindow() {
        ProgramUnderTest resident;
        configure(resident);
        QVERIFY(startAndWaitForTray(resident));
        QVERIFY(!resident.mainWindowVisible());

        ProgramUnderTest second;
        QVERIFY(second.start());
        QVERIFY(second.waitForExit());
        QCOMPARE(second.exitStatus(), QProcess::NormalExit);
        QCOMPARE(second.exitCode(), 0);
        QCOMPARE(second.messages(), QStringList());
        QVERIFY(resident.waitFor([&] { return resident.mainWindowVisible(); }));
        QVERIFY(resident.waitFor([&] { return resident.trayWindowId().isEmpty(); }));
        QVERIFY(resident.isRunning());
        QCOMPARE(resident.messages(), QStringList());
    }

    // Many starts at the same moment, with no resident yet: exactly one stays.
    void startsAtOnce() {
        ProgramUnderTest setup;
        configure(setup);
        QVERIFY(setup.writeSettings());
        std::vector<std::unique_ptr<ProgramUnderTest>> programs;
        for (int i = 0; i < 6; ++i) {
            programs.push_back(std::make_unique<ProgramUnderTest>());
            QVERIFY(programs.back()->start());
        }
        QVERIFY(programs[0]->waitFor([&] { return running(programs) <= 1; }, 60000));
        QTest::qWait(1500); // none that ended comes back, none stays behind
        QCOMPARE(running(programs), 1);
        for (const auto &program : programs) {
            if (program->isRunning()) {
                QVERIFY(program->waitFor([&] { return program->mainWindowVisible(); }));
                continue;
            }
            QCOMPARE(program->exitStatus(), QProcess::NormalExit);
            QCOMPARE(program->exitCode(), 0);
            QCOMPARE(program->messages(), QStringList());
        }
    }

    // The lock of a resident that crashed is taken over by the next start.
    void lockOfACrashedResidentIsTakenOver() {
        ProgramUnderTest crashed;
        configure(crashed);
        QVERIFY(startAndWaitForTray(crashed));
        crashed.kill();
        QVERIFY(QFile::exists(runtimeFolder() + "/tolvane-resident.lock"));

        ProgramUnderTest next;
        QVERIFY(startAndWaitForTray(next));
        QTest::qWait(500);
        QVERIFY(next.isRunning());
        ProgramUnderTest third; // and the new resident answers
        QVERIFY(third.start());
        QVERIFY(third.waitForExit());
        QVERIFY(next.waitFor([&] { return next.mainWindowVisible(); }));
    }

    // A tolvane: link that names no command says so, and never becomes a second
    // resident; the running one is left as it is.
    void unknownLink_data() {
        QTest::addColumn<QString>("link");
        QTest::newRow("unknown word") << "tolvane://bogus";
        QTest::newRow("command word in capitals") << "tolvane://PIN/1/2";
        QTest::newRow("one slash") << "tolvane:/pin/1047/35.50";
    }
    void unknownLink() {
        QFETCH(QString, link);
        ProgramUnderTest resident;
        configure(resident);
        QVERIFY(startAndWaitForTray(resident));

        ProgramUnderTest linked;
        QVERIFY(linked.start({link}));
        QVERIFY(linked.waitForExit());
        QCOMPARE(linked.exitCode(), 0);
        QCOMPARE(linked.messages(), QStringList{"warning: Tolvane kent de opdracht \"" + link +
                                                "\" niet; er is niets uitgevoerd."});
        QTest::qWait(500);
        QVERIFY(!resident.mainWindowVisible());
        QVERIFY(resident.isRunning());
    }

    // SIGTERM, as logind and systemd send it at log-off and shutdown, runs the
    // close path: the settings are saved and the service is told, also while a
    // message box is open.
    void sigtermRunsTheClosePath_data() {
        QTest::addColumn<bool>("boxOpen");
        QTest::newRow("in the tray") << false;
        QTest::newRow("with a box open") << true;
    }
    void sigtermRunsTheClosePath() {
        QFETCH(bool, boxOpen);
        ProgramUnderTest resident;
        configure(resident, "1");
        resident.setAutoDismiss(false);
        QVERIFY(startAndWaitForTray(resident,
                                    boxOpen ? QStringList{"tolvane://bogus"} : QStringList{}));
        if (boxOpen)
            QVERIFY(resident.waitForLine("kent de opdracht"));
        QVERIFY(!ProgramUnderTest::settingsText().contains("CCVPosPort"));

        resident.stop(); // SIGTERM
        QVERIFY(resident.waitForExit());
        QCOMPARE(resident.exitStatus(), QProcess::NormalExit);
        QCOMPARE(resident.exitCode(), 0);
        const QByteArray ini = ProgramUnderTest::settingsText();
        QVERIFY2(ini.contains("CCVPosPort=0") && ini.contains("CDKey=Qvr-16"), ini.constData());
        const QList<CloudSim::Request> closing = m_sim.requestsTo("/card.php", "action=clear&");
        QCOMPARE(closing.size(), 1);
        QCOMPARE(closing[0].method, QByteArray("GET"));
        QVERIFY2(closing[0].query.contains("serial=z33r%26geheim&"), closing[0].query.constData());
        QString stored;
        QVERIFY(ProgramUnderTest::readPassword(&stored));
        QCOMPARE(stored, kPassword);
    }

    // A session end whose closing request fails still ends at once: the failure
    // is logged, never shown in a box that nobody would close.
    void sigtermWithTheServiceGone() {
        ProgramUnderTest resident;
        configure(resident, "1");
        resident.setAdvanced("CloudUrl",
                             "https://127.0.0.1:" + QString::number(ProgramUnderTest::freePort()));
        resident.setAutoDismiss(false);
        QVERIFY(startAndWaitForTray(resident));
        resident.stop();
        QVERIFY(resident.waitForExit(10000));
        QCOMPARE(resident.exitStatus(), QProcess::NormalExit);
        QCOMPARE(resident.exitCode(), 0);
        QCOMPARE(resident.messages().size(), 1);
        QVERIFY2(resident.messages()[0].endsWith("Form frmMain_Form Form_QueryUnload - 0"),
                 qPrintable(resident.messages()[0]));
        QVERIFY(ProgramUnderTest::settingsText().contains("CCVPosPort=0"));
    }

    // The log file says what the program did: its start, the boxes it showed, its
    // requests with their outcome and time; never the password or the query.
    void theLogSaysWhatHappened() {
        ProgramUnderTest resident;
        configure(resident, "1");
        QVERIFY(startAndWaitForTray(resident, {"tolvane://bogus"}));
        const QString pid = QString::number(resident.pid());
        resident.stop();
        QVERIFY(resident.waitForExit());
        // Standard error holds the box only, as it always did.
        QCOMPARE(
            resident.messages(),
            QStringList{"warning: Tolvane kent de opdracht \"tolvane://bogus\" niet; er is niets "
                        "uitgevoerd."});

        ProgramUnderTest command; // a payment without a terminal, in the same log
        configure(command, "1");
        command.setSetting("Pin", "Type", "0");
        QVERIFY(command.start({"tolvane://pin/77/12.50"}));
        QVERIFY(command.waitForExit());

        const QByteArray log = ProgramUnderTest::logText();
        const QRegularExpression expected[] = {
            QRegularExpression(" app info: resident start\n"),
            QRegularExpression(" box warning: Tolvane kent de opdracht \"tolvane://bogus\""),
            QRegularExpression(" app info: the session ends: closing\n"),
            QRegularExpression(" cloud info: GET https://127\\.0\\.0\\.1:\\d+/card\\.php"
                               "\\?action=clear: HTTP 200, 2 bytes in \\d+ ms, [a-zA-Z, ]+\n"),
            QRegularExpression(" pin info: payment: transaction 77 amount 12.5 outcome -2\n"),
            QRegularExpression(" cloud info: GET https://127\\.0\\.0\\.1:\\d+/card\\.php"
                               "\\?action=pin: HTTP 200, 2 bytes in \\d+ ms, [a-zA-Z, ]+\n"),
        };
        for (const QRegularExpression &line : expected)
            QVERIFY2(line.match(QString::fromUtf8(log)).hasMatch(),
                     qPrintable(line.pattern() + "\nnot in:\n" + log));
        QVERIFY2(QRegularExpression("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3} " + pid +
                                        " app info: resident start$",
                                    QRegularExpression::MultilineOption)
                     .match(QString::fromUtf8(log))
                     .hasMatch(),
                 log.constData());
        for (const QByteArray &secret : {QByteArray("geheim"), QByteArray("serial"),
                                         QByteArray("Qvr-16"), QByteArray("cdkey")})
            QVERIFY2(!log.contains(secret), secret.constData());
        QFileInfo info(ProgramUnderTest::logFile());
        QCOMPARE(info.permissions() & (QFile::ReadGroup | QFile::ReadOther),
                 QFileDevice::Permissions());
    }
};

QTEST_GUILESS_MAIN(TestResident)
#include "tst_resident.moc"
