/*
 * Tests the settings conversions and SettingsStore's INI file while KeychainPasswordStore cannot
 * reach a credential service. MemoryPasswords is an in-memory PasswordStore whose reachability the
 * test switches between load and save. The data-driven cases pin how option indexes and list
 * positions are read from text and that every value survives a save and reload whatever its
 * characters. Further cases check that a save keeps keys it does not own and deletes the card
 * files before writing. The last case checks when a password reaches the store.
 */
#include "app/PasswordStore.h"
#include "app/SettingsStore.h"
#include "core/CardFiles.h"
#include "core/Error.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>
#include <optional>

using namespace tolvane;

namespace {

// A credential store whose answers the test decides.
struct MemoryPasswords : PasswordStore {
    // reachable decides both read and write; held is the stored password, absent meaning none is
    // stored; written records every write in order, so a test can check that nothing was written.
    bool reachable = true;
    std::optional<QString> held;
    QStringList written;

    ReadResult read() override {
        ReadResult result;
        result.reachable = reachable;
        // A password counts as found only when the store answers and holds one; otherwise the
        // password is empty.
        result.found = reachable && held.has_value();
        result.password = result.found ? *held : QString();
        return result;
    }
    bool write(const QString &password, QString *error) override {
        // An unreachable store fails the write with a message and leaves held and written
        // unchanged.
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

// The INI file and the conversions of the stored texts, with the real credential
// store unreachable: this test runs without a session bus.
class TestSettings : public QObject {
    Q_OBJECT

    static QString iniPath() { return settingsFilePath(); }
    static QByteArray iniText() {
        QFile file(iniPath());
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    static void writeIni(const QByteArray &text) {
        QDir().mkpath(QFileInfo(iniPath()).absolutePath());
        QFile file(iniPath());
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(text);
    }

private slots:
    void init() {
        // The path is removed both as a file and as a folder, because saveDeletesCardFilesFirst
        // puts a folder at the INI path.
        QFile::remove(iniPath());
        QDir(iniPath()).removeRecursively();
    }

    void optionIndex_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("index"); // -1: the selection fails
        QTest::newRow("rdp") << "0" << 0;
        QTest::newRow("cloud") << "1" << 1;
        QTest::newRow("empty reads as 0") << "" << 0;
        QTest::newRow("letters read as 0") << "abc" << 0;
        QTest::newRow("leading blank") << " 1" << 1;
        QTest::newRow("trailing text") << "1x" << 1;
        // Rounding half to even gives 0 for 0.5 and 2 for 1.5, and 2 names no option, so 1.5
        // throws.
        QTest::newRow("half to even down") << "0.5" << 0;
        QTest::newRow("half to even up names nothing") << "1.5" << -1;
        QTest::newRow("names no option") << "2" << -1;
        QTest::newRow("negative") << "-1" << -1;
        QTest::newRow("beyond 16 bits") << "70000" << -1;
    }
    void optionIndex() {
        QFETCH(QString, text);
        QFETCH(int, index);
        if (index < 0)
            QVERIFY_THROWS_EXCEPTION(Error, optionIndexFromText(text));
        else
            QCOMPARE(optionIndexFromText(text), index);
    }

    void listPosition_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("count");
        QTest::addColumn<int>("offset");
        QTest::addColumn<int>("position"); // -2: outside the list
        // With offset 0 the number is the position itself; -1 and empty text give -1, no
        // selection.
        QTest::newRow("pin type empty") << "" << 3 << 0 << -1;
        QTest::newRow("pin type none") << "-1" << 3 << 0 << -1;
        QTest::newRow("pin type geen") << "0" << 3 << 0 << 0;
        QTest::newRow("pin type client") << "2" << 3 << 0 << 2;
        QTest::newRow("pin type past the list") << "3" << 3 << 0 << -2;
        QTest::newRow("pin type below none") << "-2" << 3 << 0 << -2;
        // With offset -1 a port n gives position n - 1: 5 gives 4, 19 gives the last position 18,
        // 20 lies outside the 19 entries and throws, and 0 gives -1.
        QTest::newRow("com port none") << "0" << 19 << -1 << -1;
        QTest::newRow("com port empty") << "" << 19 << -1 << -1;
        QTest::newRow("com5") << "5" << 19 << -1 << 4;
        QTest::newRow("com19") << "19" << 19 << -1 << 18;
        QTest::newRow("com20") << "20" << 19 << -1 << -2;
    }
    void listPosition() {
        QFETCH(QString, text);
        QFETCH(int, count);
        QFETCH(int, offset);
        QFETCH(int, position);
        // A position of -2 marks the rows where the conversion must throw an Error.
        if (position == -2)
            QVERIFY_THROWS_EXCEPTION(Error, listPositionFromText(text, count, offset));
        else
            QCOMPARE(listPositionFromText(text, count, offset), position);
    }

    // Every value comes back as it was saved, whatever characters it holds, and
    // the file holds exactly the eight values without the password.
    void roundTrip_data() {
        QTest::addColumn<QString>("text");
        QTest::newRow("plain") << "C:\\Scans";
        QTest::newRow("spaces around") << "  padded value  ";
        QTest::newRow("comma") << "a,b , c";
        QTest::newRow("semicolon and hash") << "x;y#z";
        QTest::newRow("quotes and equals") << "say \"hi\" = 'ok'";
        QTest::newRow("non-ascii") << QString::fromUtf8("Één € straße 東京");
        QTest::newRow("line break") << "one\r\ntwo";
        QTest::newRow("looks like a variant") << "@Variant(abc)";
        QTest::newRow("empty") << "";
    }
    void roundTrip() {
        QFETCH(QString, text);
        // The real store cannot be reached here, so the checks below are only about the file.
        KeychainPasswordStore passwords;
        QTemporaryDir cards;
        Settings settings;
        settings.connection = ConnectionMode::Cloud;
        settings.accountKey = text;
        settings.password = "geheim";
        settings.pinTerminal = PinTerminalKind::Network;
        settings.comPort = 5;
        settings.terminalServer = text;
        settings.terminalPort = text;
        settings.linkedFolders = {text, text + "/docs"};
        {
            SettingsStore store(passwords);
            store.save(settings, cards.path());
        }
        SettingsStore store(passwords);
        // value takes section, key and default; the default x would come back for a missing key,
        // so each check also proves that the key was written.
        QCOMPARE(store.value({"Settings", "Type", "x"}), QString("1"));
        QCOMPARE(store.value({"Settings", "CDKey", "x"}), text);
        // PinTerminalKind::Network is stored as 2, and comPort 5 as 5.
        QCOMPARE(store.value({"Pin", "Type", "x"}), QString("2"));
        QCOMPARE(store.value({"Pin", "CCVPosPort", "x"}), QString("5"));
        QCOMPARE(store.value({"Pin", "CCVClientServer", "x"}), text);
        QCOMPARE(store.value({"Pin", "CCVClientPoort", "x"}), text);
        QCOMPARE(store.value({"Settings", "Path0", "x"}), text);
        QCOMPARE(store.value({"Settings", "Path1", "x"}), text + "/docs");
        QVERIFY(!iniText().contains("Serial"));
        QVERIFY(!iniText().contains("geheim"));
    }

    void absentKeysGiveDefaults() {
        KeychainPasswordStore passwords;
        SettingsStore store(passwords);
        // checkReadable does not throw when the file is missing.
        store.checkReadable();
        QCOMPARE(store.value({"Settings", "Type", "0"}), QString("0"));
        QCOMPARE(store.value({"Pin", "CCVClientPoort", "1864"}), QString("1864"));
        // With an empty default, an absent key reads as an empty string.
        QCOMPARE(store.value({"Settings", "Type", {}}), QString());
    }

    void noneSelectedIsWrittenAsTheListsSay() {
        KeychainPasswordStore passwords;
        QTemporaryDir cards;
        SettingsStore store(passwords);
        store.save(Settings{}, cards.path());
        const QByteArray text = iniText();
        // Default Settings write pin type -1 and port 0, and the keys of [Pin] come out in
        // alphabetical order.
        QVERIFY2(text.contains("[Pin]\nCCVClientPoort=\nCCVClientServer=\nCCVPosPort=0\nType=-1"),
                 text.constData());
        // The Pin section's Type=-1 does not contain this text, so the match comes from the
        // connection type.
        QVERIFY2(text.contains("Type=0"), text.constData());
    }

    // A value written by hand without quotes reads as a list; it comes back whole.
    void handWrittenCommasKeepTheirText() {
        // Without quotes QSettings reads a comma-separated value as a list of strings; value must
        // still return the whole text.
        writeIni("[Settings]\nPath0=/srv/a,b,c\n");
        KeychainPasswordStore passwords;
        SettingsStore store(passwords);
        QCOMPARE(store.value({"Settings", "Path0", {}}), QString("/srv/a,b,c"));
    }

    // The save rewrites the file but keeps what it does not own.
    void saveKeepsAdvancedAndForeignKeys() {
        // The Advanced section and the unknown Extra key are not part of Settings, yet they must
        // survive the save; Type=1 is overwritten by the default 0.
        writeIni("[Advanced]\nCloudUrl=https://127.0.0.1:8443\nCardFolder=/tmp/x y\n"
                 "[Settings]\nType=1\nExtra=keep me\n");
        KeychainPasswordStore passwords;
        QTemporaryDir cards;
        SettingsStore store(passwords);
        store.save(Settings{}, cards.path());
        const QByteArray text = iniText();
        QVERIFY2(text.contains("CloudUrl=https://127.0.0.1:8443"), text.constData());
        QVERIFY2(text.contains("CardFolder=/tmp/x y"), text.constData());
        QVERIFY2(text.contains("Extra=keep me"), text.constData());
        QVERIFY2(text.contains("Type=0"), text.constData());
    }

    void saveDeletesCardFilesFirst() {
        QTemporaryDir cards;
        for (const char *name : {"Card_A.txt", "Card_C.txt"}) {
            QFile file(cards.filePath(name));
            QVERIFY(file.open(QIODevice::WriteOnly));
        }
        // The save fails at the file, after the card files are gone.
        QDir().mkpath(iniPath());
        KeychainPasswordStore passwords;
        SettingsStore store(passwords);
        QVERIFY_THROWS_EXCEPTION(Error, store.save(Settings{}, cards.path()));
        QVERIFY(!QFile::exists(cards.filePath("Card_A.txt")));
        QVERIFY(!QFile::exists(cards.filePath("Card_C.txt")));
        // With a folder in place of the file, checkReadable throws, unlike with a missing file.
        QVERIFY_THROWS_EXCEPTION(Error, store.checkReadable());
    }

    // No credential store: the password stays in memory, never in the file, and a
    // clear one found in the file stays there until a store takes it.
    void withoutStoreNothingIsLost() {
        writeIni("[Settings]\nCDKey=Qvr-1\nSerial=oud geheim\n");
        KeychainPasswordStore passwords;
        QTemporaryDir cards;
        SettingsStore store(passwords);
        // The clear password is still read from the file, but with no store to take it, the file
        // keeps it.
        QCOMPARE(store.loadSerial(), QString("oud geheim"));
        QVERIFY(!store.passwordStoreReachable());
        QVERIFY(iniText().contains("Serial=oud geheim"));

        Settings settings;
        settings.accountKey = "Qvr-1";
        settings.password = "nieuw geheim";
        const SettingsStore::SaveResult result = store.save(settings, cards.path());
        // The new password is not kept anywhere lasting: the file keeps the old clear one and
        // never gets the new one.
        QVERIFY(!result.passwordStoredSafely);
        QVERIFY(iniText().contains("Serial=oud geheim"));
        QVERIFY(!iniText().contains("nieuw"));
    }

    void withoutStoreAndWithoutFileThePasswordIsEmpty() {
        KeychainPasswordStore passwords;
        SettingsStore store(passwords);
        QCOMPARE(store.loadSerial(), QString());
        QVERIFY(!store.passwordStoreReachable());
    }

    // A save writes the password only when it was loaded or typed, and only when
    // it differs from what the store holds: a store that did not answer at
    // start-up never loses its password to the empty box.
    void passwordWrittenOnlyWhenKnown_data() {
        QTest::addColumn<bool>("reachableAtLoad");
        QTest::addColumn<QString>("box"); // the password box at the save
        QTest::addColumn<bool>("typed");
        QTest::addColumn<QStringList>("written");
        QTest::newRow("loaded, unchanged") << true << "oud" << false << QStringList();
        QTest::newRow("loaded, changed") << true << "nieuw" << true << QStringList{"nieuw"};
        QTest::newRow("loaded, emptied by the user") << true << "" << true << QStringList{""};
        QTest::newRow("not loaded, box empty") << false << "" << false << QStringList();
        QTest::newRow("not loaded, typed") << false << "nieuw" << true << QStringList{"nieuw"};
    }
    void passwordWrittenOnlyWhenKnown() {
        QFETCH(bool, reachableAtLoad);
        QFETCH(QString, box);
        QFETCH(bool, typed);
        QFETCH(QStringList, written);
        MemoryPasswords passwords;
        passwords.held = QStringLiteral("oud");
        passwords.reachable = reachableAtLoad;
        QTemporaryDir cards;
        SettingsStore store(passwords);
        // A store that is unreachable at load gives an empty password and passwordKnown false.
        QCOMPARE(store.loadSerial(), reachableAtLoad ? QString("oud") : QString());
        QCOMPARE(store.passwordKnown(), reachableAtLoad);
        // Reachability changes between load and save, so the rows show that the save decides by
        // what was known at load, not by what the store answers now.
        passwords.reachable = true; // the store answers by the time of the save

        Settings settings;
        settings.accountKey = QStringLiteral("Qvr-1");
        settings.password = box;
        // The third argument tells save whether the user typed in the password box; when the
        // password was neither loaded nor typed, the held password stays.
        const SettingsStore::SaveResult result = store.save(settings, cards.path(), typed);
        QVERIFY(result.passwordStoredSafely);
        QCOMPARE(passwords.written, written);
        // held keeps its start value when nothing was written; otherwise it is the last password
        // written.
        QCOMPARE(*passwords.held, written.isEmpty() ? QString("oud") : written.last());
        QVERIFY(iniText().contains("CDKey=Qvr-1"));
        QVERIFY(!iniText().contains("Serial"));
    }
};

QTEST_GUILESS_MAIN(TestSettings)
#include "tst_settings.moc"
