/*
 * Drives DocumentUpload, and FolderScan together with it, against a CloudSim service started once
 * for the whole run. It then checks the HTTP requests the simulator recorded and the messages a
 * RecordingReporter caught. Test files go into a temporary folder made after becomeUnprivileged,
 * so permission tests see an ordinary user's rights. init empties the recorded requests, the
 * simulator's replies and the reporter before every test row, so each row asserts only on its own
 * traffic. Expected multipart bodies are rebuilt byte for byte from textPart and filePart, using
 * the fixed boundary AaB03x.
 */
#include "RecordingReporter.h"
#include "Unprivileged.h"
#include "cloud/CloudApi.h"
#include "cloudsim/CloudSim.h"
#include "core/Labels.h"
#include "core/Windows1252.h"
#include "poll/DocumentUpload.h"
#include "poll/FolderScan.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

using namespace tolvane;

namespace {

// One expected form field as the upload body holds it: the boundary line, a disposition header
// naming the field, a blank line, the raw value and a trailing CRLF. Joining parts and ending with
// "--AaB03x--" gives a whole body.
QByteArray textPart(const QByteArray &name, const QByteArray &value) {
    return "--AaB03x\r\nContent-Disposition: form-data; name=\"" + name + "\";\r\n\r\n" + value +
           "\r\n";
}

// One expected file part. The told name serves as both field name and file name, followed by fixed
// plain-text and binary-transfer headers and the content unchanged. For "a.pdf" the header reads
// name="a.pdf"; filename="a.pdf", with exactly four quote marks.
QByteArray filePart(const QByteArray &name, const QByteArray &content) {
    return "--AaB03x\r\nContent-Disposition: form-data; name=\"" + name + "\"; filename=\"" + name +
           "\"\r\nContent-Type: text/plain\r\nContent-Transfer-Encoding: binary\r\n\r\n" + content +
           "\r\n";
}

} // namespace

class TestUpload : public QObject {
    Q_OBJECT
    bool m_permissions = false;
    // Started in initTestCase and shared by all tests; init clears its requests and replies.
    CloudSim m_sim;
    std::unique_ptr<QTemporaryDir> m_dir; // made once permissions are settled
    RecordingReporter m_reporter;
    Settings m_settings;
    // Built once against the simulator and given a lambda that returns a copy of m_settings
    // whenever it is called.
    std::unique_ptr<DocumentUpload> m_upload;

    // Returns the full path of the written file, or an empty string when it cannot be created; the
    // QFile is closed, and so flushed, when it leaves scope.
    QString put(const QString &name, const QByteArray &content) {
        QFile file(m_dir->filePath(name));
        if (!file.open(QIODevice::WriteOnly))
            return {};
        file.write(content);
        return file.fileName();
    }
    // Points a client at the simulator's address and the CA file it serves with.
    CloudApi cloud() const {
        CloudConfig config;
        config.baseUrl = m_sim.baseUrl();
        config.caFile = m_sim.caFile();
        return CloudApi(config);
    }

private slots:
    // Privileges are dropped first so the temporary folder is created by the user the tests run
    // as; the result tells missingOrUnreadableFile whether it can rely on mode bits.
    void initTestCase() {
        m_permissions = becomeUnprivileged();
        m_dir = std::make_unique<QTemporaryDir>();
        QVERIFY(m_dir->isValid());
        QVERIFY2(m_sim.start(), qPrintable(m_sim.errorString()));
        m_settings.connection = ConnectionMode::Cloud;
        // The key and the password hold a space, '&', '+', '=' and '/', so request() can check how
        // each one is encoded in the query.
        m_settings.accountKey = QStringLiteral("garage 7&co");
        m_settings.password = QStringLiteral("p+w=/");
        // Set so request() can show that the address never reaches the query string.
        m_settings.workstationAddress = QStringLiteral("10.1.2.3");
        m_upload =
            std::make_unique<DocumentUpload>(m_reporter, cloud(), [this] { return m_settings; });
    }
    void init() {
        m_sim.clearRequests();
        m_sim.resetReplies();
        m_reporter.clear();
    }

    // The name after the last separator. A backslash separates on Windows only: on
    // Linux it is part of a name.
    void getFileName_data() {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("name");
#ifdef Q_OS_WIN
        // A backslash separates only on Windows, so the expected name in every row with a
        // backslash depends on the platform.
        const bool windows = true;
#else
        const bool windows = false;
#endif
        QTest::newRow("unix path") << "/srv/docs/a b.pdf"
                                   << "a b.pdf";
        QTest::newRow("windows path")
            << "C:\\Docs\\Factuur.PDF" << (windows ? "Factuur.PDF" : "C:\\Docs\\Factuur.PDF");
        // On Linux only the slash separates, so "C:\x/y\z.xml" yields "y\z.xml"; on Windows the
        // last backslash wins and yields "z.xml".
        QTest::newRow("mixed, last wins") << "C:\\x/y\\z.xml" << (windows ? "z.xml" : "y\\z.xml");
        QTest::newRow("backslash in a name")
            << "/srv/docs/back\\slash.txt" << (windows ? "slash.txt" : "back\\slash.txt");
        QTest::newRow("no separator") << "los.txt"
                                      << "los.txt";
        // A trailing separator or an empty path gives an empty name, not the folder's name.
        QTest::newRow("ends with separator") << "/srv/docs/"
                                             << "";
        QTest::newRow("empty") << ""
                               << "";
    }
    void getFileName() {
        QFETCH(QString, path);
        QTEST(GetFileName(path), "name");
    }

    // The request: the address without ip, the content type, and the body with
    // the four parts in order under lower-case names, the files' bytes unchanged.
    void request_data() {
        QTest::addColumn<int>("index");
        QTest::addColumn<bool>("withCompanion");
        // Index 0 is the invoice folder, whose files go out with filetype "ubl"; index 1 goes out
        // as "unknown".
        QTest::newRow("invoice with companion") << 0 << true;
        QTest::newRow("invoice alone") << 0 << false;
        QTest::newRow("document") << 1 << false;
    }
    void request() {
        QFETCH(int, index);
        QFETCH(bool, withCompanion);
        // The length of twenty bytes is given explicitly because the data holds a NUL that would
        // end a C string. Together with CR, LF and 0xff, this shows the body carries the file's
        // bytes unchanged.
        const QByteArray pdf("%PDF-1.4\r\n\x00\xff binary\n", 20);
        // Holds a byte that is not valid UTF-8 on its own; it must reach the body as is.
        const QByteArray xml("<Invoice>\xe9</Invoice>");
        const QString file = put(QStringLiteral("Factuur-12.PDF"), pdf);
        // The companion differs from the file only in extension and case; both are told in lower
        // case.
        const QString companion =
            withCompanion ? put(QStringLiteral("factuur-12.XML"), xml) : QString();

        // Acceptance here comes from the simulator's default reply, which init restores.
        QCOMPARE(m_upload->UploadFile(static_cast<qint16>(index), file, companion),
                 UploadOutcome::Accepted);

        const QList<CloudSim::Request> requests = m_sim.requests();
        QCOMPARE(requests.size(), 1);
        const CloudSim::Request &request = requests[0];
        QCOMPARE(request.method, QByteArray("POST"));
        QCOMPARE(request.path, QByteArray("/docs/upload.php"));
        // Worked example: "garage 7&co" becomes garage+7%26co, with the space turned into '+' and
        // '&' escaped. "p+w=/" becomes p%2Bw=/, with '+' escaped so it is not read as a space and
        // '=' and '/' kept. The workstation address is absent.
        QCOMPARE(request.query, QByteArray("cdkey=garage+7%26co&serial=p%2Bw=/"));
        QCOMPARE(request.header("Content-Type"),
                 QByteArray("multipart/form-data, boundary=AaB03x"));
        // Expected order is name, filetype, the file, then the companion if there is one. The told
        // name is the lower-cased file name: "Factuur-12.PDF" becomes "factuur-12.pdf".
        QByteArray body = textPart("name", "factuur-12.pdf") +
                          textPart("filetype", index == 0 ? "ubl" : "unknown") +
                          filePart("factuur-12.pdf", pdf);
        if (withCompanion)
            body += filePart("factuur-12.xml", xml);
        body += "--AaB03x--";
        QCOMPARE(request.body, body);
        // A successful upload shows the user nothing.
        QCOMPARE(m_reporter.texts, QStringList{});
    }

    // Only a reply of exactly "OK", spaces around it aside, is an acceptance.
    void reply_data() {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("drop");
        QTest::addColumn<bool>("accepted");
        QTest::addColumn<int>("reports");
        // The status code is not judged: a 500 with body OK is accepted, while a 403 refusal is
        // not. Only plain spaces are trimmed, so a trailing CRLF or a leading tab makes the reply
        // a refusal.
        QTest::newRow("OK") << QByteArray("OK") << 200 << false << true << 0;
        QTest::newRow("spaces around") << QByteArray("  OK ") << 200 << false << true << 0;
        QTest::newRow("status 500 with OK") << QByteArray("OK") << 500 << false << true << 0;
        QTest::newRow("lower case") << QByteArray("ok") << 200 << false << false << 0;
        QTest::newRow("full stop") << QByteArray("OK.") << 200 << false << false << 0;
        QTest::newRow("line break") << QByteArray("OK\r\n") << 200 << false << false << 0;
        QTest::newRow("tab") << QByteArray("\tOK") << 200 << false << false << 0;
        QTest::newRow("empty") << QByteArray() << 200 << false << false << 0;
        QTest::newRow("refusal") << QByteArray("Onbekend account") << 403 << false << false << 0;
        // Only the dropped connection reports anything, with one message carrying UploadFile's
        // label; refusals and odd replies stay silent.
        QTest::newRow("connection dropped") << QByteArray() << 200 << true << false << 1;
    }
    void reply() {
        QFETCH(QByteArray, body);
        QFETCH(int, status);
        QFETCH(bool, drop);
        CloudSim::Reply reply;
        reply.body = body;
        reply.status = status;
        reply.drop = drop;
        // This reply answers uploads until init resets the simulator's replies.
        m_sim.setReply(QStringLiteral("/docs/upload.php"), reply);
        const QString file = put(QStringLiteral("r.txt"), "r");
        const UploadOutcome outcome = m_upload->UploadFile(1, file, QString());
        QTEST(outcome == UploadOutcome::Accepted, "accepted");
        // Unreachable appears exactly when the connection was dropped, never for a reply that
        // merely refuses.
        QCOMPARE(outcome == UploadOutcome::Unreachable, drop); // a transport failure
        QTEST(m_reporter.countContaining(labels::UploadFile + " - "), "reports");
    }

    // A service that cannot be reached: the user is shown the transport's failure
    // ("Fout: ", its number, a line break, the description, never the address),
    // then the error under UploadFile's label; once an outage has been shown, both
    // go only to the log.
    void transportFailureShown_data() {
        QTest::addColumn<bool>("outageShown");
        QTest::newRow("first failure: two boxes") << false;
        QTest::newRow("outage already shown: no box") << true;
    }
    void transportFailureShown() {
        QFETCH(bool, outageShown);
        CloudSim::Reply reply;
        reply.drop = true;
        m_sim.setReply(QStringLiteral("/docs/upload.php"), reply);
        const QString file = put(QStringLiteral("t.txt"), "t");
        // The fourth argument says whether an outage was already shown; when it is set, nothing
        // reaches the reporter.
        QCOMPARE(m_upload->UploadFile(1, file, QString(), outageShown), UploadOutcome::Unreachable);
        if (outageShown) {
            QCOMPARE(m_reporter.texts, QStringList{});
            return;
        }
        // Two messages in order: the transport failure as Critical, then the UploadFile error as
        // Warning.
        QCOMPARE(m_reporter.icons,
                 (QList<MessageIcon>{MessageIcon::Critical, MessageIcon::Warning}));
        // "Fout: ", a number, CRLF, then at least one more character of description.
        static const QRegularExpression shape(QStringLiteral("^Fout: \\d+\\r\\n.+"));
        const QString failure = m_reporter.texts[0];
        QVERIFY2(shape.match(failure).hasMatch(), qPrintable(failure));
        // The query carries the password under serial, so its absence shows the address was left
        // out of the message.
        QVERIFY2(!failure.contains(QStringLiteral("serial")), qPrintable(failure));
        QVERIFY2(m_reporter.texts[1].endsWith(labels::UploadFile + QStringLiteral(" - 0")),
                 qPrintable(m_reporter.texts[1]));
    }

    // A file that vanished before the upload, or cannot be read, fails the send:
    // it is reported, nothing goes out (never an empty part), and it is told apart
    // from a service that cannot be reached.
    void missingOrUnreadableFile() {
        // Nothing was ever written under this name, so the file does not exist.
        QCOMPARE(m_upload->UploadFile(1, m_dir->filePath(QStringLiteral("weg.pdf")), QString()),
                 UploadOutcome::Unreadable);
        QCOMPARE(m_sim.requests().size(), 0);
        QCOMPARE(m_reporter.countContaining(labels::UploadFile + " - "), 1);
        m_reporter.clear();

        // When becomeUnprivileged reported false, mode bits may not stop reading, so the second
        // half would prove nothing.
        if (!m_permissions)
            QSKIP("permissions are not enforced for this user");
        const QString file = put(QStringLiteral("geheim.pdf"), "secret");
        // The owner may write the file but not read it.
        QVERIFY(QFile::setPermissions(file, QFileDevice::WriteOwner));
        QCOMPARE(m_upload->UploadFile(1, file, QString()), UploadOutcome::Unreadable);
        QCOMPARE(m_reporter.countContaining(labels::UploadFile + " - "), 1);
        QCOMPARE(m_sim.requests().size(), 0);
    }

    // Spaces, quotes and non-ASCII letters: the service gets the lower-case name in
    // the service's code page (its quotes, as every value's, percent-encoded), and
    // the body keeps its shape.
    void awkwardNames() {
        // Quotes, an apostrophe, spaces and Ä in one name; put must succeed for the rest to mean
        // anything.
        const QString real = QString::fromUtf8("Ons \"Bonnetje\" van Ärger's.PDF");
        const QString file = put(real, "inhoud");
        QVERIFY(!file.isEmpty());
        QCOMPARE(m_upload->UploadFile(1, file, QString()), UploadOutcome::Accepted);
        const QByteArray body = m_sim.requests().value(0).body;
        QVERIFY(
            body.startsWith(textPart("name", toWindows1252(real.toLower()).replace("\"", "%22"))));
        // Four matches: the boundaries of the name, filetype and file parts, plus the closing
        // "--AaB03x--", which contains the same text.
        QCOMPARE(body.count("--AaB03x"), 4);
        // Three part headers, each following the CRLF of its boundary line.
        QCOMPARE(body.count("\r\nContent-Disposition: "), 3);
        QVERIFY(body.contains("\r\n\r\ninhoud\r\n--AaB03x--"));
        // The quotes of the name cannot end the header's quoted file name early.
        const QByteArray disposition = body.mid(body.lastIndexOf("Content-Disposition"));
        // Only the first header line of the file part, where the name appears twice.
        const QByteArray line = disposition.left(disposition.indexOf("\r\n"));
        // Four quotes, those around name and those around filename; an unencoded quote in the name
        // would add more.
        QCOMPARE(line.count('"'), 4);
    }

    // The scan and the upload together: lower-case names told, real files deleted,
    // and a refusal deletes nothing.
    void scanUploadsAndDeletes() {
        // Two linked folders: the first, Rekeningen, is sent as index 0 and the second as index 1,
        // which decides between filetype ubl and unknown.
        QTemporaryDir root;
        const QString invoices = root.filePath(QStringLiteral("Rekeningen"));
        const QString documents = root.filePath(QStringLiteral("Documenten"));
        QVERIFY(QDir().mkpath(invoices) && QDir().mkpath(documents));
        const auto write = [](const QString &folder, const QString &name) {
            QFile file(QDir(folder).filePath(name));
            QVERIFY(file.open(QIODevice::WriteOnly));
            // Each file holds its own original-case name, so a body shows which file it came from.
            file.write(name.toUtf8());
        };
        write(invoices, QStringLiteral("Notes.TXT"));
        // A.PDF and a.xml share a base name, so they go out together in one request.
        write(invoices, QStringLiteral("A.PDF"));
        write(invoices, QStringLiteral("a.xml"));
        write(documents, QStringLiteral("Scan 1.PDF"));
        // A copy of the settings; only the scan sees the linked folders.
        Settings settings = m_settings;
        settings.linkedFolders = QStringList{invoices, documents};
        // The clock handed to FolderScan; the test moves it by hand to end the wait after a
        // refusal.
        qint64 now = 0;
        FolderScan scan(
            m_reporter,
            [this](qint16 i, const QString &f, const QString &c, bool outageShown) {
                // Each scan calls the shared DocumentUpload, passing on whether an outage was
                // already shown.
                return m_upload->UploadFile(i, f, c, outageShown);
            },
            FolderScan::kDrainBudgetMs, nullptr, [&] { return now; });
        const auto tick = [&] { scan.scan([&] { return settings; }); };

        CloudSim::Reply refusal;
        refusal.body = "NEE";
        m_sim.setReply(QStringLiteral("/docs/upload.php"), refusal);
        tick();
        tick();
        // Three requests for four files, because the pair is one request; after a refusal every
        // file stays in place.
        QCOMPARE(m_sim.requests().size(), 3); // every document, each refused
        QCOMPARE(QDir(invoices).entryList(QDir::Files).size(), 3);
        QCOMPARE(QDir(documents).entryList(QDir::Files).size(), 1);

        m_sim.clearRequests();
        m_sim.resetReplies();
        tick(); // refused a moment ago: they wait
        QCOMPARE(m_sim.requests().size(), 0);
        // Moving the injected clock by 1000 lets the refused files be tried again, and the
        // restored default reply now accepts them.
        now += 1000;
        tick();
        QMap<QString, QByteArray> bodies; // told name -> body
        for (const CloudSim::Request &request : m_sim.requests()) {
            // The first blank line ends the name part's headers; the told name runs from there up
            // to the next CR.
            const qsizetype start = request.body.indexOf("\r\n\r\n") + 4;
            bodies.insert(QString::fromLatin1(
                              request.body.mid(start, request.body.indexOf('\r', start) - start)),
                          request.body);
        }
        // Three keys, since the pair is filed under whichever of a.pdf or a.xml its request told.
        // The two lookups are therefore joined, and the missing one adds an empty array.
        QCOMPARE(bodies.size(), 3);
        QVERIFY(bodies.value("notes.txt")
                    .contains(textPart("filetype", "ubl") + filePart("notes.txt", "Notes.TXT")));
        QVERIFY(
            bodies.value("scan 1.pdf")
                .contains(textPart("filetype", "unknown") + filePart("scan 1.pdf", "Scan 1.PDF")));
        const QByteArray pair = bodies.value("a.pdf") + bodies.value("a.xml");
        QVERIFY(pair.contains(filePart("a.pdf", "A.PDF")));
        QVERIFY(pair.contains(filePart("a.xml", "a.xml")));
        // Accepted files are deleted from both folders, and no message is shown.
        QCOMPARE(QDir(invoices).entryList(QDir::Files), QStringList{});
        QCOMPARE(QDir(documents).entryList(QDir::Files), QStringList{});
        QCOMPARE(m_reporter.texts, QStringList{});
    }
};

// Runs the tests under a QCoreApplication, without a GUI.
QTEST_GUILESS_MAIN(TestUpload)
#include "tst_upload.moc"
