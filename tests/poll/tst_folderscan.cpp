#include "RecordingReporter.h"
#include "Unprivileged.h"
#include "core/Labels.h"
#include "poll/FolderScan.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

using namespace tolvane;

namespace {

// The two linked folders in a temporary folder, and a scan whose uploads are
// recorded as "index:name" or "index:name+companion" (real names).
struct Folders {
    QTemporaryDir root;
    QString invoices = root.filePath(QStringLiteral("Rekeningen"));
    QString documents = root.filePath(QStringLiteral("Documenten"));
    Settings settings;
    RecordingReporter reporter;
    QStringList uploads;
    std::function<bool(qint16, const QString &, const QString &)> answer =
        [](qint16, const QString &, const QString &) { return true; };
    qint64 budget;
    FolderScan scan{reporter,
                    [this](qint16 i, const QString &file, const QString &companion) {
                        QString upload = QStringLiteral("%1:").arg(i) + QFileInfo(file).fileName();
                        if (!companion.isEmpty())
                            upload += QLatin1Char('+') + QFileInfo(companion).fileName();
                        uploads << upload;
                        return answer(i, file, companion);
                    },
                    budget};

    // drainBudget: how long a scan uploads from one folder (0: one upload).
    explicit Folders(qint64 drainBudget = FolderScan::kDrainBudgetMs) : budget(drainBudget) {
        QDir().mkpath(invoices);
        QDir().mkpath(documents);
        settings.connection = ConnectionMode::Cloud;
        settings.linkedFolders = QStringList{invoices, documents};
    }
    QString folder(int index) const { return index == 0 ? invoices : documents; }
    void tick() {
        scan.scan([this] { return settings; });
    }
    // A name ending in "/" is made a folder.
    static void put(const QString &folder, const QString &name, const QByteArray &content = "x") {
        if (name.endsWith(QLatin1Char('/'))) {
            QVERIFY(QDir(folder).mkpath(name));
            return;
        }
        QFile file(QDir(folder).filePath(name));
        QVERIFY2(file.open(QIODevice::WriteOnly), qPrintable(file.fileName()));
        file.write(content);
    }
    static void append(const QString &path) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::Append));
        file.write("more");
    }
    // What is left in both folders, as "index:name", folders as "index:name/".
    QStringList left() const {
        QStringList names;
        for (int i = 0; i < 2; ++i)
            for (const QFileInfo &info : QDir(folder(i)).entryInfoList(
                     QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot))
                names << QStringLiteral("%1:").arg(i) + info.fileName() +
                             (info.isDir() ? QStringLiteral("/") : QString());
        names.sort();
        return names;
    }
};

// An upload's names in a fixed order, so that a pair compares equal whichever of
// its two files the listing returned first.
QStringList normalised(const QStringList &uploads) {
    QStringList result;
    for (const QString &upload : uploads) {
        const qsizetype colon = upload.indexOf(QLatin1Char(':'));
        QStringList names = upload.mid(colon + 1).split(QLatin1Char('+'));
        names.sort();
        result << upload.left(colon + 1) + names.join(QLatin1Char('+'));
    }
    result.sort();
    return result;
}

} // namespace

class TestFolderScan : public QObject {
    Q_OBJECT
    bool m_permissions = false;

private slots:
    void initTestCase() { m_permissions = becomeUnprivileged(); }

    void companions_data() {
        QTest::addColumn<QStringList>("invoices");
        QTest::addColumn<QStringList>("documents");
        QTest::addColumn<QStringList>("uploads");
        QTest::addColumn<QStringList>("left");

        QTest::newRow("pair in mixed case") << QStringList{"A.PDF", "a.xml"} << QStringList{}
                                            << QStringList{"0:A.PDF+a.xml"} << QStringList{};
        QTest::newRow("pdf alone")
            << QStringList{"b.pdf"} << QStringList{} << QStringList{"0:b.pdf"} << QStringList{};
        QTest::newRow("xml alone")
            << QStringList{"b.XML"} << QStringList{} << QStringList{"0:b.XML"} << QStringList{};
        QTest::newRow("documents never pair") << QStringList{} << QStringList{"c.pdf", "c.xml"}
                                              << QStringList{"1:c.pdf", "1:c.xml"} << QStringList{};
        QTest::newRow("other ending alone")
            << QStringList{"Notes.TXT", "Notes.xml"} << QStringList{}
            << QStringList{"0:Notes.TXT", "0:Notes.xml"} << QStringList{};
        QTest::newRow("pairs and singles")
            << QStringList{"x.pdf", "x.xml", "Y.PDF", "y.XML", "z.pdf", "zz.xml"}
            << QStringList{"x.pdf"}
            << QStringList{"0:Y.PDF+y.XML", "0:x.pdf+x.xml", "0:z.pdf", "0:zz.xml", "1:x.pdf"}
            << QStringList{};
        QTest::newRow("ending only inside the name")
            << QStringList{"a.pdf.txt", "a.xml"} << QStringList{}
            << QStringList{"0:a.pdf.txt", "0:a.xml"} << QStringList{};
        QTest::newRow("non-ASCII names pair")
            << QStringList{QString::fromUtf8("ÄRGER.PDF"), QString::fromUtf8("ärger.xml")}
            << QStringList{} << QStringList{QString::fromUtf8("0:ÄRGER.PDF+ärger.xml")}
            << QStringList{};
        QTest::newRow("hidden files and folders stay")
            << QStringList{"a.xml", "a.pdf/", ".b.pdf", ".b.xml"}
            << QStringList{".hidden", "sub/", "d e'f\".txt"}
            << QStringList{"0:a.xml", "1:d e'f\".txt"}
            << QStringList{"0:.b.pdf", "0:.b.xml", "0:a.pdf/", "1:.hidden", "1:sub/"};
    }
    void companions() {
        QFETCH(QStringList, invoices);
        QFETCH(QStringList, documents);
        Folders folders;
        for (const QString &name : invoices)
            Folders::put(folders.invoices, name);
        for (const QString &name : documents)
            Folders::put(folders.documents, name);

        folders.tick();
        QCOMPARE(folders.uploads, QStringList{}); // nothing is taken on first sight
        folders.tick();
        QTEST(normalised(folders.uploads), "uploads");
        QTEST(folders.left(), "left");
        QCOMPARE(folders.reporter.texts, QStringList{});
    }

    // A file is taken only once it has looked the same on two successive ticks.
    void fileBeingWrittenWaits_data() {
        QTest::addColumn<bool>("grows");
        QTest::newRow("grows") << true;
        QTest::newRow("same size, newer time") << false;
    }
    void fileBeingWrittenWaits() {
        QFETCH(bool, grows);
        Folders folders;
        const QString path = QDir(folders.documents).filePath(QStringLiteral("scan.pdf"));
        Folders::put(folders.documents, QStringLiteral("scan.pdf"), "1234");
        folders.tick();
        if (grows) {
            Folders::append(path);
        } else {
            QFile file(path);
            QVERIFY(file.open(QIODevice::ReadWrite));
            QVERIFY(file.setFileTime(QDateTime::currentDateTime().addSecs(5),
                                     QFileDevice::FileModificationTime));
        }
        folders.tick();
        QCOMPARE(folders.uploads, QStringList{});
        folders.tick();
        QCOMPARE(folders.uploads, QStringList{"1:scan.pdf"});
        QVERIFY(!QFile::exists(path));
    }

    // A pair whose second file is still arriving waits and then travels together.
    void companionArrivingLaterWaits() {
        Folders folders;
        Folders::put(folders.invoices, QStringLiteral("f.pdf"));
        folders.tick();
        Folders::put(folders.invoices, QStringLiteral("f.xml"));
        folders.tick();
        QCOMPARE(folders.uploads, QStringList{});
        folders.tick();
        QCOMPARE(normalised(folders.uploads), QStringList{"0:f.pdf+f.xml"});
        QCOMPARE(folders.left(), QStringList{});
    }

    // A file that changed while it was being sent is kept and sent again later.
    void changedDuringUploadIsKept_data() {
        QTest::addColumn<QString>("changes");
        QTest::addColumn<QStringList>("leftAfterFirst");
        QTest::newRow("document") << "g.pdf" << QStringList{"0:g.pdf"};
        QTest::newRow("companion") << "g.xml" << QStringList{"0:g.xml"};
    }
    void changedDuringUploadIsKept() {
        QFETCH(QString, changes);
        Folders folders;
        Folders::put(folders.invoices, QStringLiteral("g.pdf"));
        Folders::put(folders.invoices, QStringLiteral("g.xml"));
        bool changed = false;
        folders.answer = [&](qint16, const QString &file, const QString &) {
            if (!changed)
                Folders::append(QDir(QFileInfo(file).path()).filePath(changes));
            changed = true;
            return true;
        };
        folders.tick();
        folders.tick();
        QCOMPARE(folders.uploads.size(), 1);
        QTEST(folders.left(), "leftAfterFirst");

        folders.tick(); // changed since the last look: waits
        QCOMPARE(folders.uploads.size(), 1);
        folders.tick();
        QCOMPARE(folders.uploads.mid(1), QStringList{"0:" + changes});
        QCOMPARE(folders.left(), QStringList{});
        QCOMPARE(folders.reporter.texts, QStringList{});
    }

    // A refusal stops that folder for this tick; the other folder is still emptied,
    // and the refused file is the first one tried on the next tick.
    void refusalStopsTheFolder() {
        Folders folders;
        for (const char *name : {"a.txt", "b.txt", "c.txt"})
            Folders::put(folders.invoices, QString::fromLatin1(name));
        Folders::put(folders.documents, QStringLiteral("d.txt"));
        folders.answer = [](qint16 i, const QString &, const QString &) { return i != 0; };
        folders.tick();
        folders.tick();
        QCOMPARE(folders.uploads.size(), 2);
        QCOMPARE(folders.uploads[1], QStringLiteral("1:d.txt"));
        QCOMPARE(folders.left(), (QStringList{"0:a.txt", "0:b.txt", "0:c.txt"}));

        const QString refused = folders.uploads[0];
        folders.answer = [](qint16, const QString &, const QString &) { return true; };
        folders.tick();
        QCOMPARE(folders.uploads.size(), 5);
        QCOMPARE(folders.uploads[2], refused);
        QCOMPARE(folders.left(), QStringList{});
    }

    // Every listed file goes once; one that vanishes before its turn is passed
    // over, and one that appears during the tick waits for the next ones.
    void drainTakesEachFileOnce() {
        Folders folders;
        for (int i = 0; i < 40; ++i)
            Folders::put(folders.documents, QStringLiteral("doc%1.txt").arg(i));
        folders.tick();
        QString vanished;
        folders.answer = [&](qint16, const QString &file, const QString &) {
            if (vanished.isEmpty()) {
                const QStringList others =
                    QDir(folders.documents).entryList(QDir::Files).filter(QStringLiteral("doc"));
                vanished =
                    others.last() == QFileInfo(file).fileName() ? others.first() : others.last();
                QFile::remove(QDir(folders.documents).filePath(vanished));
                Folders::put(folders.documents, QStringLiteral("late.txt"));
            }
            return true;
        };
        folders.tick();
        QCOMPARE(folders.uploads.size(), 39);
        QCOMPARE(folders.uploads.removeDuplicates(), 0);
        QVERIFY(!QFile::exists(QDir(folders.documents).filePath(vanished)));
        QVERIFY(!folders.uploads.contains("1:" + vanished));
        QVERIFY(!folders.uploads.contains("1:late.txt"));
        QCOMPARE(folders.left(), QStringList{"1:late.txt"});
        folders.tick(); // first sight of late.txt
        QCOMPARE(folders.uploads.size(), 39);
        folders.tick();
        QCOMPARE(folders.uploads.size(), 40);
        QCOMPARE(folders.uploads.last(), QStringLiteral("1:late.txt"));
        QCOMPARE(folders.reporter.texts, QStringList{});
    }

    // With the time of a scan used up after each upload, the next scans go on down
    // the same listing: every file still goes once, in listing order, an invoice
    // pair cut by the stop still travels together, a file removed from the rest
    // is passed over, and a file that appeared meanwhile comes after the rest,
    // once the folder is listed again.
    void drainGoesOnWhereItStopped() {
        Folders folders(0);
        for (const char *name : {"a.txt", "b.txt", "c.txt", "d.txt"})
            Folders::put(folders.documents, QString::fromLatin1(name));
        for (const char *name : {"p.pdf", "p.xml", "q.txt", "r.txt"})
            Folders::put(folders.invoices, QString::fromLatin1(name));
        const QStringList listed = QDir(folders.documents).entryList(QDir::Files, QDir::Unsorted);
        folders.tick(); // first sight
        QCOMPARE(folders.uploads, QStringList{});

        folders.tick();
        QCOMPARE(folders.uploads.size(), 2); // one from each folder
        Folders::put(folders.documents, QStringLiteral("late.txt"));
        QFile::remove(QDir(folders.documents).filePath(listed.last()));
        for (int i = 0; i < 8 && !folders.left().isEmpty(); ++i)
            folders.tick();

        QCOMPARE(folders.uploads.removeDuplicates(), 0);
        QCOMPARE(normalised(folders.uploads.filter(QRegularExpression("^0:"))),
                 (QStringList{"0:p.pdf+p.xml", "0:q.txt", "0:r.txt"}));
        QStringList documents = folders.uploads.filter(QRegularExpression("^1:"));
        QCOMPARE(documents.takeLast(), QStringLiteral("1:late.txt"));
        QStringList expected;
        for (const QString &name : listed.mid(0, listed.size() - 1))
            expected << QStringLiteral("1:") + name;
        QCOMPARE(documents, expected);
        QCOMPARE(folders.left(), QStringList{});
        QCOMPARE(folders.reporter.texts, QStringList{});
    }

    // Accepted but not deletable: reported, and not sent again in the same tick.
    void undeletableIsSentOncePerTick() {
        if (!m_permissions)
            QSKIP("permissions are not enforced for this user");
        Folders folders;
        for (const char *name : {"h.pdf", "h.xml", "n.txt"})
            Folders::put(folders.invoices, QString::fromLatin1(name));
        QVERIFY(QFile::setPermissions(folders.invoices,
                                      QFileDevice::ReadOwner | QFileDevice::ExeOwner));
        folders.tick();
        folders.tick();
        QCOMPARE(normalised(folders.uploads), (QStringList{"0:h.pdf+h.xml", "0:n.txt"}));
        QCOMPARE(folders.reporter.texts.size(), 3);
        QCOMPARE(folders.reporter.countContaining(labels::TmrCheckCardTimer + " - 0"), 3);
        QCOMPARE(folders.left(), (QStringList{"0:h.pdf", "0:h.xml", "0:n.txt"}));

        // The next tick finds them again.
        folders.tick();
        QCOMPARE(folders.uploads.size(), 4);
        QVERIFY(QFile::setPermissions(folders.invoices, QFileDevice::ReadOwner |
                                                            QFileDevice::WriteOwner |
                                                            QFileDevice::ExeOwner));
    }

    // A linked folder that is not there is passed over in silence; one that cannot
    // be listed is reported on every tick. The other folder is emptied either way.
    void unreachableFolder_data() {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<int>("reports");
        QTest::newRow("empty text") << "empty" << 0;
        QTest::newRow("missing") << "missing" << 0;
        QTest::newRow("a file") << "file" << 2;
        QTest::newRow("unreadable") << "unreadable" << 2;
    }
    void unreachableFolder() {
        QFETCH(QString, kind);
        Folders folders;
        Folders::put(folders.documents, QStringLiteral("d.txt"));
        if (kind == "empty") {
            folders.settings.linkedFolders[0].clear();
        } else if (kind == "missing") {
            QVERIFY(QDir(folders.invoices).removeRecursively());
        } else if (kind == "file") {
            QVERIFY(QDir(folders.invoices).removeRecursively());
            Folders::put(folders.root.path(), QStringLiteral("Rekeningen"));
        } else {
            if (!m_permissions)
                QSKIP("permissions are not enforced for this user");
            Folders::put(folders.invoices, QStringLiteral("i.txt"));
            QVERIFY(QFile::setPermissions(folders.invoices, QFileDevice::WriteOwner));
        }
        folders.tick();
        folders.tick();
        QCOMPARE(folders.uploads, QStringList{"1:d.txt"});
        QTEST(folders.reporter.countContaining(labels::TmrCheckCardTimer + " - 0"), "reports");
        QTEST(static_cast<int>(folders.reporter.texts.size()), "reports");
        QFile::setPermissions(folders.invoices, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                    QFileDevice::ExeOwner);
    }
};

QTEST_GUILESS_MAIN(TestFolderScan)
#include "tst_folderscan.moc"
