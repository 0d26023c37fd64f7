// What is Windows' own, under a user whose folders hold a space and a non-ASCII
// letter: the URL scheme in the user's registry, the user's folders for settings
// and log, the COM port, and the hidden attribute.

#include "RecordingReporter.h"
#include "app/UrlScheme.h"
#include "core/Error.h"
#include "core/Logging.h"
#include "core/PlainFile.h"
#include "core/Settings.h"
#include "pin/OpiLink.h"
#include "poll/FolderScan.h"

#include <QDir>
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

#include <windows.h>

using namespace tolvane;

namespace {

// A string value below HKEY_CURRENT_USER, or a null string when there is none.
QString registryString(const QString &key, const QString &name = {}) {
    wchar_t data[2048];
    DWORD size = sizeof data;
    if (RegGetValueW(HKEY_CURRENT_USER, reinterpret_cast<const wchar_t *>(key.utf16()),
                     name.isEmpty() ? nullptr : reinterpret_cast<const wchar_t *>(name.utf16()),
                     RRF_RT_REG_SZ, nullptr, data, &size) != ERROR_SUCCESS)
        return {};
    return QString::fromWCharArray(data);
}

void put(const QString &folder, const QString &name, const QByteArray &content) {
    QFile file(QDir(folder).filePath(name));
    QVERIFY2(file.open(QIODevice::WriteOnly), qPrintable(file.fileName()));
    file.write(content);
}

QString folderOf(const char *variable) {
    return QDir::fromNativeSeparators(qEnvironmentVariable(variable));
}

} // namespace

class TestPlatform : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        // The profile of the test's user: a space and a non-ASCII letter.
        QVERIFY2(folderOf("APPDATA").contains(QStringLiteral("Zoë de Vries")),
                 qPrintable(folderOf("APPDATA")));
    }

    // The scheme goes under HKCU\Software\Classes, its command quoting the path
    // (which may hold spaces) and the address as one argument each.
    void urlSchemeInTheUsersRegistry_data() {
        QTest::addColumn<QString>("program");
        QTest::addColumn<QString>("command");
        QTest::newRow("plain path") << "C:\\Tolvane\\tolvane"
                                    << "\"C:\\Tolvane\\tolvane.exe\" \"%1\"";
        QTest::newRow("spaces and accents")
            << "C:/Users/Zoë de Vries/AppData/Local/Programs/Tolvane/tolvane"
            << "\"C:\\Users\\Zoë de Vries\\AppData\\Local\\Programs\\Tolvane\\tolvane.exe\" \"%1\"";
        QTest::newRow("extension kept") << "D:\\Apps\\TOLVANE.EXE"
                                        << "\"D:\\Apps\\TOLVANE.EXE\" \"%1\"";
    }
    void urlSchemeInTheUsersRegistry() {
        QFETCH(QString, program);
        QFETCH(QString, command);
        const QString key = QStringLiteral("Software\\Classes\\tolvane");
        registerUrlScheme(program, QStringLiteral("Tolvane"));
        QCOMPARE(registryString(key + QStringLiteral("\\shell\\open\\command")), command);
        QCOMPARE(registryString(key), QStringLiteral("URL:Tolvane Protocol"));
        QCOMPARE(registryString(key, QStringLiteral("URL Protocol")), QString(""));
        QCOMPARE(registryString(key + QStringLiteral("\\DefaultIcon")),
                 command.section(QLatin1Char(' '), 0, -2) + QStringLiteral(",0"));
        // Registered again: the same values, nothing added.
        registerUrlScheme(program, QStringLiteral("Tolvane"));
        QCOMPARE(registryString(key + QStringLiteral("\\shell\\open\\command")), command);
    }

    // Settings roam with the user; the log, the resident's lock and the card files
    // stay on the workstation.
    void theUsersFolders() {
        const QString roaming = folderOf("APPDATA");
        const QString local = folderOf("LOCALAPPDATA");
        QVERIFY2(QDir::fromNativeSeparators(settingsFilePath())
                     .startsWith(roaming + QStringLiteral("/Tolvane/"), Qt::CaseInsensitive),
                 qPrintable(settingsFilePath()));
        QVERIFY2(logFilePath().startsWith(local + QStringLiteral("/Tolvane/"), Qt::CaseInsensitive),
                 qPrintable(logFilePath()));
        QCOMPARE(defaultCardFolder(), QStringLiteral("C:\\Kelvaro"));
        QCOMPARE(Advanced().serialDeviceFor(3), QStringLiteral("COM3"));

        // Written and read back through the folders' non-ASCII names.
        QFile::remove(settingsFilePath());
        {
            QSettings file(settingsFilePath(), QSettings::IniFormat);
            file.setValue(QStringLiteral("Advanced/CardFolder"), QStringLiteral("D:\\Kaarten ë"));
        }
        QCOMPARE(loadAdvanced().cardFolder, QStringLiteral("D:\\Kaarten ë"));
        QFile::remove(settingsFilePath());
        QCOMPARE(loadAdvanced().cardFolder, QStringLiteral("C:\\Kelvaro"));
        LogFile log(logFilePath());
        QVERIFY(log.write(QStringLiteral("één regel")));
        QFile written(logFilePath());
        QVERIFY(written.open(QIODevice::ReadOnly));
        QVERIFY(written.readAll().contains("één regel"));
    }

    // A COM port that cannot be used is told in words, and nothing is left open.
    void comPortThatCannotBeOpened_data() {
        QTest::addColumn<QString>("port");
        QTest::addColumn<QString>("reason");
        QTest::newRow("no such port") << "COM77"
                                      << "het apparaat bestaat niet";
        QTest::newRow("no such port above 9") << "COM42"
                                              << "het apparaat bestaat niet";
        QTest::newRow("not a serial line") << "NUL"
                                           << "het is geen seriële lijn";
    }
    void comPortThatCannotBeOpened() {
        QFETCH(QString, port);
        QFETCH(QString, reason);
        opi::SerialDevice line(port);
        try {
            line.openLine();
            QFAIL("the line opened");
        } catch (const Error &error) {
            QVERIFY2(error.description().contains(port) && error.description().contains(reason),
                     qPrintable(error.description()));
        }
        QVERIFY(!line.isOpen());
    }

    // Hidden means the hidden attribute here: such a file is never listed, read or
    // deleted, while a name that starts with a dot is an ordinary one.
    void hiddenAttribute() {
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        for (const char *name : {"Zichtbaar.PDF", "Verborgen.pdf", ".punt.pdf"}) {
            QFile file(folder.filePath(QString::fromUtf8(name)));
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("%PDF-1.4\n");
        }
        const QString hidden = QDir::toNativeSeparators(folder.filePath("Verborgen.pdf"));
        QVERIFY(SetFileAttributesW(reinterpret_cast<const wchar_t *>(hidden.utf16()),
                                   FILE_ATTRIBUTE_HIDDEN));

        QStringList names;
        for (const plainfile::Listed &file : plainfile::list(folder.path()))
            names << file.name;
        names.sort();
        QCOMPARE(names, QStringList({".punt.pdf", "Zichtbaar.PDF"}));
        QVERIFY_THROWS_EXCEPTION(Error, plainfile::open(folder.filePath("Verborgen.pdf")));
        QVERIFY(!plainfile::remove(folder.filePath("Verborgen.pdf")));
        QVERIFY(QFile::exists(folder.filePath("Verborgen.pdf")));
        // The file system ignores case: the name in other capitals is the same file.
        QVERIFY(plainfile::stampOf(folder.filePath("zichtbaar.pdf")).exists());
    }

    // A linked folder on a file system that ignores case. A file's stamp is the
    // same whether it was listed or looked up (else a sent file would look changed
    // and be sent again); an invoice and its companion whose names differ in case
    // travel together, are read through the handle that was checked and deleted
    // after; a hidden file and a folder with a document's name stay.
    void linkedFolder() {
        QTemporaryDir root;
        QVERIFY(root.isValid());
        const QString invoices = root.filePath(QStringLiteral("Facturen van Zoë"));
        const QString documents = root.filePath(QStringLiteral("Documenten"));
        QVERIFY(QDir().mkpath(invoices) && QDir().mkpath(documents));
        put(invoices, QStringLiteral("FACTUUR 12.PDF"), "%PDF-1.4");
        put(invoices, QStringLiteral("factuur 12.Xml"), "<factuur/>");
        put(invoices, QStringLiteral("Verborgen.pdf"), "geheim");
        put(documents, QStringLiteral("Brief ë.txt"), "brief");
        const QString hidden =
            QDir::toNativeSeparators(invoices + QStringLiteral("/Verborgen.pdf"));
        QVERIFY(SetFileAttributesW(reinterpret_cast<const wchar_t *>(hidden.utf16()),
                                   FILE_ATTRIBUTE_HIDDEN));
        QVERIFY(QDir(invoices).mkdir(QStringLiteral("map.pdf")));
        QVERIFY_THROWS_EXCEPTION(Error, plainfile::open(invoices + QStringLiteral("/map.pdf")));

        const QList<plainfile::Listed> listed = plainfile::list(invoices);
        QCOMPARE(listed.size(), 2);
        for (const plainfile::Listed &file : listed) {
            QVERIFY(file.stamp.inode != 0);
            QCOMPARE(plainfile::stampOf(invoices + QLatin1Char('/') + file.name), file.stamp);
        }

        RecordingReporter reporter;
        QStringList uploads;
        const auto sent = [](const QString &path) {
            const std::unique_ptr<QFile> file = plainfile::open(path);
            return plainfile::fileName(path) + QLatin1Char('=') +
                   QString::fromUtf8(file->readAll());
        };
        FolderScan scan(
            reporter, [&](qint16 index, const QString &file, const QString &companion, bool) {
                QStringList parts{sent(file)};
                if (!companion.isEmpty())
                    parts << sent(companion);
                parts.sort(); // whichever half the listing gave first
                uploads << QString::number(index) + QLatin1Char(':') + parts.join(QLatin1Char('+'));
                return UploadOutcome::Accepted;
            });
        Settings settings;
        settings.connection = ConnectionMode::Cloud;
        settings.linkedFolders = QStringList{invoices, documents};
        scan.scan([&] { return settings; });
        QCOMPARE(uploads, QStringList{}); // nothing is taken on first sight
        scan.scan([&] { return settings; });
        uploads.sort();
        QCOMPARE(uploads, QStringList({QStringLiteral("0:FACTUUR 12.PDF=%PDF-1.4+factuur 12.Xml="
                                                      "<factuur/>"),
                                       QStringLiteral("1:Brief ë.txt=brief")}));
        QCOMPARE(reporter.texts, QStringList{});
        QStringList left = QDir(invoices).entryList(QDir::AllEntries | QDir::Hidden | QDir::System |
                                                    QDir::NoDotAndDotDot);
        left.sort(Qt::CaseInsensitive);
        QCOMPARE(left, QStringList({"map.pdf", "Verborgen.pdf"}));
        QVERIFY(QDir(documents).isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestPlatform)
#include "tst_platform.moc"
