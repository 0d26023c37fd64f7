// The whole program proves the cards it reads genuine, as an administrator sets
// it up: the roots that come with the program, one more root in [Advanced]
// CscaFolder, a revocation list in CrlFile, and RejectUnverifiedCards on.
#include "Workstation.h"
#include "cardgen/CardMaker.h"

#include <QDir>
#include <QFile>
#include <QtTest>

using namespace tolvane;
using namespace tolvane::testing;

class TestGenuineEndToEnd : public QObject {
    Q_OBJECT

    Workstation m_ws;
    ProgramUnderTest m_program;
    QTemporaryDir m_cards;
    cardmaker::Made m_revoked; // its signer is on the list in CrlFile
    cardmaker::Made m_genuine; // under another root, which that list does not cover

    int records() const {
        return static_cast<int>(m_ws.sim.requestsTo("/card.php", "action=set&").size());
    }
    int cardFiles() const {
        int present = 0;
        for (const char *name : {"Card_A.txt", "Card_B.txt", "Card_C.txt"})
            present += QFile::exists(QDir(m_program.cardFolder()).filePath(name)) ? 1 : 0;
        return present;
    }
    // What the card library wrote to the program's log about cards, without time and
    // process: "info: ..." or "warning: ...".
    static QStringList cardLines() {
        static const QRegularExpression line(QStringLiteral(" card ((?:info|warning): .*)$"));
        QStringList lines;
        for (const QString &text : QString::fromUtf8(ProgramUnderTest::logText()).split('\n'))
            if (const auto match = line.match(text);
                match.hasMatch() && !text.contains(QLatin1String(": card reader: ")))
                lines << match.captured(1);
        return lines;
    }

    // The virtual card, now holding this card, goes into the reader.
    bool insert(const cardmaker::Made &made) {
        m_ws.card.stop();
        VirtualCardOptions options;
        options.cardFile = made.cardFile;
        options.inserted = false;
        return m_ws.card.start(options) && m_ws.card.insert(m_ws.pcscd.readerName());
    }

private slots:
    void initTestCase() {
        QString error;
        QVERIFY2(m_ws.start(QStringLiteral("geheim"), &error), qPrintable(error));
        cardmaker::Recipe revoked;
        revoked.fault = cardmaker::Recipe::Fault::RevokedSigner;
        const QString sample = VirtualCardProcess::sampleCard();
        QCOMPARE(cardmaker::makeCard(sample, m_cards.filePath("revoked"), revoked, &m_revoked),
                 QString());
        QCOMPARE(cardmaker::makeCard(sample, m_cards.filePath("genuine"), {}, &m_genuine),
                 QString());
        // The administrator's folder of further roots: both cards' roots.
        const QString roots = m_cards.filePath("roots");
        QVERIFY(QDir().mkpath(roots));
        QVERIFY(QFile::copy(m_revoked.rootFolder + "/root.pem", roots + "/revoked-root.pem"));
        QVERIFY(QFile::copy(m_genuine.rootFolder + "/root.pem", roots + "/genuine-root.pem"));

        m_ws.configure(m_program, QStringLiteral("e2e"));
        m_program.setAdvanced("CscaFolder", roots);
        m_program.setAdvanced("CrlFile", m_revoked.revocationList);
        m_program.setAdvanced("RejectUnverifiedCards", "true");
        QVERIFY(m_program.start());
        QTest::qWait(2000); // start-up: card context, reader, timer
        QVERIFY(m_program.isRunning());
    }

    void cleanupTestCase() { m_program.stop(); }

    void revokedCardIsHeldBack() {
        QVERIFY2(insert(m_revoked), qPrintable(m_ws.card.errorString()));
        QVERIFY(m_program.waitFor([&] { return !m_program.messages().isEmpty(); }));
        // One box, and it is this one: the program found its own roots and could
        // use the administrator's folder and list.
        QCOMPARE(m_program.messages(),
                 QStringList{"warning: De kentekencard HX-512-K is afgekeurd: ingetrokken. De "
                             "kaart is niet verwerkt."});
        QVERIFY(m_program.waitFor([&] { return !cardLines().isEmpty(); }));
        QVERIFY2(
            cardLines().last().startsWith("warning: kentekencard HX-512-K afgekeurd: ingetrokken"),
            qPrintable(cardLines().last()));
        QTest::qWait(2000);
        QCOMPARE(records(), 0);
        QCOMPARE(cardFiles(), 0);
        QVERIFY(m_ws.card.remove(m_ws.pcscd.readerName()));
    }

    void genuineCardGoesOut() {
        const qsizetype boxes = m_program.messages().size();
        const qsizetype lines = cardLines().size();
        QVERIFY2(insert(m_genuine), qPrintable(m_ws.card.errorString()));
        QVERIFY(m_program.waitFor([&] { return records() == 1; }));
        QCOMPARE(cardFiles(), 3);
        QCOMPARE(m_program.messages().size(), boxes);
        QCOMPARE(cardLines().size(), lines + 1);
        QVERIFY2(cardLines().last().startsWith("info: kentekencard HX-512-K echt: "
                                               "beveiligingsobject en chip"),
                 qPrintable(cardLines().last()));
        QVERIFY(m_ws.card.remove(m_ws.pcscd.readerName()));
        QVERIFY(m_program.waitFor([&] { return cardFiles() == 0; }));
    }
};

QTEST_MAIN(TestGenuineEndToEnd)
#include "tst_genuine_e2e.moc"
