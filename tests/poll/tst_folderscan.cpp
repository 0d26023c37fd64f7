#include "RecordingReporter.h"
#include "Unprivileged.h"
#include "core/Labels.h"
#include "poll/FolderScan.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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
    std::function<UploadOutcome(qint16, const QString &, const QString &)> answer =
        [](qint16, const QString &, const QString &) { return UploadOutcome::Accepted; };
    QList<bool> quiet; // per upload: whether a transport failure would only be logged
    qint64 now = 0;    // the scan's clock, in ms
    SentRecord sent{QString()};
    qint64 budget;
    FolderScan scan{
        reporter,
        [this](qint16 i, const QString &file, const QString &companion, bool outageShown) {
            quiet << outageShown;
            QString upload = QStringLiteral("%1:").arg(i) + QFileInfo(file).fileName();
            if (!companion.isEmpty())
                upload += QLatin1Char('+') + QFileInfo(companion).fileName();
            uploads << upload;
            return answer(i, file, companion);
        },
        budget, &sent, [this] { return now; }};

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

    // A half of a pair that changed while it was being sent keeps both halves, and
    // the pair is sent again once it settles.
    void changedDuringUploadIsKept_data() {
        QTest::addColumn<QString>("changes");
        QTest::newRow("document") << "g.pdf";
        QTest::newRow("companion") << "g.xml";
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
            return UploadOutcome::Accepted;
        };
        folders.tick();
        folders.tick();
        QCOMPARE(folders.uploads.size(), 1);
        QCOMPARE(folders.left(), (QStringList{"0:g.pdf", "0:g.xml"}));

        folders.tick(); // changed since the last look: waits
        QCOMPARE(folders.uploads.size(), 1);
        folders.tick();
        QCOMPARE(normalised(folders.uploads.mid(1)), QStringList{"0:g.pdf+g.xml"});
        QCOMPARE(folders.left(), QStringList{});
        QCOMPARE(folders.reporter.texts, QStringList{});
    }

    // A service that cannot be reached stops the scan for this tick: the file and
    // everything after it, in both folders, wait; the next attempt waits a growing
    // delay, and its failure is only logged. The first upload that goes through
    // ends the outage.
    void unreachableServiceStopsTheScan() {
        Folders folders;
        for (const char *name : {"a.txt", "b.txt", "c.txt"})
            Folders::put(folders.invoices, QString::fromLatin1(name));
        Folders::put(folders.documents, QStringLiteral("d.txt"));
        folders.answer = [](qint16, const QString &, const QString &) {
            return UploadOutcome::Unreachable;
        };
        folders.tick();
        folders.tick();
        QCOMPARE(folders.uploads.size(), 1);
        QCOMPARE(folders.quiet, QList<bool>{false});
        QVERIFY(folders.scan.outage().active());
        QCOMPARE(folders.scan.waitingDocuments(), 4); // all of both folders

        folders.tick(); // within the delay: nothing is tried
        QCOMPARE(folders.uploads.size(), 1);
        folders.now += Outage::kFirstDelayMs;
        folders.tick();
        QCOMPARE(folders.uploads.size(), 2);
        QCOMPARE(folders.quiet.last(), true);
        folders.now += Outage::kFirstDelayMs; // the delay has doubled
        folders.tick();
        QCOMPARE(folders.uploads.size(), 2);

        const QString first = folders.uploads[0];
        folders.answer = [](qint16, const QString &, const QString &) {
            return UploadOutcome::Accepted;
        };
        folders.now += 2 * Outage::kFirstDelayMs;
        folders.tick();
        QCOMPARE(folders.uploads.size(), 6);
        QCOMPARE(folders.uploads[2], first);
        QCOMPARE(folders.left(), QStringList{});
        QVERIFY(!folders.scan.outage().active());
    }

    // One bad document never holds up the others. Each row: the folder's files,
    // how the service (or the file) answers for the bad one, and what is sent over
    // the ticks, with the time moved on between them.
    void badDocumentsDoNotHoldUpTheRest_data() {
        QTest::addColumn<QString>("bad");
        QTest::addColumn<int>("outcome");
        QTest::addColumn<QList<qint64>>("advance"); // ms before each tick after the first two
        QTest::addColumn<int>("badSends");          // times the bad one was sent in all
        QTest::newRow("refused: growing delay while the others go on")
            << "b.txt" << int(UploadOutcome::Refused)
            << QList<qint64>{0, 1000, 1000, 1000, 1000, 4000} << 4;
        QTest::newRow("unreadable: reported once, passed over while unchanged")
            << "b.txt" << int(UploadOutcome::Unreadable) << QList<qint64>{0, 60000, 3600000} << 1;
    }
    void badDocumentsDoNotHoldUpTheRest() {
        QFETCH(QString, bad);
        QFETCH(int, outcome);
        QFETCH(QList<qint64>, advance);
        Folders folders;
        for (const char *name : {"a.txt", "b.txt", "c.txt"})
            Folders::put(folders.documents, QString::fromLatin1(name));
        folders.answer = [&](qint16, const QString &file, const QString &) {
            return QFileInfo(file).fileName() == bad ? UploadOutcome(outcome)
                                                     : UploadOutcome::Accepted;
        };
        folders.tick();
        folders.tick();
        QCOMPARE(folders.left(), QStringList{"1:" + bad});
        QCOMPARE(folders.uploads.size(), 3);
        for (const qint64 ms : advance) {
            folders.now += ms;
            folders.tick();
        }
        QTEST(static_cast<int>(folders.uploads.count("1:" + bad)), "badSends");
        QVERIFY(!folders.scan.outage().active());

        // Changed, it is tried at once, and now it goes through.
        Folders::append(QDir(folders.documents).filePath(bad));
        folders.answer = [](qint16, const QString &, const QString &) {
            return UploadOutcome::Accepted;
        };
        folders.tick();
        folders.tick();
        QCOMPARE(folders.left(), QStringList{});
    }

    // An invoice pair travels together: if either half changed while it was sent,
    // neither is deleted; a refusal holds both halves back.
    void pairStaysTogether_data() {
        QTest::addColumn<QString>("changes");
        QTest::addColumn<int>("outcome");
        QTest::newRow("the document changed") << "p.pdf" << int(UploadOutcome::Accepted);
        QTest::newRow("the companion changed") << "p.xml" << int(UploadOutcome::Accepted);
        QTest::newRow("refused") << "" << int(UploadOutcome::Refused);
    }
    void pairStaysTogether() {
        QFETCH(QString, changes);
        QFETCH(int, outcome);
        Folders folders;
        Folders::put(folders.invoices, QStringLiteral("p.pdf"));
        Folders::put(folders.invoices, QStringLiteral("p.xml"));
        folders.answer = [&](qint16, const QString &, const QString &) {
            if (!changes.isEmpty())
                Folders::append(QDir(folders.invoices).filePath(changes));
            return UploadOutcome(outcome);
        };
        folders.tick();
        folders.tick();
        QCOMPARE(normalised(folders.uploads), QStringList{"0:p.pdf+p.xml"});
        QCOMPARE(folders.left(), (QStringList{"0:p.pdf", "0:p.xml"}));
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
            return UploadOutcome::Accepted;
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

    // Going on with a listing left over lists no folder again, and a file the
    // listing saw for the first time goes only once the listing is an interval
    // old; before that it waits for the next listing. Files seen twice go on at
    // once either way.
    void goOnKeepsTheSettleTime_data() {
        QTest::addColumn<qint64>("listingAge"); // ms between the listing and going on
        QTest::addColumn<bool>("newGo");
        QTest::newRow("a moment later") << qint64(0) << false;
        QTest::newRow("just short of the interval") << FolderScan::kSettleMs - 1 << false;
        QTest::newRow("an interval later") << FolderScan::kSettleMs << true;
    }
    void goOnKeepsTheSettleTime() {
        QFETCH(qint64, listingAge);
        QFETCH(bool, newGo);
        Folders folders(0);
        constexpr int kEach = 10; // old and new files, in the listing's order
        for (int i = 0; i < kEach; ++i)
            Folders::put(folders.documents, QStringLiteral("old%1.txt").arg(i));
        folders.tick(); // first sight
        for (int i = 0; i < kEach; ++i)
            Folders::put(folders.documents, QStringLiteral("new%1.txt").arg(i));
        const QStringList listed = QDir(folders.documents).entryList(QDir::Files, QDir::Unsorted);
        folders.tick(); // one upload; the new files are seen for the first time
        QCOMPARE(folders.uploads.size(), 1);
        QVERIFY(folders.scan.goesOn());
        Folders::put(folders.invoices, QStringLiteral("x.txt")); // after the listings

        folders.now += listingAge;
        for (int i = 0; i < 20 && folders.scan.goesOn(); ++i)
            folders.scan.goOn([&] { return folders.settings; });
        QVERIFY(!folders.scan.goesOn());
        // The first scan passed over the new files up to the old file where its time
        // ran out; from there on the old files go on, and the new ones once the
        // listing is old enough.
        const auto isNew = [](const QString &name) {
            return name.startsWith(QLatin1String("new"));
        };
        const qsizetype first = listed.indexOf(folders.uploads[0].mid(2));
        const qsizetype stop =
            std::find_if_not(listed.cbegin() + first + 1, listed.cend(), isNew) - listed.cbegin();
        QVERIFY2(std::any_of(listed.cbegin() + stop, listed.cend(), isNew),
                 "no new file left for going on in this listing order");
        QStringList expected{folders.uploads[0]};
        for (const QString &name : listed.mid(stop))
            if (!isNew(name) || newGo)
                expected << QStringLiteral("1:") + name;
        QCOMPARE(folders.uploads.size(), expected.size());
        QCOMPARE(normalised(folders.uploads), normalised(expected));

        folders.now += FolderScan::kSettleMs;
        folders.tick(); // the next listings: the new files have settled, x.txt is seen
        QVERIFY(!folders.uploads.contains(QStringLiteral("0:x.txt")));
        for (int i = 0; i < 10 && !folders.left().isEmpty(); ++i) {
            folders.now += FolderScan::kSettleMs;
            folders.tick();
        }
        QCOMPARE(folders.uploads.removeDuplicates(), 0);
        QCOMPARE(folders.uploads.size(), 2 * kEach + 1);
        QCOMPARE(folders.left(), QStringList{});
        QCOMPARE(folders.reporter.texts, QStringList{});
    }

    // Accepted but not deletable: reported once, and never sent again while it is
    // unchanged, over many ticks and after a restart (the record of sent files is
    // kept on disk). Once it changes it is a new document; once it is gone, so is
    // its entry.
    void undeletableIsSentOnce() {
        if (!m_permissions)
            QSKIP("permissions are not enforced for this user");
        QTemporaryDir state;
        const QString record = state.filePath("sent");
        auto folders = std::make_unique<Folders>();
        folders->scan.forget();
        SentRecord sent(record);
        FolderScan scan(
            folders->reporter,
            [&](qint16 i, const QString &file, const QString &companion, bool) {
                folders->uploads << QStringLiteral("%1:").arg(i) + QFileInfo(file).fileName() +
                                        (companion.isEmpty()
                                             ? QString()
                                             : "+" + QFileInfo(companion).fileName());
                return UploadOutcome::Accepted;
            },
            FolderScan::kDrainBudgetMs, &sent);
        const auto tick = [&](FolderScan &which) { which.scan([&] { return folders->settings; }); };
        for (const char *name : {"h.pdf", "h.xml", "n.txt"})
            Folders::put(folders->invoices, QString::fromLatin1(name));
        QVERIFY(QFile::setPermissions(folders->invoices,
                                      QFileDevice::ReadOwner | QFileDevice::ExeOwner));
        for (int i = 0; i < 5; ++i)
            tick(scan);
        QCOMPARE(normalised(folders->uploads), (QStringList{"0:h.pdf+h.xml", "0:n.txt"}));
        QCOMPARE(folders->reporter.texts.size(), 3);
        QCOMPARE(folders->reporter.countContaining(labels::TmrCheckCardTimer + " - 0"), 3);
        QCOMPARE(folders->left(), (QStringList{"0:h.pdf", "0:h.xml", "0:n.txt"}));

        // A restart: a new scan over the same record sends nothing again.
        SentRecord again(record);
        QCOMPARE(again.size(), 3);
        FolderScan restarted(
            folders->reporter,
            [&](qint16, const QString &file, const QString &, bool) {
                folders->uploads << QFileInfo(file).fileName();
                return UploadOutcome::Accepted;
            },
            FolderScan::kDrainBudgetMs, &again);
        for (int i = 0; i < 3; ++i)
            tick(restarted);
        QCOMPARE(folders->uploads.size(), 2);

        // Changed, it goes again; gone, its entry goes too.
        QVERIFY(QFile::setPermissions(folders->invoices, QFileDevice::ReadOwner |
                                                             QFileDevice::WriteOwner |
                                                             QFileDevice::ExeOwner));
        Folders::append(QDir(folders->invoices).filePath("n.txt"));
        tick(restarted);
        tick(restarted);
        QCOMPARE(folders->uploads.last(), QStringLiteral("n.txt"));
        QVERIFY(QFile::remove(QDir(folders->invoices).filePath("h.pdf")));
        QVERIFY(QFile::remove(QDir(folders->invoices).filePath("h.xml")));
        tick(restarted);
        QCOMPARE(SentRecord(record).size(), 0);
    }

    // Documents as a Linux folder really holds them: links, FIFOs and hidden files
    // are never sent or deleted, names with odd bytes are sent and deleted under
    // their real bytes, and a backslash is part of a name.
    void onlyPlainFiles() {
        Folders folders;
        const QByteArray docs = plainfile::nativePath(folders.documents);
        Folders::put(folders.root.path(), QStringLiteral("geheim.txt"), "geheim");
        QVERIFY(QFile::link(folders.root.filePath("geheim.txt"),
                            QDir(folders.documents).filePath("link.pdf")));
        QVERIFY(QFile::link(folders.root.path(), QDir(folders.documents).filePath("map")));
        QVERIFY(::mkfifo((docs + "/pijp.pdf").constData(), 0600) == 0);
        Folders::put(folders.documents, QStringLiteral(".verborgen"));
        Folders::put(folders.documents, QStringLiteral("back\\slash.txt"));
        const QByteArray raw = docs + "/factuur-\xe9\xff.pdf";
        const int fd = ::open(raw.constData(), O_WRONLY | O_CREAT, 0600);
        QVERIFY(fd >= 0);
        ::close(fd);
        folders.tick();
        folders.tick();
        QStringList sent = folders.uploads;
        sent.sort();
        QCOMPARE(sent, (QStringList{"1:back\\slash.txt",
                                    "1:" + plainfile::fromNativePath("factuur-\xe9\xff.pdf")}));
        QVERIFY(::access(raw.constData(), F_OK) != 0);
        QVERIFY(QFileInfo(QDir(folders.documents).filePath("link.pdf")).isSymLink());
        QVERIFY(QFile::exists(folders.root.filePath("geheim.txt")));
        QVERIFY(QFileInfo(QDir(folders.documents).filePath("pijp.pdf")).exists());
        QCOMPARE(folders.reporter.texts, QStringList{});
    }

    // A linked folder that is not there, is a file or cannot be listed is
    // reported once, not on every tick. The other folder is emptied either way.
    void unreachableFolder_data() {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<int>("reports");
        QTest::newRow("empty text") << "empty" << 0;
        QTest::newRow("missing") << "missing" << 1;
        QTest::newRow("a file") << "file" << 1;
        QTest::newRow("unreadable") << "unreadable" << 1;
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
