/*
 * Exercises KeychainPasswordStore against a credential service reached over the session bus. It
 * checks that a password saved and loaded again comes back the same. It checks that a clear
 * password found in the INI file moves into the store and leaves the file. It checks that
 * secret-tool finds the stored entry under the server attribute Tolvane. initTestCase writes an
 * empty password to make sure the store answers before any test runs, and init removes the INI
 * file so each test starts without one.
 */
#include "app/PasswordStore.h"
#include "app/SettingsStore.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

using namespace tolvane;

// The password through a real gnome-keyring in a private session bus.
class TestPassword : public QObject {
    Q_OBJECT

    static QByteArray iniText() {
        QFile file(settingsFilePath());
        // A missing file reads as empty.
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    static void writeIni(const QByteArray &text) {
        // The folder is made first, because the config directory may not exist yet.
        QDir().mkpath(QFileInfo(settingsFilePath()).absolutePath());
        QFile file(settingsFilePath());
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(text);
    }
    QTemporaryDir m_cards;

private slots:
    void initTestCase() {
        QVERIFY2(qEnvironmentVariableIsSet("DBUS_SESSION_BUS_ADDRESS"), "needs a session bus");
        KeychainPasswordStore passwords;
        QString error;
        // Stops the whole run at once, with the store's error message, when the store cannot be
        // written.
        QVERIFY2(passwords.write(QString(), &error), qPrintable(error));
    }
    void init() { QFile::remove(settingsFilePath()); }

    void roundTrip_data() {
        QTest::addColumn<QString>("password");
        QTest::newRow("plain") << "geheim";
        QTest::newRow("empty") << "";
        QTest::newRow("special") << QString::fromUtf8("p@ss wörd;=\"'\\%€\n");
    }
    void roundTrip() {
        QFETCH(QString, password);
        KeychainPasswordStore passwords;
        Settings settings;
        settings.password = password;
        {
            SettingsStore store(passwords);
            const SettingsStore::SaveResult result = store.save(settings, m_cards.path());
            QVERIFY2(result.passwordStoredSafely, qPrintable(result.passwordError));
        }
        // Even the empty and special passwords must leave no Serial key in the file.
        QVERIFY(!iniText().contains("Serial"));
        SettingsStore store(passwords);
        QCOMPARE(store.loadSerial(), password);
        QVERIFY(store.passwordStoreReachable());
    }

    // A clear password in the file moves into the store and leaves the file; the
    // next start reads it from the store.
    void clearPasswordMovesIntoTheStore() {
        writeIni("[Settings]\nCDKey=Qvr-9\nSerial=uit het bestand\n");
        KeychainPasswordStore passwords;
        {
            SettingsStore store(passwords);
            QCOMPARE(store.loadSerial(), QString("uit het bestand"));
        }
        // Loading alone, with no save, already removes Serial and keeps the other keys.
        QVERIFY(!iniText().contains("Serial"));
        QVERIFY(iniText().contains("CDKey=Qvr-9"));
        QCOMPARE(passwords.read().password, QString("uit het bestand"));
        SettingsStore store(passwords);
        QCOMPARE(store.loadSerial(), QString("uit het bestand"));
    }

    // The store is the one the desktop's own tools see, under Tolvane's name.
    void storedWhereOtherToolsFindIt() {
        KeychainPasswordStore passwords;
        QString error;
        QVERIFY2(passwords.write("zichtbaar", &error), qPrintable(error));
        QProcess lookup;
        // The --all option prints every matching item; stdout and stderr are joined so that an
        // error shows in the failure message.
        lookup.start("secret-tool", {"search", "--all", "server", "Tolvane"});
        QVERIFY(lookup.waitForFinished(10000));
        const QByteArray out = lookup.readAllStandardOutput() + lookup.readAllStandardError();
        QVERIFY2(out.contains("zichtbaar"), out.constData());
    }
};

QTEST_GUILESS_MAIN(TestPassword)
#include "tst_password.moc"
