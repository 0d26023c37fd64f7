/*
 * Checks how program arguments become a command. commandText joins the arguments after the program
 * path into one text. parseCommand picks pin, etos or none from it. pinArguments turns a pin
 * command into an id and an amount, or into a problem. etosChassis gives the chassis or throws
 * Error. namesUnknownCommand tells a tolvane link naming no known command apart from other text.
 * The table rows fix the accepted grammar case by case, and grammar() checks each row only with
 * the accessor for its kind.
 */
#include "app/UrlCommand.h"
#include "core/Error.h"

#include <QtTest>

#include <limits>

using namespace tolvane;

namespace {
// No id could be read.
constexpr int kNoId = std::numeric_limits<int>::min() + 1;
} // namespace

class TestCommand : public QObject {
    Q_OBJECT
private slots:
    void commandTextJoinsArguments() {
        // The program path alone gives empty text. Later arguments are joined with one space, as
        // the third line shows.
        QCOMPARE(commandText({"/opt/tolvane"}), QString());
        QCOMPARE(commandText({"/opt/tolvane", "tolvane://pin/1/2"}), QString("tolvane://pin/1/2"));
        QCOMPARE(commandText({"tolvane", "tolvane://etos/A", "B"}), QString("tolvane://etos/A B"));
    }

    // kind: "none", "pin" or "etos"; for pin the id and the amount in
    // ten-thousandths, for etos the chassis; error: the conversion fails (for pin:
    // the command is unusable; id is then the id that could still be read, or
    // kNoId).
    void grammar_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("kind");
        QTest::addColumn<int>("id");
        QTest::addColumn<qint64>("units");
        QTest::addColumn<QString>("chassis");
        QTest::addColumn<bool>("error");
        // x fills the units column in rows where units are not checked: error rows and rows that
        // are not payments.
        const qint64 x = 0;
        // kNoId is min + 1, so the true minimum -2147483648 in the range-bottom row stays a
        // readable id distinct from "none".
        const int none = kNoId;
        // Amounts are counted in ten-thousandths: 35.50 × 10000 = 355000.
        QTest::newRow("payment") << "tolvane://pin/1047/35.50"
                                 << "pin" << 1047 << qint64(355000) << "" << false;
        // The scheme ignores case, but the command word does not, so "PIN" below gives none.
        QTest::newRow("prefix in capitals") << "TOLVANE://pin/1/2"
                                            << "pin" << 1 << qint64(20000) << "" << false;
        QTest::newRow("prefix in mixed case") << "ToLvAnE://pin/1/2"
                                              << "pin" << 1 << qint64(20000) << "" << false;
        QTest::newRow("command word in capitals") << "tolvane://PIN/1/2"
                                                  << "none" << 0 << x << "" << false;
        QTest::newRow("decimal id and decimal comma: unusable") << "tolvane://pin/12.5/10,75"
                                                                << "pin" << none << x << "" << true;
        // The id is read before the amount fails, so 1057 is kept, and the refusal then says the
        // service hears -1.
        QTest::newRow("decimal comma: unusable, the id still read")
            << "tolvane://pin/1057/35,50"
            << "pin" << 1057 << x << "" << true;
        QTest::newRow("decimal id: unusable") << "tolvane://pin/13.5/1"
                                              << "pin" << none << x << "" << true;
        // 0.0001 is the smallest step, 1 unit. 0.00005 would be half a unit and is refused rather
        // than rounded.
        QTest::newRow("four decimals") << "tolvane://pin/1/0.0001"
                                       << "pin" << 1 << qint64(1) << "" << false;
        QTest::newRow("beyond the fourth decimal: unusable") << "tolvane://pin/1/0.00005"
                                                             << "pin" << 1 << x << "" << true;
        QTest::newRow("letters: unusable") << "tolvane://pin/abc/xyz"
                                           << "pin" << none << x << "" << true;
        // A leading minus is accepted: -2.5 gives -25000 units. A leading plus is refused.
        QTest::newRow("negative amount") << "tolvane://pin/5/-2.5"
                                         << "pin" << 5 << qint64(-25000) << "" << false;
        QTest::newRow("negative id") << "tolvane://pin/-5/2"
                                     << "pin" << -5 << qint64(20000) << "" << false;
        QTest::newRow("exponent: unusable") << "tolvane://pin/1e3/2E1"
                                            << "pin" << none << x << "" << true;
        QTest::newRow("escapes: unusable") << "tolvane://pin/%31%30%35%33/3%35.50"
                                           << "pin" << none << x << "" << true;
        QTest::newRow("stray byte before the amount: unusable") << "tolvane://pin/7/x35.50"
                                                                << "pin" << 7 << x << "" << true;
        QTest::newRow("blank after the amount: unusable") << "tolvane://pin/7/35.50 "
                                                          << "pin" << 7 << x << "" << true;
        QTest::newRow("plus sign: unusable") << "tolvane://pin/7/+35"
                                             << "pin" << 7 << x << "" << true;
        QTest::newRow("point without decimals: unusable") << "tolvane://pin/7/35."
                                                          << "pin" << 7 << x << "" << true;
        QTest::newRow("amount 1e20: unusable") << "tolvane://pin/7/1e20"
                                               << "pin" << 7 << x << "" << true;
        // 10^14 × 10000 = 10^18 would still fit in qint64, yet it is refused, so the bound is on
        // the amount, not on the type. The 14-digit row gives 999999999999990000.
        QTest::newRow("fifteen whole digits: unusable") << "tolvane://pin/7/100000000000000"
                                                        << "pin" << 7 << x << "" << true;
        QTest::newRow("fourteen whole digits")
            << "tolvane://pin/7/99999999999999"
            << "pin" << 7 << qint64(999999999999990000) << "" << false;
        // The command word is matched by its start, so "pinx" and "pinetos" both count as pin, and
        // pin is tried before etos.
        QTest::newRow("pinx is a payment") << "tolvane://pinx/5/10"
                                           << "pin" << 5 << qint64(100000) << "" << false;
        // Elements after the amount are ignored.
        QTest::newRow("extra elements ignored") << "tolvane://pin/7/5/extra/more"
                                                << "pin" << 7 << qint64(50000) << "" << false;
        QTest::newRow("bare command text") << "/pin/7/5"
                                           << "pin" << 7 << qint64(50000) << "" << false;
        // Removing each "tolvane:/" leaves "/pin/3/4", the bare form of the row above. In the
        // single-slash row it leaves "pin/1047/35.50", with no leading slash, so that row gives
        // none.
        QTest::newRow("every prefix removed") << "tolvane:/tolvane://pin/3/4"
                                              << "pin" << 3 << qint64(40000) << "" << false;
        QTest::newRow("prefix after the command removed")
            << "tolvane://pin/9/tolvane:/8"
            << "pin" << 9 << qint64(80000) << "" << false;
        // Empty elements give neither id nor amount.
        QTest::newRow("empty elements: unusable") << "tolvane://pin//"
                                                  << "pin" << none << x << "" << true;
        QTest::newRow("id at the top of the range")
            << "tolvane://pin/2147483647/1"
            << "pin" << 2147483647 << qint64(10000) << "" << false;
        // Written as -2147483647 - 1 because the literal 2147483648 does not fit in an int.
        QTest::newRow("id at the bottom of the range")
            << "tolvane://pin/-2147483648/1"
            << "pin" << -2147483647 - 1 << qint64(10000) << "" << false;
        // With the amount missing, the id is still read and reported.
        QTest::newRow("too few elements: the id still read") << "tolvane://pin/1047"
                                                             << "pin" << 1047 << x << "" << true;
        QTest::newRow("bare payment word") << "tolvane://pin"
                                           << "pin" << none << x << "" << true;
        // One past the int maximum, and an id with a fraction, give no id at all.
        QTest::newRow("id out of range") << "tolvane://pin/2147483648/1"
                                         << "pin" << none << x << "" << true;
        QTest::newRow("id with a fraction") << "tolvane://pin/2147483647.5/1"
                                            << "pin" << none << x << "" << true;
        QTest::newRow("amount out of range") << "tolvane://pin/1/1e15"
                                             << "pin" << 1 << x << "" << true;
        QTest::newRow("amount beyond double") << "tolvane://pin/1/1e999"
                                              << "pin" << 1 << x << "" << true;
        QTest::newRow("catalogue") << "tolvane://etos/WVWZZZ1JZXW000001"
                                   << "etos" << 0 << x << "WVWZZZ1JZXW000001" << false;
        // The chassis is neither trimmed nor percent-decoded.
        QTest::newRow("chassis kept unchanged") << "tolvane://etos/ wv%20zz "
                                                << "etos" << 0 << x << " wv%20zz " << false;
        // The chassis ends at the next slash.
        QTest::newRow("chassis cut at slash") << "tolvane://etos/AB/CD"
                                              << "etos" << 0 << x << "AB" << false;
        // "etos/" gives an empty chassis without error, while "etos" with no slash makes
        // etosChassis throw.
        QTest::newRow("etos with empty chassis") << "tolvane://etos/"
                                                 << "etos" << 0 << x << "" << false;
        QTest::newRow("bare etos") << "tolvane://etos"
                                   << "etos" << 0 << x << "" << true;
        QTest::newRow("etos word in capitals") << "tolvane://ETOS/X"
                                               << "none" << 0 << x << "" << false;
        QTest::newRow("single slash after the scheme") << "tolvane:/pin/1047/35.50"
                                                       << "none" << 0 << x << "" << false;
        QTest::newRow("not a command") << "tolvane://x"
                                       << "none" << 0 << x << "" << false;
        QTest::newRow("empty") << ""
                               << "none" << 0 << x << "" << false;
        // A leading blank stops parsing, yet namesUnknownCommand still flags such text when it
        // holds an unknown command.
        QTest::newRow("leading blank") << " tolvane://pin/1/2"
                                       << "none" << 0 << x << "" << false;
        QTest::newRow("pin beats etos") << "tolvane://pinetos/1/2"
                                        << "pin" << 1 << qint64(20000) << "" << false;
    }
    void grammar() {
        QFETCH(QString, text);
        QFETCH(QString, kind);
        QFETCH(int, id);
        QFETCH(qint64, units);
        QFETCH(QString, chassis);
        QFETCH(bool, error);
        const UrlCommand command = parseCommand(text);
        const QString actual = command.kind == UrlCommand::Kind::Pin    ? "pin"
                               : command.kind == UrlCommand::Kind::Etos ? "etos"
                                                                        : "none";
        QCOMPARE(actual, kind);
        if (command.kind == UrlCommand::Kind::Pin) {
            const PinArguments arguments = pinArguments(command);
            // usable() and an empty problem must agree in every row.
            QCOMPARE(arguments.usable(), !error);
            QCOMPARE(arguments.problem.isEmpty(), !error);
            // kNoId rows require an empty optional, not a zero id.
            if (id == kNoId)
                QVERIFY(!arguments.id);
            else
                QCOMPARE(arguments.id, std::optional<qint32>(id));
            if (error) {
                // The cashier hears what is wrong, that nothing was charged, and
                // whether the service hears -1.
                const QString message = refusedPinMessage(arguments);
                QVERIFY2(message.contains(QStringLiteral("niets afgerekend")), qPrintable(message));
                QCOMPARE(message.contains(QStringLiteral("-1")), id != kNoId);
                return;
            }
            // The amount is dereferenced only in rows without an error.
            QCOMPARE(arguments.amount->units(), units);
        } else if (command.kind == UrlCommand::Kind::Etos) {
            if (error) {
                QVERIFY_THROWS_EXCEPTION(Error, etosChassis(command));
                return;
            }
            QCOMPARE(etosChassis(command), chassis);
        }
    }

    // A tolvane: link that names no command is told apart from a start without
    // one (and from text that is no link at all).
    void unknownLinks_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("unknown");
        // Empty text is a start with no command and is not flagged.
        QTest::newRow("no command") << "" << false;
        QTest::newRow("payment") << "tolvane://pin/1/2" << false;
        QTest::newRow("catalogue in capitals") << "TOLVANE://etos/A" << false;
        QTest::newRow("unknown word") << "tolvane://bogus" << true;
        // "PIN" parses as no command, yet it counts as an unknown link because it is a tolvane
        // link that names none.
        QTest::newRow("command word in capitals") << "tolvane://PIN/1/2" << true;
        QTest::newRow("single slash") << "tolvane:/pin/1047/35.50" << true;
        QTest::newRow("scheme only") << "tolvane:" << true;
        QTest::newRow("scheme in capitals, blank before") << " TOLVANE://x" << true;
        QTest::newRow("not a link") << "/tmp/something" << false;
    }
    void unknownLinks() {
        QFETCH(QString, text);
        QFETCH(bool, unknown);
        QCOMPARE(namesUnknownCommand(text), unknown);
    }
};

QTEST_APPLESS_MAIN(TestCommand)
#include "tst_command.moc"
