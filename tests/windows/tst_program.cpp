// tolvane.exe itself under Windows, as the user "Zoë de Vries", against the
// simulators of the Linux build: the resident's start-up registers the URL scheme
// and uploads a document, a second start ends at once, and commands arrive
// through the command line Windows builds from the registered scheme.

#include "app/PasswordStore.h"
#include "core/Settings.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSettings>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

#include <functional>

#include <windows.h>

using namespace tolvane;

namespace {

// Reads the default value of a key under HKEY_CURRENT_USER; size is in bytes, and a missing key, a
// non-string value or one longer than the 2048-character buffer all give a null string.
QString registryString(const QString &key) {
    wchar_t data[2048];
    DWORD size = sizeof data;
    if (RegGetValueW(HKEY_CURRENT_USER, reinterpret_cast<const wchar_t *>(key.utf16()), nullptr,
                     RRF_RT_REG_SZ, nullptr, data, &size) != ERROR_SUCCESS)
        return {};
    return QString::fromWCharArray(data);
}

// The program as Wine sees it: the build folder on drive Z:.
QString programPath() {
    // toNativeSeparators turns the build path's slashes into backslashes, so the string matches
    // the form Windows writes into the registered command.
    return QDir::toNativeSeparators(QStringLiteral("Z:") + QString::fromUtf8(TOLVANE_PROGRAM));
}

// A missing or unreadable file reads as empty, so a log not yet written counts as zero bytes.
QByteArray readFile(const QString &path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Polls the condition every 100 ms; QTest::qWait runs the event loop meanwhile, so QProcess can
// notice a child that ended. The condition is checked before the deadline in each round, so one
// that holds at the last moment still passes.
bool waitFor(const std::function<bool()> &condition, int timeoutMs = 60000) {
    QDeadlineTimer deadline(timeoutMs);
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        QTest::qWait(100);
    }
    return true;
}

// The requests of the service's record (one JSON line each) that hold part.
qsizetype requestsWith(const QByteArray &record, const QByteArray &part) {
    // A line that holds part more than once still counts once; the empty piece after a trailing
    // newline never matches a non-empty part.
    qsizetype count = 0;
    for (const QByteArray &line : record.split('\n'))
        count += line.contains(part) ? 1 : 0;
    return count;
}

quint16 freePort() {
    // Lets the system pick a free local port and returns its number; the server closes when it
    // goes out of scope, so the port is free again for the program to bind. Zero if listening
    // failed.
    QTcpServer server;
    return server.listen(QHostAddress::LocalHost) ? server.serverPort() : 0;
}

} // namespace

// The slots run in declaration order and build on each other: initTestCase writes the settings,
// residentStart makes the program register the scheme, and linkCommands reads that registered
// command. m_world holds the linked folders and the card folder for the whole run.
class TestProgram : public QObject {
    Q_OBJECT

    QTemporaryDir m_world;
    QString m_invoices;

    // Starts the program with a command line as Windows gives it.
    static void startWith(QProcess &process, const QString &commandLine = {}) {
        // setNativeArguments passes commandLine unchanged, without QProcess's own quoting, so the
        // quotes reach the program exactly as Windows would write them; the child's output goes to
        // the test's own output.
        process.setProgram(programPath());
        process.setNativeArguments(commandLine);
        process.setProcessChannelMode(QProcess::ForwardedOutputChannel);
        process.start();
    }

private slots:
    void initTestCase() {
        // The simulators' ports, logs and record all come from the environment, and the test
        // cannot run without each of them.
        for (const char *name :
             {"TOLVANE_CLOUD_URL", "TOLVANE_CLOUD_CA", "TOLVANE_CLOUD_RECORD", "TOLVANE_PIN_PORT",
              "TOLVANE_PIN_LOG", "TOLVANE_ETOS_PORT", "TOLVANE_ETOS_LOG"})
            QVERIFY2(qEnvironmentVariableIsSet(name), name);
        QVERIFY(m_world.isValid());
        m_invoices = m_world.filePath(QStringLiteral("Facturen van Zoë"));
        QVERIFY(QDir().mkpath(m_invoices));
        QVERIFY(QDir().mkpath(m_world.filePath("Documenten")));

        QString error;
        KeychainPasswordStore passwords;
        // The password goes into the keychain before any program is started.
        QVERIFY2(passwords.write(QStringLiteral("w8&w"), &error), qPrintable(error));

        // Old settings are removed first so no key from an earlier run survives; sync and the
        // status check make sure the file is on disk before the program reads it.
        QFile::remove(settingsFilePath());
        QSettings file(settingsFilePath(), QSettings::IniFormat);
        file.setValue("Settings/Type", "1");
        file.setValue("Settings/CDKey", "Qvr-7");
        file.setValue("Settings/Path0", QDir::toNativeSeparators(m_invoices));
        file.setValue("Settings/Path1", QDir::toNativeSeparators(m_world.filePath("Documenten")));
        file.setValue("Pin/Type", "2");
        file.setValue("Pin/CCVClientServer", "127.0.0.1");
        file.setValue("Pin/CCVClientPoort", qEnvironmentVariable("TOLVANE_PIN_PORT"));
        file.setValue("Advanced/CloudUrl", qEnvironmentVariable("TOLVANE_CLOUD_URL"));
        file.setValue("Advanced/CaFile", qEnvironmentVariable("TOLVANE_CLOUD_CA"));
        file.setValue("Advanced/CardFolder", QDir::toNativeSeparators(m_world.filePath("Kelvaro")));
        // Both listen ports are taken fresh, so the program binds ports that no other listener
        // held when the test started.
        file.setValue("Advanced/EtosListenPort", QString::number(freePort()));
        file.setValue("Advanced/EtosCatalogPort", qEnvironmentVariable("TOLVANE_ETOS_PORT"));
        file.setValue("Advanced/PinDevicePort", QString::number(freePort()));
        file.sync();
        QCOMPARE(file.status(), QSettings::NoError);
    }

    // The resident registers the scheme for this program, uploads what lands in a
    // linked folder, and a second start shows its window and ends.
    void residentStart() {
        QProcess resident;
        startWith(resident);
        QVERIFY2(resident.waitForStarted(30000), qPrintable(resident.errorString()));
        const QString command = QStringLiteral("Software\\Classes\\tolvane\\shell\\open\\command");
        // The resident registers the scheme during start-up, so the registry is polled until the
        // command appears.
        QVERIFY2(waitFor([&] { return !registryString(command).isEmpty(); }),
                 "the scheme was not registered");
        // Lower-casing both sides lets the path match whatever capitals it is written in, while
        // the quoting around the path and %1 must still be exact.
        QCOMPARE(registryString(command).toLower(),
                 (QLatin1Char('"') + programPath() + QStringLiteral("\" \"%1\"")).toLower());

        const QString document = m_invoices + QStringLiteral("/Factuur Zoë 7.PDF");
        {
            QFile file(document);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("%PDF-1.4 factuur\n");
        }
        // Accepted documents are deleted from the folder.
        QVERIFY2(waitFor([&] { return !QFile::exists(document); }, 90000),
                 "the document was not uploaded");
        // The cloud simulator's record must show a POST, the upload itself.
        QVERIFY(readFile(qEnvironmentVariable("TOLVANE_CLOUD_RECORD")).contains("\"POST\""));

        QProcess second;
        // A second start must end by itself with exit code 0 while the resident keeps running.
        startWith(second);
        QVERIFY(second.waitForStarted(30000));
        QVERIFY2(waitFor([&] { return second.state() == QProcess::NotRunning; }, 60000),
                 "a second start did not end");
        QCOMPARE(second.exitStatus(), QProcess::NormalExit);
        QCOMPARE(second.exitCode(), 0);
        QCOMPARE(resident.state(), QProcess::Running);
        // The resident never ends by itself, so it is killed, and linkCommands starts its commands
        // without it.
        resident.kill();
        resident.waitForFinished(10000);
    }

    // A link as Windows hands it over: the registered command with %1 replaced by
    // the address as the browser gave it, spaces and capitals and all.
    void linkCommands_data() {
        // Columns: the address, the name of the environment variable that holds the peer
        // simulator's log, bytes that must appear in that log, and text the cloud record must
        // hold; an empty reported skips the report check. The payment rows expect 35.50 to arrive
        // as 35.
        QTest::addColumn<QString>("address");
        QTest::addColumn<QString>("peerLog");
        QTest::addColumn<QByteArray>("arrived");
        QTest::addColumn<QByteArray>("reported");
        QTest::newRow("payment") << "tolvane://pin/1047/35.50"
                                 << "TOLVANE_PIN_LOG" << QByteArray("35")
                                 << QByteArray("id=1047&amount=35");
        QTest::newRow("payment, scheme in capitals and a trailing slash")
            << "TOLVANE://pin/1048/12/"
            << "TOLVANE_PIN_LOG" << QByteArray("12") << QByteArray("id=1048&amount=12");
        QTest::newRow("catalogue, chassis with a space")
            << "tolvane://etos/WVWZZZ1JZ XW000001"
            << "TOLVANE_ETOS_LOG" << QByteArray("WVWZZZ1JZ XW000001") << QByteArray();
    }
    void linkCommands() {
        QFETCH(QString, address);
        QFETCH(QString, peerLog);
        QFETCH(QByteArray, arrived);
        QFETCH(QByteArray, reported);
        const QString registered =
            registryString(QStringLiteral("Software\\Classes\\tolvane\\shell\\open\\command"));
        QVERIFY2(registered.contains(QStringLiteral("\"%1\"")), qPrintable(registered));
        const QString arguments = registered.mid(registered.indexOf(QStringLiteral("\" ")) + 2)
                                      .replace(QStringLiteral("%1"), address);
        // peerLog names a variable, so that variable is looked up to get the log's path.
        const QString log = qEnvironmentVariable(peerLog.toLatin1().constData());
        // Only bytes the log gains after this point count, and the number of pin reports must rise
        // by exactly one.
        const qsizetype before = readFile(log).size();
        const qsizetype reportsBefore =
            requestsWith(readFile(qEnvironmentVariable("TOLVANE_CLOUD_RECORD")), "action=pin");

        QProcess command;
        startWith(command, arguments);
        QVERIFY(command.waitForStarted(30000));
        QVERIFY2(waitFor([&] { return command.state() == QProcess::NotRunning; }, 90000),
                 "the command did not end");
        QCOMPARE(command.exitCode(), 0);
        QVERIFY2(readFile(log).mid(before).contains(arrived), readFile(log).constData());
        const QByteArray record = readFile(qEnvironmentVariable("TOLVANE_CLOUD_RECORD"));
        // Rows without reported, such as the catalogue one, check only the peer's log.
        if (!reported.isEmpty()) {
            QCOMPARE(requestsWith(record, "action=pin"), reportsBefore + 1);
            QVERIFY2(record.contains(reported), record.right(600).constData());
        }
    }
};

QTEST_MAIN(TestProgram)
#include "tst_program.moc"
