/*
 * Checks the core helpers against fixed expectations: number parsing and half-even rounding with
 * their overflow errors, money and number text per locale, how errors are laid out and reported,
 * the rotating log file and where it lives, and card file removal. Each _data slot feeds rows that
 * QtTest runs through the slot of the same name, one row at a time. Each test makes its own
 * reporter or temporary folder, so no state passes from one test to the next.
 */
#include "RecordingReporter.h"
#include "core/CardFiles.h"
#include "core/Error.h"
#include "core/Logging.h"
#include "core/Numbers.h"
#include "core/Reporter.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

using namespace tolvane;

class TestCore : public QObject {
    Q_OBJECT
private slots:
    // Parsing reads a number only up to the first character that cannot continue it. The comma in
    // "35,50" stops it at 35, and "12e" keeps 12 because an exponent letter needs digits after it.
    // Text with no leading number gives 0 instead of failing.
    void leadingNumber_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<double>("expected");
        QTest::newRow("decimal point") << "35.50" << 35.5;
        QTest::newRow("comma stops") << "35,50" << 35.0;
        QTest::newRow("letters") << "abc" << 0.0;
        QTest::newRow("empty") << "" << 0.0;
        QTest::newRow("leading blanks") << " \t\n42x" << 42.0;
        QTest::newRow("sign") << "-7.25" << -7.25;
        QTest::newRow("plus sign") << "+3" << 3.0;
        QTest::newRow("exponent") << "1e3" << 1000.0;
        QTest::newRow("bare exponent letter") << "12e" << 12.0;
        QTest::newRow("leading zeros") << "01250" << 1250.0;
        QTest::newRow("only point") << "." << 0.0;
        QTest::newRow("fraction only") << ".5" << 0.5;
        QTest::newRow("sign alone") << "-" << 0.0;
        QTest::newRow("arabic digits are not digits") << QString::fromUtf8("\u0661") << 0.0;
    }
    void leadingNumber() {
        QFETCH(QString, text);
        QFETCH(double, expected);
        QCOMPARE(tolvane::leadingNumber(text), expected);
    }

    // Exact halves go to the nearest even integer: 12.5 to 12, 13.5 to 14, -2.5 to -2. The rows at
    // the int32 limits show that both ends of the range can be reached.
    void roundingToInt32_data() {
        QTest::addColumn<double>("value");
        QTest::addColumn<int>("expected");
        QTest::newRow("half down to even") << 12.5 << 12;
        QTest::newRow("half up to even") << 13.5 << 14;
        QTest::newRow("negative half") << -2.5 << -2;
        QTest::newRow("below half") << 1.49 << 1;
        QTest::newRow("max") << 2147483647.0 << 2147483647;
        QTest::newRow("min") << -2147483648.0 << int(-2147483647 - 1);
    }
    void roundingToInt32() {
        QFETCH(double, value);
        QFETCH(int, expected);
        QCOMPARE(toInt32HalfEven(value), expected);
    }
    // Results that do not fit throw Error instead of wrapping. 2147483647.5 rounds half-even to
    // 2147483648, one past int32's maximum. 1e16 in ten-thousandths is 1e20, above qint64's
    // 9.2e18. 1e999 is beyond any double.
    void roundingOverflows() {
        QVERIFY_THROWS_EXCEPTION(Error, toInt32HalfEven(2147483647.5));
        QVERIFY_THROWS_EXCEPTION(Error, toInt32HalfEven(-2147483649.0));
        QVERIFY_THROWS_EXCEPTION(Error, Currency::fromDouble(1e16));
        QVERIFY_THROWS_EXCEPTION(Error, tolvane::leadingNumber(QStringLiteral("1e999")));
    }

    // Currency keeps four decimals, so 1.2345 survives whole, while 0.00005 is a half in the fifth
    // decimal that rounds to the even 0. Locale text drops trailing zeros and uses the locale's
    // decimal sign. toPlainText2 shows at least two decimals with a point in these rows.
    void currencyText_data() {
        QTest::addColumn<double>("value");
        QTest::addColumn<QString>("dutch");
        QTest::addColumn<QString>("plain");
        QTest::newRow("whole") << 25.0 << "25"
                               << "25.00";
        QTest::newRow("half") << 12.5 << "12,5"
                              << "12.50";
        QTest::newRow("minus two") << -2.0 << "-2"
                                   << "-2.00";
        QTest::newRow("four decimals") << 1.2345 << "1,2345"
                                       << "1.2345";
        QTest::newRow("fifth decimal rounds to even") << 0.00005 << "0"
                                                      << "0.00";
        QTest::newRow("negative fraction") << -0.5 << "-0,5"
                                           << "-0.50";
        // Fifteen significant digits is about as many as a double holds exactly, so this row
        // checks that the last decimal survives the conversion.
        QTest::newRow("large") << 92233720368.5477 << "92233720368,5477"
                               << "92233720368.5477";
    }
    void currencyText() {
        QFETCH(double, value);
        QFETCH(QString, dutch);
        QFETCH(QString, plain);
        const Currency amount = Currency::fromDouble(value);
        QCOMPARE(amount.toText(QLocale(QLocale::Dutch, QLocale::Netherlands)), dutch);
        // The C locale gives the same text with a point where Dutch has a comma, so one expected
        // column serves both locales.
        QCOMPARE(amount.toText(QLocale::c()), QString(dutch).replace(',', '.'));
        QCOMPARE(amount.toPlainText2(), plain);
    }
    // fromUnits takes the count of ten-thousandths directly, so qint64's minimum of
    // -9223372036854775808 units reads as -922337203685477.5808. Negating that one value
    // overflows, so this row checks that its text still comes out right.
    void currencyExtremes() {
        const Currency lowest = Currency::fromUnits(std::numeric_limits<qint64>::min());
        QCOMPARE(lowest.toText(QLocale::c()), QStringLiteral("-922337203685477.5808"));
    }

    void numberText_data() {
        QTest::addColumn<double>("value");
        QTest::addColumn<QString>("expected");
        QTest::newRow("whole") << 1250.0 << "1250";
        QTest::newRow("zero") << 0.0 << "0";
        QTest::newRow("fraction") << 12.5 << "12,5";
        QTest::newRow("negative") << -3.0 << "-3";
    }
    // The Dutch locale writes 12.5 as 12,5. Whole values have no decimals, and 1250 gets no group
    // separator.
    void numberText() {
        QFETCH(double, value);
        QFETCH(QString, expected);
        QCOMPARE(tolvane::numberText(value, QLocale(QLocale::Dutch)), expected);
    }

    // The message is the text, then the place, then " - " and the number, with no space between
    // the text and the place. ReportError shows it with the warning icon. With both texts empty
    // only " - 7" is left.
    void errorMessageLayout() {
        RecordingReporter reporter;
        reporter.ReportError(QStringLiteral("Form HOOFDFORM_Form SC_ReadCard"),
                             QStringLiteral("Overflow"), 0);
        QCOMPARE(reporter.texts, QStringList{"OverflowForm HOOFDFORM_Form SC_ReadCard - 0"});
        QCOMPARE(reporter.icons.value(0), MessageIcon::Warning);
        QCOMPARE(errorMessage(QString(), QString(), 7), QStringLiteral(" - 7"));
    }

    // guarded catches both Error and std::runtime_error, reports each through the reporter in the
    // same layout and returns false, so one failing call does not stop the next. A call that
    // throws nothing returns true and adds no message.
    void guardedGoesOnAfterAFailure() {
        RecordingReporter reporter;
        QStringList ran;
        const QString label = QStringLiteral("Form frmMain_Form Form_Load");
        QVERIFY(!guarded(reporter, label, [&] {
            ran << "first";
            throw Error(QStringLiteral("kapot"));
        }));
        QVERIFY(!guarded(reporter, label, [&] { throw std::runtime_error("std"); }));
        QVERIFY(guarded(reporter, label, [&] { ran << "second"; }));
        QCOMPARE(ran, (QStringList{"first", "second"}));
        QCOMPARE(reporter.texts, (QStringList{"kapotForm frmMain_Form Form_Load - 0",
                                              "stdForm frmMain_Form Form_Load - 0"}));
    }

    // Carriage return and line feed are written as a backslash followed by a letter, so a message
    // with a line break stays on one log line.
    void logLineIsOneLine() {
        QCOMPARE(messageLogLine(QStringLiteral("Fout: 7\r\nweg"), MessageIcon::Critical),
                 QStringLiteral("tolvane: critical: Fout: 7\\r\\nweg"));
    }

    // The log never grows past its limit, keeps exactly one older file, and loses
    // only what is older than that; its folder is made when missing.
    void logFileKeepsOneOlderFile() {
        // Each line is 13 characters plus its line end, 14 bytes, so about 7 fit under the
        // 100-byte limit, and 40 lines force many rotations. The state/Tolvane folders do not
        // exist yet, so this also tests that the log creates them.
        QTemporaryDir dir;
        LogFile log(dir.filePath(QStringLiteral("state/Tolvane/tolvane.log")), 100);
        for (int i = 0; i < 40; ++i)
            QVERIFY(log.write(QStringLiteral("regel %1 ....").arg(i, 2, 10, QLatin1Char('0'))));
        const auto lines = [](const QString &path) {
            QFile file(path);
            if (!file.open(QIODevice::ReadOnly))
                return QList<QByteArray>();
            QList<QByteArray> result = file.readAll().split('\n');
            result.removeLast(); // after the last line end
            return result;
        };
        const QList<QByteArray> current = lines(log.path());
        const QList<QByteArray> older = lines(log.olderPath());
        QVERIFY(QFileInfo(log.path()).size() <= 100);
        QVERIFY(QFileInfo(log.olderPath()).size() <= 100);
        QVERIFY(!current.isEmpty() && !older.isEmpty());
        QCOMPARE(current.last(), QByteArray("regel 39 ...."));
        // The two files hold the newest lines without a gap.
        const QList<QByteArray> both = older + current;
        // Each line's number is the two digits at offset 6, after "regel ". Across the older file
        // followed by the current one, each number must be one more than the one before, so a line
        // lost between the files fails here.
        for (qsizetype i = 1; i < both.size(); ++i)
            QCOMPARE(both[i].mid(6, 2).toInt(), both[i - 1].mid(6, 2).toInt() + 1);
        // Only the log and its single older file are in the folder, so rotation replaces the older
        // file instead of adding more.
        QCOMPARE(QDir(QFileInfo(log.path()).absolutePath()).entryList(QDir::Files).size(), 2);
#ifndef Q_OS_WIN
        // Windows has no such bits: the log's folder in the user's local
        // application data is the user's by its access list.
        QCOMPARE(QFileInfo(log.path()).permissions() & (QFile::ReadGroup | QFile::ReadOther),
                 QFileDevice::Permissions());
#endif
    }

    // XDG_STATE_HOME is used only when it is an absolute path. When it is empty or relative, the
    // path falls back to .local/state in the home folder, and Tolvane/tolvane.log follows in every
    // row.
    void logFilePath_data() {
        QTest::addColumn<QByteArray>("stateHome");
        QTest::addColumn<QString>("expected");
        QTest::newRow("set") << QByteArray("/var/state") << "/var/state/Tolvane/tolvane.log";
        QTest::newRow("not set") << QByteArray()
                                 << QDir::homePath() + "/.local/state/Tolvane/tolvane.log";
        QTest::newRow("relative, ignored")
            << QByteArray("state") << QDir::homePath() + "/.local/state/Tolvane/tolvane.log";
    }
    void logFilePath() {
#ifdef Q_OS_WIN
        QSKIP("On Windows the log is in the local application data (test_windows_platform)");
#endif
        QFETCH(QByteArray, stateHome);
        QFETCH(QString, expected);
        // The variable is put back before the comparison, because a failing QCOMPARE returns from
        // the slot and would otherwise leave the changed value for the next rows.
        const QByteArray saved = qgetenv("XDG_STATE_HOME");
        qputenv("XDG_STATE_HOME", stateHome);
        const QString path = tolvane::logFilePath();
        qputenv("XDG_STATE_HOME", saved);
        QCOMPARE(path, expected);
    }

    // A folder under a card file's name is left alone while a real card file is deleted.
    // deleteFileIfExists returns false for a name that is not there.
    void cardFilesOnlyExistingOnesDeleted() {
        QTemporaryDir dir;
        QFile a(cardFilePath(dir.path(), QStringLiteral("Card_A.txt")));
        QVERIFY(a.open(QIODevice::WriteOnly));
        a.close();
        QDir(dir.path()).mkdir(QStringLiteral("Card_B.txt")); // a folder is not a card file
        deleteCardFiles(dir.path());
        QVERIFY(!a.exists());
        QVERIFY(QFileInfo(cardFilePath(dir.path(), QStringLiteral("Card_B.txt"))).isDir());
        QVERIFY(!deleteFileIfExists(cardFilePath(dir.path(), QStringLiteral("Card_C.txt"))));
    }
};

QTEST_GUILESS_MAIN(TestCore)
#include "tst_core.moc"
