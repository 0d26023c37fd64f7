// The proof that a card is genuine, over the bytes alone: the issuing authority's
// specimen card (its files as its reading manual traces them, its root, and the
// traced INTERNAL AUTHENTICATE), changed in the ways a false card would differ.
#include "card/CardAuthenticator.h"
#include "card/CardVerifier.h"

#include <QDir>
#include <QFile>
#include <QSslCertificate>
#include <QTemporaryDir>
#include <QtTest>

using namespace tolvane;
namespace file = tolvane::cardfile;

Q_DECLARE_METATYPE(tolvane::CardVerdict::Outcome)
Q_DECLARE_METATYPE(QList<tolvane::CardFault>)

namespace {

// CARD_FIXTURES and SHIPPED_ROOTS are string macros set by the build. The specimen folder holds
// each card file as a four-hex-digit .bin, the aa-trace.txt trace and a csca folder with the
// specimen root.
const QString kSpecimen = QStringLiteral(CARD_FIXTURES "/specimen");
const QString kShippedRoots = QStringLiteral(SHIPPED_ROOTS);

// The specimen's signer was valid from 2013-11-26 to 2024-02-24.
const QDateTime kWhileSignerValid = QDateTime(QDate(2014, 1, 1), QTime(0, 0), Qt::UTC);
// A moment before the signer's certificate begins. The row that uses it expects the chain check to
// fail with UnknownIssuer rather than pass.
const QDateTime kBeforeSigner = QDateTime(QDate(2013, 6, 1), QTime(0, 0), Qt::UTC);

// Reads a fixture whole. An unreadable file stops the whole run through qFatal rather than failing
// one row, because every case below is built from these fixtures.
QByteArray readFile(const QString &path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        qFatal("cannot read %s", qPrintable(path));
    return f.readAll();
}

// Finds the first line of the form key=hex and returns its bytes: "challenge=0102" gives 01 02.
// The '=' is part of the prefix, so a key never matches a longer key that merely starts with it.
// The trace is reread on every call, and a missing key aborts the run.
QByteArray traced(const char *key) {
    const QList<QByteArray> lines = readFile(kSpecimen + "/aa-trace.txt").split('\n');
    for (const QByteArray &line : lines)
        if (line.startsWith(QByteArray(key) + '='))
            return QByteArray::fromHex(line.mid(qsizetype(qstrlen(key)) + 1));
    qFatal("no %s in the trace", key);
}

// The specimen as a reader gets it, the chip's traced answer included.
CardImage specimen() {
    CardImage image;
    // The nine files a reader would hand over. Each id is formatted as four uppercase hex digits
    // padded with zeros, so id 0x001D is read from "001D.bin".
    for (const quint16 id : {file::kActiveAuthentication, file::kSecurityObject, file::kSignerA,
                             file::kSignerB, file::kRegistrationA, file::kRegistrationB,
                             file::kRegistrationC, file::kSignatureA, file::kSignatureB})
        image.files.insert(
            id,
            readFile(QStringLiteral("%1/%2.bin")
                         .arg(kSpecimen,
                              QStringLiteral("%1").arg(id, 4, 16, QLatin1Char('0')).toUpper())));
    // The challenge and the chip's answer come from the trace, so active authentication is judged
    // against a recorded exchange with no chip present.
    image.challenge = traced("challenge");
    image.answer = traced("answer");
    return image;
}

// Collects the roots of every folder into one trust store. Any reported problem aborts the run, so
// a broken fixture never shows up as a wrong verdict.
CardTrust trustIn(const QStringList &folders) {
    CardTrust trust;
    QStringList problems;
    for (const QString &folder : folders)
        trust.addRootFolder(folder, &problems);
    if (!problems.isEmpty())
        qFatal("%s", qPrintable(problems.join('\n')));
    return trust;
}

// Toggles the lowest bit of one byte, the smallest change that still alters a hash or signature.
// The at index must lie inside that file's bytes.
void flip(CardImage &image, quint16 id, qsizetype at) {
    QByteArray &bytes = image.files[id];
    bytes[at] = char(bytes[at] ^ 0x01);
}

} // namespace

class TestVerifier : public QObject {
    Q_OBJECT

private slots:
    // Each row pairs a checking time and a set of root folders with the expected outcome, the
    // exact fault list and a fragment to find in the joined details.
    void specimenWithItsRoot_data() {
        QTest::addColumn<QDateTime>("at");
        QTest::addColumn<QStringList>("roots");
        QTest::addColumn<CardVerdict::Outcome>("outcome");
        QTest::addColumn<QList<CardFault>>("faults");
        QTest::addColumn<QString>("detail"); // part of the details, or empty

        const QStringList specimenRoot{kSpecimen + "/csca"};
        // Both the shipped and the specimen roots are trusted, at a time inside the signer's
        // validity: Genuine with no faults.
        QTest::newRow("while the signer was valid")
            << kWhileSignerValid << QStringList{kShippedRoots, kSpecimen + "/csca"}
            << CardVerdict::Outcome::Genuine << QList<CardFault>() << QString();
        // The card outlives its signer's certificate, as the authority's reader holds.
        QTest::newRow("now: the signer's certificate has ended")
            << QDateTime() << specimenRoot << CardVerdict::Outcome::Genuine << QList<CardFault>()
            << QStringLiteral("verlopen op 2024-02-24");
        // Before the signer's certificate begins, the failure is reported as UnknownIssuer, not as
        // DataChanged.
        QTest::newRow("before the signer's certificate began")
            << kBeforeSigner << specimenRoot << CardVerdict::Outcome::Failed
            << QList<CardFault>{CardFault::UnknownIssuer} << QStringLiteral("not yet valid");
        // The shipped roots alone do not contain the specimen signer's issuer, so the chain cannot
        // be built.
        QTest::newRow("only the production roots")
            << kWhileSignerValid << QStringList{kShippedRoots} << CardVerdict::Outcome::Failed
            << QList<CardFault>{CardFault::UnknownIssuer}
            << QStringLiteral("unable to get local issuer certificate");
    }
    void specimenWithItsRoot() {
        QFETCH(QDateTime, at);
        QFETCH(QStringList, roots);
        QFETCH(CardVerdict::Outcome, outcome);
        QFETCH(QList<CardFault>, faults);
        QFETCH(QString, detail);

        // Only a valid at is passed on as a checking time; an invalid one becomes nullopt.
        const CardVerdict verdict =
            judgeCard(specimen(), trustIn(roots), at.isValid() ? std::optional(at) : std::nullopt);
        const QString details = verdict.details.join("; ");
        // QList equality compares order as well as members, so the verifier must report faults in
        // this exact order.
        QCOMPARE(verdict.faults, faults);
        QVERIFY2(verdict.outcome == outcome, qPrintable(details));
        QVERIFY2(details.contains(detail), qPrintable(details));
        // The signer's name is expected even on a failed chain, so verdict.signer is filled before
        // or regardless of trust.
        QVERIFY(verdict.signer.startsWith("DS-02 NL eVRD (uitgegeven door CSCA GAT NL eVRD)"));
        // The route is compared only for Genuine verdicts; a failed verdict has no route worth
        // checking here.
        if (outcome == CardVerdict::Outcome::Genuine)
            QCOMPARE(verdict.route,
                     QStringLiteral("beveiligingsobject en chip (RSA-2048, ISO 9796-2)"));
    }

    // What a false card would show, each against the specimen as it is.
    void changedSpecimen_data() {
        // The change column is a key that changedSpecimen turns into one edit of a fresh specimen.
        // Edits to stored data expect DataChanged; edits to the challenge or answer expect
        // ChipCopied.
        QTest::addColumn<QString>("change");
        QTest::addColumn<QList<CardFault>>("faults");
        QTest::addColumn<QString>("detail");

        const QList<CardFault> changed{CardFault::DataChanged};
        const QList<CardFault> copied{CardFault::ChipCopied};
        QTest::newRow("one byte of D0 01") << "D001" << changed << "D0 01 wijkt af";
        // The flip at offset 2000 needs D0 21 to be longer than 2000 bytes, so the whole file is
        // hashed, not just its opening part.
        QTest::newRow("one byte of D0 21 past the first read")
            << "D021 late" << changed << "D0 21 wijkt af";
        QTest::newRow("D0 11 missing") << "D011 absent" << changed
                                       << "D0 11 staat in het beveiligingsobject, maar de kaart "
                                          "heeft het niet";
        QTest::newRow("a byte of the security object's signature")
            << "signature" << changed << "de handtekening van het beveiligingsobject klopt niet";
        // A changed hash list is caught by the object's own signature check, so its expected
        // detail is a prefix of the signature row's.
        QTest::newRow("a byte of the hash list")
            << "hash list" << changed << "de handtekening van het beveiligingsobject";
        QTest::newRow("security object cut short")
            << "object cut" << changed << "geen CMS-handtekening";
        // Changing the chip key file is caught as a hash mismatch of file 00 0D, hence DataChanged
        // rather than ChipCopied.
        QTest::newRow("chip key changed") << "EF.AA" << changed << "00 0D wijkt af";
        QTest::newRow("answer to another challenge")
            << "challenge" << copied << "het antwoord hoort niet bij de uitdaging";
        QTest::newRow("answer one byte off") << "answer" << copied << "actieve authenticatie";
        // Chopping one byte is expected to report a 255-byte answer, so the traced answer is 256
        // bytes long.
        QTest::newRow("answer too short") << "answer short" << copied << "antwoord van 255 bytes";
        // An empty answer together with answerProblem models a chip that refused; the status text
        // is expected to reach the details.
        QTest::newRow("no answer (status 69 85)")
            << "no answer" << copied << "de chip gaf geen antwoord op de uitdaging (status 6985)";
    }
    void changedSpecimen() {
        QFETCH(QString, change);
        QFETCH(QList<CardFault>, faults);
        QFETCH(QString, detail);

        // Every row starts from an untouched specimen, so exactly one edit separates it from the
        // genuine card.
        CardImage image = specimen();
        if (change == "D001")
            flip(image, file::kRegistrationA, 0x60);
        else if (change == "D021 late")
            flip(image, file::kRegistrationC, 2000);
        else if (change == "D011 absent") {
            // The file is both dropped and listed as absent, modelling a card that reported it
            // missing rather than an unread file.
            image.files.remove(file::kRegistrationB);
            image.absent << file::kRegistrationB;
        } else if (change == "signature")
            flip(image, file::kSecurityObject, image.files[file::kSecurityObject].size() - 10);
        else if (change == "hash list")
            flip(image, file::kSecurityObject, 100);
        else if (change == "object cut")
            image.files[file::kSecurityObject].truncate(1000);
        else if (change == "EF.AA")
            flip(image, file::kActiveAuthentication, 100);
        else if (change == "challenge")
            image.challenge[7] = char(image.challenge[7] ^ 0x01);
        else if (change == "answer")
            image.answer[100] = char(image.answer[100] ^ 0x01);
        else if (change == "answer short")
            image.answer.chop(1);
        else if (change == "no answer") {
            image.answer.clear();
            image.answerProblem = QStringLiteral("status 6985");
        }

        const CardVerdict verdict =
            judgeCard(image, trustIn({kSpecimen + "/csca"}), kWhileSignerValid);
        const QString details = verdict.details.join("; ");
        QVERIFY2(verdict.outcome == CardVerdict::Outcome::Failed, qPrintable(details));
        QCOMPARE(verdict.faults, faults);
        QVERIFY2(details.contains(detail), qPrintable(details));
    }

    // A card without a security object, as other countries make them: its EU
    // signatures over D0 01 and D0 11, with the certificates beside them.
    void withoutSecurityObject_data() {
        // changeData flips one byte of D0 01. When signatures is false, the signer certificates
        // and both signature files are removed and marked absent.
        QTest::addColumn<QStringList>("roots");
        QTest::addColumn<bool>("changeData");
        QTest::addColumn<bool>("signatures");
        QTest::addColumn<CardVerdict::Outcome>("outcome");
        QTest::addColumn<QString>("detail");

        const QStringList specimenRoot{kSpecimen + "/csca"};
        QTest::newRow("signatures by a trusted signer")
            << specimenRoot << false << true << CardVerdict::Outcome::Genuine << QString();
        // Without a security object, an untrusted signer gives NotVerifiable. With a security
        // object, the same missing root gives Failed with UnknownIssuer.
        QTest::newRow("signer not trusted here")
            << QStringList{kShippedRoots} << false << true << CardVerdict::Outcome::NotVerifiable
            << "unable to get local issuer certificate";
        QTest::newRow("no signatures")
            << specimenRoot << false << false << CardVerdict::Outcome::NotVerifiable
            << "geen beveiligingsobject; D0 01 heeft geen EU-handtekening";
        // The roots are untrusted here, yet a signature that does not match D0 01 still gives
        // Failed; the mismatch is reported as the signature in E0 01.
        QTest::newRow("signature over changed data")
            << QStringList{kShippedRoots} << true << true << CardVerdict::Outcome::Failed
            << "D0 01 (handtekening E0 01): de handtekening klopt niet bij de gegevens";
    }
    void withoutSecurityObject() {
        QFETCH(QStringList, roots);
        QFETCH(bool, changeData);
        QFETCH(bool, signatures);
        QFETCH(CardVerdict::Outcome, outcome);
        QFETCH(QString, detail);

        CardImage image = specimen();
        // The security object and the chip key file are removed, but only the security object is
        // marked absent.
        for (const quint16 id : {file::kSecurityObject, file::kActiveAuthentication})
            image.files.remove(id);
        image.absent << file::kSecurityObject;
        // Clearing the challenge and answer leaves no active authentication to judge, so only the
        // EU signatures remain.
        image.challenge.clear();
        image.answer.clear();
        if (!signatures) {
            for (const quint16 id :
                 {file::kSignerA, file::kSignerB, file::kSignatureA, file::kSignatureB}) {
                image.files.remove(id);
                image.absent << id;
            }
        }
        if (changeData)
            flip(image, file::kRegistrationA, 0x60);

        const CardVerdict verdict = judgeCard(image, trustIn(roots), kWhileSignerValid);
        const QString details = verdict.details.join("; ");
        QVERIFY2(verdict.outcome == outcome, qPrintable(details));
        QVERIFY2(details.contains(detail), qPrintable(details));
        if (outcome == CardVerdict::Outcome::Genuine)
            QVERIFY(verdict.route.startsWith("EU-handtekeningen"));
        // A failed card in this mode must carry DataChanged as its only fault.
        if (outcome == CardVerdict::Outcome::Failed)
            QCOMPARE(verdict.faults, QList<CardFault>{CardFault::DataChanged});
    }

    // Whatever a card gives, the verdict comes with a reason and nothing breaks.
    void garbageFromTheCard_data() {
        // Each row overwrites one file of an otherwise genuine specimen. The verdict must still
        // carry at least one reason, and the bytes must never parse as a security object.
        QTest::addColumn<quint16>("file");
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<CardVerdict::Outcome>("outcome");

        const auto failed = CardVerdict::Outcome::Failed;
        QTest::newRow("empty security object") << file::kSecurityObject << QByteArray() << failed;
        QTest::newRow("text as security object")
            << file::kSecurityObject << QByteArray("not a security object") << failed;
        // A certificate is valid DER but not a security object; it must still be refused.
        QTest::newRow("a certificate as security object")
            << file::kSecurityObject << readFile(kSpecimen + "/C001.bin") << failed;
        QTest::newRow("empty EF.AA") << file::kActiveAuthentication << QByteArray() << failed;
        // A D0 21 of 0x9000 filler bytes is expected to give NotVerifiable, not Failed.
        QTest::newRow("oversized file") << file::kRegistrationC << QByteArray(0x9000, 'x')
                                        << CardVerdict::Outcome::NotVerifiable;
    }
    void garbageFromTheCard() {
        QFETCH(quint16, file);
        QFETCH(QByteArray, bytes);
        QFETCH(CardVerdict::Outcome, outcome);
        CardImage image = specimen();
        image.files.insert(file, bytes);
        const CardVerdict verdict =
            judgeCard(image, trustIn({kSpecimen + "/csca"}), kWhileSignerValid);
        QVERIFY(verdict.outcome == outcome);
        QVERIFY(!verdict.details.isEmpty());
        // securityObjectFiles returns an empty list for every row, including the rows that replace
        // other files.
        QVERIFY(securityObjectFiles(bytes).isEmpty());
    }

    void securityObjectListsTheFiles() {
        // What a reader reads: every file, in the order of the object.
        QCOMPARE(securityObjectFiles(readFile(kSpecimen + "/001D.bin")),
                 (QList<quint16>{0x000D, 0xC001, 0xC011, 0xD001, 0xD011, 0xD021, 0xE001, 0xE011}));
    }

    void trustFromFiles_data() {
        // "none" writes no file, so the temporary folder stays empty.
        QTest::addColumn<QString>("content"); // "pem", "der", "text", or "none" (no file)
        QTest::addColumn<int>("roots");
        QTest::addColumn<QString>("problem");
        QTest::newRow("PEM") << "pem" << 1 << QString();
        QTest::newRow("DER") << "der" << 1 << QString();
        QTest::newRow("no certificate") << "text" << 0 << "bevat geen certificaat";
        QTest::newRow("empty folder") << "none" << 0 << "is leeg";
    }
    void trustFromFiles() {
        QFETCH(QString, content);
        QFETCH(int, roots);
        QFETCH(QString, problem);
        QTemporaryDir folder;
        const QByteArray pem = readFile(kSpecimen + "/csca/CSCA-specimen.pem");
        // The file is named "root" with no extension. Expecting one root for both PEM and DER
        // shows the loader recognises the format by content.
        QFile f(folder.filePath("root"));
        if (content != "none") {
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(content == "pem"   ? pem
                    : content == "der" ? QSslCertificate(pem).toDer()
                                       : QByteArray("a note about the roots"));
            f.close();
        }
        CardTrust trust;
        QStringList problems;
        // addRootFolder returns how many roots it added, and rootCount must agree.
        QCOMPARE(trust.addRootFolder(folder.path(), &problems), roots);
        QCOMPARE(trust.rootCount(), roots);
        if (problem.isEmpty())
            QVERIFY2(problems.isEmpty(), qPrintable(problems.join('\n')));
        else
            QVERIFY2(problems.join('\n').contains(problem), qPrintable(problems.join('\n')));
        // A root loaded this way must be enough on its own to judge the specimen Genuine.
        if (roots > 0)
            QVERIFY(judgeCard(specimen(), trust, kWhileSignerValid).outcome ==
                    CardVerdict::Outcome::Genuine);

        // The same problems list gets one more entry, so the check reads it with last().
        QVERIFY(trust.addRootFolder(folder.filePath("missing"), &problems) == 0);
        QVERIFY(problems.last().contains("bestaat niet"));
    }

    void revocationListMustComeFromATrustedRoot() {
        CardTrust trust = trustIn({kSpecimen + "/csca"});
        QString problem;
        // Bytes that are not a revocation list and a path that cannot be read are both refused
        // with a reason, and neither adds a list.
        QVERIFY(!trust.addRevocationList(QByteArray("no list"), &problem));
        QVERIFY2(problem.contains("geen intrekkingslijst"), qPrintable(problem));
        QVERIFY(!trust.addRevocationList(QStringLiteral("/nonexistent/list.crl"), &problem));
        QVERIFY2(problem.contains("kan niet worden gelezen"), qPrintable(problem));
        QCOMPARE(trust.revocationListCount(), 0);
    }

    // What the program is given to trust, told in whole Dutch sentences when it
    // cannot be used.
    void trustOfTheProgram() {
        QStringList problems;
        // The problems come in this order: the missing folder, then the lack of any root, then the
        // unreadable list.
        const CardTrust none = loadCardTrust({QStringLiteral("/nonexistent/csca")},
                                             QStringLiteral("/nonexistent/list.crl"), &problems);
        QCOMPARE(none.rootCount(), 0);
        QCOMPARE(
            problems,
            (QStringList{"De map met basiscertificaten /nonexistent/csca bestaat niet.",
                         "Er zijn geen basiscertificaten om kentekencards mee te controleren.",
                         "De intrekkingslijst /nonexistent/list.crl kan niet worden gelezen."}));

        problems.clear();
        // With no list path given, loading reports no problem.
        const CardTrust both =
            loadCardTrust({kShippedRoots, kSpecimen + "/csca"}, QString(), &problems);
        // Three roots: the two shipped ones checked below plus the specimen's own.
        QCOMPARE(both.rootCount(), 3);
        QVERIFY2(problems.isEmpty(), qPrintable(problems.join('\n')));
    }

    void shippedRootsAreTheProductionRoots() {
        // RDW's "CSCA NL eVRD" 01 and 02, by their SHA-256 fingerprints.
        QStringList fingerprints;
        // Entries are sorted by name, so the fingerprint order is fixed. The constructor's default
        // format is PEM, so the shipped files are PEM.
        for (const QFileInfo &info : QDir(kShippedRoots).entryInfoList(QDir::Files, QDir::Name))
            fingerprints << QString::fromLatin1(QSslCertificate(readFile(info.filePath()))
                                                    .digest(QCryptographicHash::Sha256)
                                                    .toHex());
        // Exactly two files, each matched to a known SHA-256 fingerprint of its DER encoding.
        QCOMPARE(fingerprints,
                 (QStringList{"82c9f0b30ca4e4ba2c95d02f0506e8d268c07dea547c6e036119c10f8bc49b69",
                              "35f0ce294d442cb538a6779e9809bd304b23443d0ae31936b8a6e8b3da0144b8"}));
    }
};

QTEST_GUILESS_MAIN(TestVerifier)
#include "tst_verifier.moc"
