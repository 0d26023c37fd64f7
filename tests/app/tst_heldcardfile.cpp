/*
 * Checks that a save still writes the settings file when the card files in the given folder cannot
 * be deleted, and that it reports one error per such file. The test drops root rights, points the
 * config home into TMPDIR, makes the card folder read-only, saves, checks the errors and the INI
 * text, and gives write permission back at the end.
 */
#include "../poll/Unprivileged.h"
#include "app/PasswordStore.h"
#include "app/SettingsStore.h"

#include <QDir>
#include <QFile>
#include <QtTest>

using namespace tolvane;

// A card file that cannot be deleted (held by the remote-desktop client, or in a
// folder the user may not change) does not cost the user the edits of a save.
// Runs as an ordinary user, so that permissions count.
class TestHeldCardFile : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() {
        // Root ignores a folder's missing write bit, so the check would prove nothing while
        // running as root; the config home is set here, before any store is made in the test.
        QVERIFY2(becomeUnprivileged(), "cannot drop root rights");
        qputenv("XDG_CONFIG_HOME", qgetenv("TMPDIR") + "/config");
    }

    void valuesWrittenAndEachFileReported() {
        const QString cards = qEnvironmentVariable("TMPDIR") + "/Kelvaro";
        QVERIFY(QDir().mkpath(cards));
        for (const char *name : {"Card_A.txt", "Card_C.txt"}) {
            QFile file(cards + "/" + name);
            QVERIFY(file.open(QIODevice::WriteOnly));
        }
        // Without the owner's write bit on the folder its entries cannot be removed, while the
        // files stay readable; this is what makes both deletions fail.
        QVERIFY(QFile::setPermissions(cards, QFile::ReadOwner | QFile::ExeOwner));

        KeychainPasswordStore passwords;
        SettingsStore store(passwords);
        Settings settings;
        settings.connection = ConnectionMode::Cloud;
        settings.accountKey = QStringLiteral("Qvr-9");
        settings.linkedFolders = {QStringLiteral("/srv/rekeningen"), QString()};
        const SettingsStore::SaveResult result = store.save(settings, cards);

        // The test requires one error per card file, with Card_A reported before Card_C.
        QCOMPARE(result.cardFileErrors.size(), 2);
        QVERIFY2(result.cardFileErrors[0].contains("Card_A.txt"),
                 qPrintable(result.cardFileErrors[0]));
        QVERIFY2(result.cardFileErrors[1].contains("Card_C.txt"),
                 qPrintable(result.cardFileErrors[1]));
        QFile ini(settingsFilePath());
        QVERIFY(ini.open(QIODevice::ReadOnly));
        const QByteArray text = ini.readAll();
        // The empty port value must still appear as a key, with nothing after the equals sign.
        for (const QByteArray &line :
             {QByteArray("Type=1"), QByteArray("CDKey=Qvr-9"), QByteArray("Path0=/srv/rekeningen"),
              QByteArray("CCVClientPoort=")})
            QVERIFY2(text.contains(line), text.constData());
        // Write permission is given back so TMPDIR can be cleaned up; a failed check above returns
        // before this line.
        QVERIFY(
            QFile::setPermissions(cards, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    }
};

QTEST_GUILESS_MAIN(TestHeldCardFile)
#include "tst_heldcardfile.moc"
