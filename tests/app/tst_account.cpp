/*
 * Drives the account window's "&Test" button, and its closing, against a local cloud simulator.
 * shownWindow writes a settings file naming the simulator's address, CA file and a starting key.
 * It then starts the shell with Form_Load and shows the window through the tray. Last, it removes
 * the URL handler's desktop file and clears the simulator's request log, so the later checks see
 * only what the test itself caused. BoxWatcher records and dismisses message boxes. clickTest
 * waits for Shell::accountTestFinished, because the request runs off the window's thread. The
 * simulator starts once, and its replies are reset before each test.
 */
#include "Watchers.h"

#include "RecordingServices.h"
#include "app/MainWindow.h"
#include "app/Startup.h"
#include "app/UrlScheme.h"
#include "cloud/CloudApi.h"
#include "cloudsim/CloudSim.h"

#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTimer>
#include <QtTest>

using namespace tolvane;

// "&Test" through the real window against the cloud simulator, with the password
// in a real keyring.
class TestAccount : public QObject {
    Q_OBJECT

    CloudSim m_sim;

    // An unreadable file gives an empty array, so contains() checks on it are false.
    static QByteArray iniText() {
        QFile file(settingsFilePath());
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    static QString desktopFile() {
        return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) +
               "/applications/" + urlHandlerDesktopFileName("Tolvane");
    }

    // type is written as [Settings] Type. These tests use "1" for cloud mode and "0" for the mode
    // in which the button does nothing.
    std::unique_ptr<Program> shownWindow(const QString &type) {
        QDir().mkpath(QFileInfo(settingsFilePath()).absolutePath());
        QFile file(settingsFilePath());
        // Truncation removes what an earlier test saved. Every test starts with CDKey=Qvr-oud, so
        // finding Qvr-nieuw later proves this test saved it.
        file.open(QIODevice::WriteOnly | QIODevice::Truncate);
        file.write(QString("[Advanced]\nCloudUrl=%1\nCaFile=%2\nCardFolder=%3/Kelvaro\n"
                           "[Settings]\nType=%4\nCDKey=Qvr-oud\n")
                       .arg(m_sim.baseUrl(), m_sim.caFile(), QDir::homePath(), type)
                       .toUtf8());
        file.close();
        auto program = std::make_unique<Program>();
        // The process-end hook is replaced by one that does nothing, so the test process keeps
        // running.
        program->shell.setProcessEnd([](int) {});
        Form_Load(program->shell, QString());
        program->shell.tray().mnuShow_Click();
        // A window that never appears gives null, which each caller checks with QVERIFY.
        if (!QTest::qWaitForWindowExposed(program->window))
            return nullptr;
        // Start-up may already have registered the handler. Removing the file here means a later
        // exists() check proves that the click itself registered it.
        QFile::remove(desktopFile());
        m_sim.clearRequests();
        return program;
    }

    // Clicks "&Test" and waits until its answer has been dealt with (shown, saved):
    // the request runs off the window's thread.
    static bool clickTest(Program &program, bool withMouse = false) {
        QSignalSpy answered(&program.shell, &Shell::accountTestFinished);
        auto *button = program.c<QPushButton>("cmdLogin");
        if (withMouse)
            QTest::mouseClick(button, Qt::LeftButton);
        else
            button->click();
        // The spy exists before the click, so a signal sent during the click is caught. isEmpty()
        // then skips the wait, and otherwise the wait is bounded at 60 s.
        return !answered.isEmpty() || answered.wait(60000);
    }

private slots:
    // One simulator serves every test. deadService stops it and starts it again.
    void initTestCase() { QVERIFY2(m_sim.start(), qPrintable(m_sim.errorString())); }
    // Resetting the replies keeps a reply set by one test from reaching the next.
    void init() { m_sim.resetReplies(); }

    void replies_data() {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("shown");
        QTest::addColumn<bool>("success");
        // Only the exact body "OK" counts as success, and it is shown as the fixed Dutch text. Any
        // other body is shown verbatim. The next row shows that HTTP status 500 with "OK" still
        // succeeds.
        QTest::newRow("OK") << QByteArray("OK") << 200 << "Inloggen geslaagd" << true;
        QTest::newRow("status is not looked at")
            << QByteArray("OK") << 500 << "Inloggen geslaagd" << true;
        QTest::newRow("lower case") << QByteArray("ok") << 200 << "ok" << false;
        QTest::newRow("line break after OK") << QByteArray("OK\r\n") << 200 << "OK\r\n" << false;
        QTest::newRow("space before OK") << QByteArray(" OK") << 200 << " OK" << false;
        QTest::newRow("error text")
            << QByteArray("Onbekende CD-Key") << 200 << "Onbekende CD-Key" << false;
        QTest::newRow("server error")
            << QByteArray("Interne fout") << 500 << "Interne fout" << false;
        QTest::newRow("empty") << QByteArray() << 200 << "" << false;
        QTest::newRow("control characters") << QByteArray("a\x01"
                                                          "b\tc\x7f")
                                            << 200
                                            << QString("a\x01"
                                                       "b\tc\x7f")
                                            << false;
        // Invalid UTF-8 is expected exactly as QString::fromUtf8 decodes it.
        QTest::newRow("not valid text")
            << QByteArray("\x81\xff\xfe") << 200 << QString::fromUtf8("\x81\xff\xfe") << false;
    }
    void replies() {
        QFETCH(QByteArray, body);
        QFETCH(int, status);
        QFETCH(QString, shown);
        QFETCH(bool, success);
        m_sim.setReply("/card.php", {body, status});
        auto program = shownWindow("1");
        QVERIFY(program);
        program->c<QLineEdit>("txtCDKey")->setText("Qvr-nieuw");
        program->c<QLineEdit>("txtSerial")->setText("geheim");
        BoxWatcher boxes;
        QVERIFY(clickTest(*program, true));
        QCOMPARE(boxes.boxes.size(), 1);
        QCOMPARE(boxes.boxes[0].text, shown);
        QCOMPARE(boxes.boxes[0].title, QString("Tolvane"));
        // Success shows an Information box, and everything else shows a Warning.
        QCOMPARE(boxes.boxes[0].icon, success ? QMessageBox::Information : QMessageBox::Warning);
        // The typed key reaches the settings file only when the test succeeded.
        QCOMPARE(iniText().contains("CDKey=Qvr-nieuw"), success);
        QCOMPARE(m_sim.requests().size(), 1);
        QVERIFY(QFile::exists(desktopFile())); // registered again after every test sent
    }

    void requestCarriesTheWindowsValues_data() {
        QTest::addColumn<int>("pinType");
        QTest::addColumn<QByteArray>("pin");
        // Index -1 leaves the combo with no selection, and the request then ends with pin=-1.
        QTest::newRow("no terminal kind") << -1 << QByteArray("pin=-1");
        QTest::newRow("client") << 2 << QByteArray("pin=2");
    }
    void requestCarriesTheWindowsValues() {
        QFETCH(int, pinType);
        QFETCH(QByteArray, pin);
        auto program = shownWindow("1");
        QVERIFY(program);
        program->c<QComboBox>("cboPinType")->setCurrentIndex(pinType);
        program->c<QLineEdit>("txtCDKey")->setText("Qvr 1&2");
        program->c<QLineEdit>("txtSerial")->setText("w8=w");
        BoxWatcher boxes;
        QVERIFY(clickTest(*program));
        const QList<CloudSim::Request> requests = m_sim.requests();
        QCOMPARE(requests.size(), 1);
        QCOMPARE(requests[0].method, QByteArray("GET"));
        QCOMPARE(requests[0].path, QByteArray("/card.php"));
        QVERIFY2(requests[0].query.endsWith(pin), requests[0].query.constData());
        // Form encoding turns the space into '+' and '&' into %26, so the key cannot split the
        // query.
        QVERIFY2(requests[0].query.contains("cdkey=Qvr+1%262"), requests[0].query.constData());
        // The serial is checked against the program's own UrlEncode. The following '&' shows it is
        // not the last field.
        QVERIFY2(requests[0].query.contains("serial=" + UrlEncode("w8=w").toUtf8() + "&"),
                 requests[0].query.constData());
    }

    void remoteDesktopModeDoesNothing() {
        auto program = shownWindow("0");
        QVERIFY(program);
        BoxWatcher boxes;
        // The slot is called directly. The 200 ms wait gives any asynchronous request time to show
        // up before the checks that nothing happened.
        program->shell.cmdLogin_Click();
        QTest::qWait(200);
        QCOMPARE(boxes.boxes.size(), 0);
        QCOMPARE(m_sim.requests().size(), 0);
        QVERIFY(!QFile::exists(desktopFile()));
    }

    // A reply of megabytes is shown whole and the program goes on.
    void hugeReply() {
        // This body is 3 MiB, below the 4 MiB that SentRecord reads but far beyond a normal reply.
        const QByteArray body(3 * 1024 * 1024, 'x');
        m_sim.setReply("/card.php", {body, 200});
        auto program = shownWindow("1");
        QVERIFY(program);
        BoxWatcher boxes;
        QVERIFY(clickTest(*program));
        QCOMPARE(boxes.boxes.size(), 1);
        QCOMPARE(boxes.boxes[0].text.size(), body.size());
        QVERIFY(program->window->isVisible());
    }

    // A service that cannot be reached: the common reporter names the failure
    // and the procedure; nothing is stored; the registration still happens.
    void deadService() {
        auto program = shownWindow("1");
        QVERIFY(program);
        program->c<QLineEdit>("txtCDKey")->setText("Qvr-nieuw");
        // The simulator is stopped only after start-up, so only the click meets the dead service.
        // It is started again at the end for the tests that follow.
        m_sim.stop();
        BoxWatcher boxes;
        QVERIFY(clickTest(*program));
        QCOMPARE(boxes.boxes.size(), 1);
        // The reporter's text ends with the form, the procedure and "- 0".
        QVERIFY2(boxes.boxes[0].text.endsWith("Form frmMain_Form cmdLogin_Click - 0"),
                 qPrintable(boxes.boxes[0].text));
        QCOMPARE(boxes.boxes[0].icon, QMessageBox::Warning);
        QVERIFY(!iniText().contains("Qvr-nieuw"));
        QVERIFY(QFile::exists(desktopFile()));
        QVERIFY(program->window->isVisible());
        QVERIFY2(m_sim.start(), qPrintable(m_sim.errorString()));
    }

    // A slow service: while the test waits for its answer the window goes on
    // answering and its button waits; the answer is shown when it comes.
    void slowServiceLeavesTheWindowAnswering() {
        // The third value makes this reply slow, so the 50 ms probe below ticks several times
        // while the request is out.
        m_sim.setReply("/card.php", {"OK", 200, 1500});
        auto program = shownWindow("1");
        QVERIFY(program);
        auto *button = program->c<QPushButton>("cmdLogin");
        int answeredWhileWaiting = 0;
        QTimer probe;
        probe.setInterval(50);
        connect(&probe, &QTimer::timeout, this, [&] {
            // A tick can run only while the event loop runs. Two or more ticks with the button
            // disabled therefore show that the window kept handling events and that the button
            // waited.
            if (!button->isEnabled())
                ++answeredWhileWaiting;
        });
        probe.start();
        BoxWatcher boxes;
        QVERIFY(clickTest(*program));
        QVERIFY2(answeredWhileWaiting >= 2, qPrintable(QString::number(answeredWhileWaiting)));
        QVERIFY(button->isEnabled());
        QCOMPARE(boxes.texts(), QStringList{"Inloggen geslaagd"});
        QCOMPARE(m_sim.requests().size(), 1);
    }

    // The window is closed in cloud mode: saved, then the closing request.
    void closingSendsTheClosingRequest() {
        auto program = shownWindow("1");
        QVERIFY(program);
        program->c<QLineEdit>("txtCDKey")->setText("Qvr-sluit");
        BoxWatcher boxes;
        // close() returns true only when the window accepted the close.
        QVERIFY(program->window->close());
        QVERIFY(iniText().contains("CDKey=Qvr-sluit"));
        const QList<CloudSim::Request> requests = m_sim.requests();
        QCOMPARE(requests.size(), 1);
        // The closing request uses action=clear and the key just typed, which is saved first, and
        // carries no pin field.
        QVERIFY(requests[0].query.startsWith("action=clear&cdkey=Qvr-sluit&serial="));
        QVERIFY(!requests[0].query.contains("pin="));
        QCOMPARE(boxes.boxes.size(), 0);
    }
};

QTEST_MAIN(TestAccount)
#include "tst_account.moc"
