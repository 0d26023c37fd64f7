// Every card read is proven genuine, through a real pcscd and the virtual card:
// cards made on the spot (root, signer and chip key of their own), genuine and
// false in each way a card can be, and the authority's specimen card. A card read
// in cloud mode posts its record first; the proof follows, over a connection of
// its own, and ends in one log line, or in a warning box naming what failed.
#include "RecordingReporter.h"
#include "card/CardAuthenticator.h"
#include "card/CardLink.h"
#include "card/CardReader.h"
#include "cardgen/CardMaker.h"
#include "cloud/CloudApi.h"
#include "cloudsim/CloudSim.h"
#include "core/CardFiles.h"
#include "pcscd/PcscdHarness.h"
#include "pcscd/VirtualCardProcess.h"

#include <QFile>
#include <QMutex>
#include <QTemporaryDir>
#include <QtTest>
#include <time.h>

using namespace tolvane;
using namespace tolvane::testing;
using cardmaker::Recipe;

Q_DECLARE_METATYPE(tolvane::CardVerdict::Outcome)
Q_DECLARE_METATYPE(cardmaker::Recipe::Chip)
Q_DECLARE_METATYPE(cardmaker::Recipe::Fault)

namespace {

const QString kSpecimen = QStringLiteral(CARD_FIXTURES "/specimen");
const QDateTime kWhileSignerValid = QDateTime(QDate(2014, 1, 1), QTime(0, 0), Qt::UTC);

qint64 nowUs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return qint64(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

// The lines the card library logs above debug level.
QMutex logMutex;
QStringList cardLog;
QtMessageHandler previousHandler = nullptr;

// The card library's log lines, but the one that names the reader chosen.
void keepCardLines(QtMsgType type, const QMessageLogContext &context, const QString &text) {
    if (type != QtDebugMsg && context.category && qstrcmp(context.category, "tolvane.card") == 0 &&
        !text.startsWith(QLatin1String("card reader:"))) {
        QMutexLocker lock(&logMutex);
        cardLog << text;
    }
    previousHandler(type, context, text);
}

QStringList takeCardLog() {
    QMutexLocker lock(&logMutex);
    return std::exchange(cardLog, {});
}

QByteArray traced(const char *key) {
    QFile trace(kSpecimen + "/aa-trace.txt");
    if (!trace.open(QIODevice::ReadOnly))
        qFatal("no trace");
    for (const QByteArray &line : trace.readAll().split('\n'))
        if (line.startsWith(QByteArray(key) + '='))
            return line.mid(qsizetype(qstrlen(key)) + 1);
    qFatal("no %s in the trace", key);
}

} // namespace

class TestGenuine : public QObject {
    Q_OBJECT

    PcscdHarness pcscd;
    VirtualCardProcess card{pcscd};
    CloudSim sim;
    std::unique_ptr<CloudApi> cloud;
    RecordingReporter reporter;
    std::unique_ptr<QTemporaryDir> folder;
    Settings settings;
    qint64 postedUs = 0; // when the latest record's post had ended

    // The card link, the card read and its check, as the program composes them.
    struct Rig {
        Rig(TestGenuine &test, const QStringList &roots, const QString &list,
            CardAuthenticationOptions options)
            : reader(
                  link, test.reporter, [&test] { return test.settings; }, test.folder->path(),
                  [&test](const Settings &s, const QString &record) {
                      test.cloud->cardRecord(Account::from(s), record);
                      test.postedUs = nowUs();
                  },
                  QLocale::c()),
              authenticator(
                  link, test.reporter,
                  [roots, list](QStringList *problems) {
                      return loadCardTrust(roots, list, problems);
                  },
                  std::move(options)) {
            reader.setCardCheck(&authenticator);
        }
        CardLink link;
        CardReader reader;
        CardAuthenticator authenticator;
    };

    std::unique_ptr<Rig> rig(const QStringList &roots, const QString &list,
                             CardAuthenticationOptions options) {
        return std::make_unique<Rig>(*this, roots, list, std::move(options));
    }

    // Starts the virtual card with the card file, inserted.
    bool insert(const QString &cardFile, const QStringList &commands = {}) {
        VirtualCardOptions options;
        options.cardFile = cardFile;
        options.inserted = false;
        options.commands = commands;
        return card.start(options) && card.insert(pcscd.readerName());
    }

    // How many of the three card files are there.
    int cardFiles() const {
        int present = 0;
        for (const QString &name : cardFileNames())
            present += QFile::exists(cardFilePath(folder->path(), name)) ? 1 : 0;
        return present;
    }

    cardmaker::Made makeCard(const Recipe &recipe) {
        cardmaker::Made made;
        const QString error = cardmaker::makeCard(VirtualCardProcess::sampleCard(),
                                                  folder->filePath("card"), recipe, &made);
        if (!error.isEmpty())
            qFatal("cannot make the card: %s", qPrintable(error));
        return made;
    }

private slots:
    void initTestCase() {
        previousHandler = qInstallMessageHandler(keepCardLines);
        QVERIFY2(pcscd.start(), qPrintable(pcscd.errorString()));
        QVERIFY2(sim.start(), qPrintable(sim.errorString()));
        CloudConfig config;
        config.baseUrl = sim.baseUrl();
        config.caFile = sim.caFile();
        config.connectTimeoutMs = 5000;
        config.stallTimeoutMs = 5000;
        cloud = std::make_unique<CloudApi>(config);
    }

    void init() {
        folder = std::make_unique<QTemporaryDir>();
        reporter.clear();
        settings = Settings();
        settings.connection = ConnectionMode::Cloud;
        settings.accountKey = QStringLiteral("K-1234");
        settings.workstationAddress = QStringLiteral("192.168.1.20");
        sim.clearRequests();
        postedUs = 0;
        takeCardLog();
    }

    void cleanup() {
        card.stop();
        QVERIFY(waitForCard(pcscd.readerName(), false));
    }

    void cardsOfOurOwn_data() {
        QTest::addColumn<Recipe::Chip>("chip");
        QTest::addColumn<Recipe::Fault>("fault");
        QTest::addColumn<bool>("securityObject");
        QTest::addColumn<bool>("euSignatures");
        QTest::addColumn<CardVerdict::Outcome>("outcome");
        QTest::addColumn<QString>("box"); // what failed, as the box names it; empty: no box
        QTest::addColumn<QString>("log"); // part of the card's log line

        const auto rsa = Recipe::Chip::Rsa;
        const auto ecc = Recipe::Chip::Ecc;
        const auto genuine = CardVerdict::Outcome::Genuine;
        const auto failed = CardVerdict::Outcome::Failed;
        QTest::newRow("genuine, RSA chip")
            << rsa << Recipe::Fault::None << true << true << genuine << QString()
            << "kentekencard HX-512-K echt: beveiligingsobject en chip (RSA-2048, ISO 9796-2); "
               "ondertekend door DS Tolvane test (uitgegeven door CSCA Tolvane test)";
        QTest::newRow("genuine, brainpoolP320r1 chip")
            << ecc << Recipe::Fault::None << true << true << genuine << QString()
            << "echt: beveiligingsobject en chip (ECDSA-320, ecdsa-plain-SHA256)";
        QTest::newRow("signer's certificate ended a year ago")
            << rsa << Recipe::Fault::ExpiredSigner << true << true << genuine << QString()
            << "; certificaat van de ondertekenaar verlopen op ";
        QTest::newRow("one byte of D0 01 changed")
            << rsa << Recipe::Fault::DataByteChanged << true << true << failed
            << "de gegevens zijn gewijzigd"
            << "afgekeurd: de gegevens zijn gewijzigd (D0 01 wijkt af";
        QTest::newRow("one byte of D0 21 changed, past the first read")
            << rsa << Recipe::Fault::LateDataByteChanged << true << true << failed
            << "de gegevens zijn gewijzigd"
            << "(D0 21 wijkt af van het beveiligingsobject)";
        QTest::newRow("security object signed under an unknown root")
            << rsa << Recipe::Fault::UnknownRoot << true << true << failed << "onbekende uitgever"
            << "afgekeurd: onbekende uitgever (DS Tolvane test";
        QTest::newRow("revoked signer")
            << rsa << Recipe::Fault::RevokedSigner << true << true << failed << "ingetrokken"
            << "certificate revoked";
        QTest::newRow("chip answers with another key, RSA")
            << rsa << Recipe::Fault::OtherChipKey << true << true << failed
            << "de chip is een kopie"
            << "afgekeurd: de chip is een kopie (actieve authenticatie: ";
        QTest::newRow("chip answers with another key, ECDSA")
            << ecc << Recipe::Fault::OtherChipKey << true << true << failed
            << "de chip is een kopie"
            << "actieve authenticatie: de handtekening over de uitdaging";
        QTest::newRow("no security object, EU signatures")
            << rsa << Recipe::Fault::None << false << true << genuine << QString()
            << "echt: EU-handtekeningen over D0 01 en D0 11";
        QTest::newRow("no security object, no signatures")
            << rsa << Recipe::Fault::None << false << false << CardVerdict::Outcome::NotVerifiable
            << QString()
            << "kentekencard HX-512-K niet te controleren: geen beveiligingsobject; D0 01 heeft "
               "geen EU-handtekening";
    }
    void cardsOfOurOwn() {
        QFETCH(Recipe::Chip, chip);
        QFETCH(Recipe::Fault, fault);
        QFETCH(bool, securityObject);
        QFETCH(bool, euSignatures);
        QFETCH(CardVerdict::Outcome, outcome);
        QFETCH(QString, box);
        QFETCH(QString, log);

        Recipe recipe;
        recipe.chip = chip;
        recipe.fault = fault;
        recipe.securityObject = securityObject;
        recipe.euSignatures = euSignatures;
        const cardmaker::Made made = makeCard(recipe);
        QVERIFY2(insert(made.cardFile), qPrintable(card.errorString()));
        const auto check = rig({made.rootFolder}, made.revocationList, {});
        QVERIFY(check->link.SC_StartListening(false));

        QVERIFY(check->reader.SC_ReadCard());

        const CardVerdict &verdict = check->authenticator.lastVerdict();
        QVERIFY2(verdict.outcome == outcome, qPrintable(verdict.details.join("; ")));
        if (box.isEmpty())
            QVERIFY2(reporter.texts.isEmpty(), qPrintable(reporter.texts.join('\n')));
        else
            QCOMPARE(reporter.texts,
                     QStringList{"De kentekencard HX-512-K is afgekeurd: " + box + "."});
        if (!box.isEmpty())
            QCOMPARE(reporter.icons, QList<MessageIcon>{MessageIcon::Warning});
        const QStringList lines = takeCardLog();
        QCOMPARE(lines.size(), 1);
        QVERIFY2(lines[0].contains(log), qPrintable(lines[0]));

        // The record went out first, whatever the outcome; the proof came after it,
        // on a connection of its own.
        QCOMPARE(sim.requestsTo("/card.php", "action=set&").size(), 1);
        QCOMPARE(cardFiles(), 3);
        const auto exchanges = card.takeExchanges();
        const auto proof = std::find_if(exchanges.begin(), exchanges.end(), [](const auto &e) {
            return e.command == QByteArray::fromHex("00A4020402001D00");
        });
        QVERIFY(proof != exchanges.end() && proof - exchanges.begin() >= 8);
        QCOMPARE((proof - 1)->command, QByteArray::fromHex("00A404000BA0000004564556522D303100"));
        QVERIFY(postedUs != 0);
        QVERIFY((proof - 1)->receivedUs > postedUs);
        QVERIFY((proof - 2)->answeredUs < postedUs);
        // Active authentication with a fresh challenge: INTERNAL AUTHENTICATE, 8 bytes.
        const bool chipAsked =
            std::any_of(exchanges.begin(), exchanges.end(), [](const auto &exchange) {
                return exchange.command.startsWith(QByteArray::fromHex("0088000008")) &&
                       exchange.command.size() == 14;
            });
        QCOMPARE(chipAsked, securityObject);
    }

    // With RejectUnverifiedCards the proof comes first, and only a card that is
    // proven genuine gets its card files and its record out.
    void rejectingUnverifiedCards_data() {
        QTest::addColumn<Recipe::Fault>("fault");
        QTest::addColumn<bool>("securityObject");
        QTest::addColumn<QString>("box");
        QTest::newRow("genuine") << Recipe::Fault::None << true << QString();
        QTest::newRow("data changed")
            << Recipe::Fault::DataByteChanged << true
            << "De kentekencard HX-512-K is afgekeurd: de gegevens zijn gewijzigd. De kaart is "
               "niet verwerkt.";
        QTest::newRow("not verifiable")
            << Recipe::Fault::None << false
            << "De echtheid van de kentekencard HX-512-K kan niet worden gecontroleerd. De kaart "
               "is niet verwerkt.";
    }
    void rejectingUnverifiedCards() {
        QFETCH(Recipe::Fault, fault);
        QFETCH(bool, securityObject);
        QFETCH(QString, box);

        Recipe recipe;
        recipe.fault = fault;
        recipe.securityObject = securityObject;
        recipe.euSignatures = false;
        const cardmaker::Made made = makeCard(recipe);
        QVERIFY2(insert(made.cardFile), qPrintable(card.errorString()));
        CardAuthenticationOptions options;
        options.rejectUnverified = true;
        const auto check = rig({made.rootFolder}, QString(), options);
        QVERIFY(check->link.SC_StartListening(false));

        QVERIFY(check->reader.SC_ReadCard());

        const bool genuine = box.isEmpty();
        QCOMPARE(reporter.texts, genuine ? QStringList() : QStringList{box});
        QCOMPARE(sim.requestsTo("/card.php", "action=set&").size(), genuine ? 1 : 0);
        QCOMPARE(cardFiles(), genuine ? 3 : 0);
        if (genuine) // the record waited for the proof
            QVERIFY(postedUs > card.takeExchanges().last().answeredUs);
    }

    // A card that could not be read cannot be proven genuine either: with
    // RejectUnverifiedCards its card files stay unwritten too.
    void rejectingACardThatWasNotRead() {
        const cardmaker::Made made = makeCard(Recipe());
        QVERIFY2(insert(made.cardFile, {"fail 00A4020402D00100 6A82 5"}),
                 qPrintable(card.errorString()));
        CardAuthenticationOptions options;
        options.rejectUnverified = true;
        const auto check = rig({made.rootFolder}, QString(), options);
        QVERIFY(check->link.SC_StartListening(false));

        QVERIFY(check->reader.SC_ReadCard());

        QCOMPARE(reporter.texts,
                 QStringList{"Fout in kaart. Probeer de kaart opnieuw in te steken."});
        QCOMPARE(cardFiles(), 0);
        QVERIFY(sim.requests().isEmpty());
    }

    // A revocation list that cannot be used is told once, at the first card; the
    // cards are checked all the same.
    void unusableListIsToldOnce() {
        const cardmaker::Made made = makeCard(Recipe());
        const auto check = rig({made.rootFolder}, folder->filePath("missing.crl"), {});
        QVERIFY(check->link.SC_StartListening(false));
        const QString problem =
            "De intrekkingslijst " + folder->filePath("missing.crl") + " kan niet worden gelezen.";
        for (int i = 0; i < 2; ++i) {
            QVERIFY2(insert(made.cardFile), qPrintable(card.errorString()));
            QVERIFY(check->reader.SC_ReadCard());
            QVERIFY(check->authenticator.lastVerdict().outcome == CardVerdict::Outcome::Genuine);
            card.stop();
            QVERIFY(waitForCard(pcscd.readerName(), false));
        }
        QCOMPARE(reporter.texts, QStringList{problem});
        QCOMPARE(reporter.icons, QList<MessageIcon>{MessageIcon::Warning});
    }

    // The authority's specimen, served by the virtual card from its traced files,
    // with its root trusted and the verification time pinned while its signer was
    // valid. Its chip's key is not public: the virtual card gives the traced answer
    // to the traced challenge, which the check is told to send.
    void specimenCard_data() {
        QTest::addColumn<QDateTime>("at");
        QTest::addColumn<bool>("tracedAnswer");
        QTest::addColumn<QString>("box");
        QTest::addColumn<QString>("log");
        QTest::newRow("pinned while its signer was valid")
            << kWhileSignerValid << true << QString()
            << "kentekencard 1-RDW-01 echt: beveiligingsobject en chip (RSA-2048, ISO 9796-2); "
               "ondertekend door DS-02 NL eVRD (uitgegeven door CSCA GAT NL eVRD)";
        QTest::newRow("now, its signer's certificate ended")
            << QDateTime() << true << QString()
            << "certificaat van de ondertekenaar verlopen op 2024-02-24 (de kaart blijft geldig)";
        QTest::newRow("a chip that cannot answer")
            << kWhileSignerValid << false
            << "De kentekencard 1-RDW-01 is afgekeurd: de chip is een kopie."
            << "de chip gaf geen antwoord op de uitdaging (status 6D00)";
    }
    void specimenCard() {
        QFETCH(QDateTime, at);
        QFETCH(bool, tracedAnswer);
        QFETCH(QString, box);
        QFETCH(QString, log);

        const QByteArray challenge = traced("challenge");
        QStringList commands;
        if (tracedAnswer)
            commands << "reply 0088000008" + challenge + "00 " + traced("answer") + "9000 always";
        QVERIFY2(insert(CARD_FIXTURES "/specimen.card", commands), qPrintable(card.errorString()));
        CardAuthenticationOptions options;
        if (at.isValid())
            options.at = at;
        options.challenge = [challenge] { return QByteArray::fromHex(challenge); };
        const auto check = rig({kSpecimen + "/csca"}, QString(), options);
        QVERIFY(check->link.SC_StartListening(false));

        QVERIFY(check->reader.SC_ReadCard());

        QCOMPARE(reporter.texts, box.isEmpty() ? QStringList() : QStringList{box});
        const QStringList lines = takeCardLog();
        QCOMPARE(lines.size(), 1);
        QVERIFY2(lines[0].contains(log), qPrintable(lines[0]));
        // The record holds the first 256 bytes of D0 01 and D0 21 (and D0 11 whole):
        // the proof read those files on from there, and hashed the bytes of the
        // record with the rest.
        QMap<QString, QString> firstRead; // file -> its first READ BINARY in the check
        QString selected;
        const auto exchanges = card.takeExchanges();
        const auto proof = std::find_if(exchanges.begin(), exchanges.end(), [](const auto &e) {
            return e.command == QByteArray::fromHex("00A4020402001D00");
        });
        for (const auto &exchange : exchanges.mid(proof - exchanges.begin())) {
            const QString command = QString::fromLatin1(exchange.command.toHex().toUpper());
            if (command.startsWith("00A4020402"))
                selected = command.mid(10, 4);
            else if (command.startsWith("00B0") && !firstRead.contains(selected))
                firstRead.insert(selected, command);
        }
        QCOMPARE(firstRead.value("001D"), QStringLiteral("00B0000000"));
        QCOMPARE(firstRead.value("D001"), QStringLiteral("00B0010000"));
        QCOMPARE(firstRead.value("D021"), QStringLiteral("00B0010000"));
        QVERIFY(!firstRead.contains("D011"));
    }

    // A card taken out while it is being checked: told in the log, no box.
    void cardTakenOutDuringTheCheck() {
        const cardmaker::Made made = makeCard(Recipe());
        // The 7 exchanges of the read, then the check's application and EF.SOd
        // selection: the card leaves at that one.
        QVERIFY2(insert(made.cardFile, {"leave-after 9 1000"}), qPrintable(card.errorString()));
        const auto check = rig({made.rootFolder}, QString(), {});
        QVERIFY(check->link.SC_StartListening(false));

        QVERIFY(check->reader.SC_ReadCard());

        QVERIFY2(reporter.texts.isEmpty(), qPrintable(reporter.texts.join('\n')));
        QCOMPARE(sim.requestsTo("/card.php", "action=set&").size(), 1);
        const QStringList lines = takeCardLog();
        QCOMPARE(lines.size(), 1);
        QVERIFY2(lines[0].startsWith("kentekencard HX-512-K niet te controleren: de kaart gaf "
                                     "geen antwoord meer"),
                 qPrintable(lines[0]));
    }
};

QTEST_GUILESS_MAIN(TestGenuine)
#include "tst_genuine.moc"
