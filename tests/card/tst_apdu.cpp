/*
 * Table-driven Qt tests pin the exact command bytes built by the apdu helpers. They also pin how a
 * card answer splits into data and a trailing two-byte status word, and how a status word is
 * written as text. Each *_data slot fills rows that Qt runs one at a time through the slot of the
 * same name without the suffix. Every QFETCH or QTEST name must match a column name there.
 */
#include "card/Apdu.h"
#include "card/RegistrationCard.h"

#include <QtTest>

using namespace tolvane;

// The bytes of the commands sent to a card, and what is made of the bytes that
// come back. The virtual card answers only the commands it knows byte for byte,
// so a command that differs here breaks every read.
class TestApdu : public QObject {
    Q_OBJECT

private slots:
    void commands_data() {
        QTest::addColumn<QByteArray>("command");
        QTest::addColumn<QByteArray>("expected");
        QTest::newRow("select the registration application")
            << apdu::selectApplication(kRegistrationApplication)
            << QByteArray::fromHex("00A404000BA0000004564556522D303100");
        QTest::newRow("select registration data A") << apdu::selectFile(cardfile::kRegistrationA)
                                                    << QByteArray::fromHex("00A4020402D00100");
        QTest::newRow("select registration data C") << apdu::selectFile(cardfile::kRegistrationC)
                                                    << QByteArray::fromHex("00A4020402D02100");
        QTest::newRow("select the security object, high byte 00")
            << apdu::selectFile(cardfile::kSecurityObject)
            << QByteArray::fromHex("00A4020402001D00");
        QTest::newRow("read a block from the start")
            << apdu::readBinary(0, 0) << QByteArray::fromHex("00B0000000");
        // The offset fills P1 and P2 high byte first (0x0100 gives 01 00), and the second argument
        // becomes the last byte.
        QTest::newRow("read on from the second block")
            << apdu::readBinary(0x0100, 0) << QByteArray::fromHex("00B0010000");
        QTest::newRow("read the rest the card named")
            << apdu::readBinary(0x1234, 0x10) << QByteArray::fromHex("00B0123410");
        // Per the expected bytes, kMaxFile - 1 is offset 7F FF, the highest offset these rows pin.
        QTest::newRow("read at the last offset")
            << apdu::readBinary(quint16(kMaxFile - 1), 0xFF) << QByteArray::fromHex("00B07FFFFF");
        QTest::newRow("internal authenticate")
            << apdu::internalAuthenticate(QByteArray::fromHex("ABC6069468B5443A"))
            << QByteArray::fromHex("0088000008ABC6069468B5443A00");
    }
    void commands() {
        QFETCH(QByteArray, command);
        QFETCH(QByteArray, expected);
        // Comparing spaced hex rather than raw bytes makes a failure show which byte differs.
        QCOMPARE(command.toHex(' '), expected.toHex(' '));
    }

    void answers_data() {
        QTest::addColumn<QByteArray>("received");
        QTest::addColumn<QByteArray>("data");
        QTest::addColumn<bool>("hasStatusWord");
        QTest::addColumn<int>("sw");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<int>("correctLength"); // -1: none

        const QByteArray fci = QByteArray::fromHex("6F0C840AA0000004564556522030");
        QTest::newRow("status word alone")
            << QByteArray::fromHex("9000") << QByteArray() << true << 0x9000 << true << -1;
        QTest::newRow("data and 90 00")
            << fci + QByteArray::fromHex("9000") << fci << true << 0x9000 << true << -1;
        // Only the last two bytes count as the status word, so an earlier 90 00 stays in the data.
        QTest::newRow("90 00 inside, not at the end")
            << QByteArray::fromHex("9000AABB") << QByteArray::fromHex("9000") << true << 0xAABB
            << false << -1;
        QTest::newRow("file not found")
            << QByteArray::fromHex("6A82") << QByteArray() << true << 0x6A82 << false << -1;
        // Only 90 00 counts as ok; 62 82 fails even when data came with it.
        QTest::newRow("end of file with data")
            << QByteArray::fromHex("01026282") << QByteArray::fromHex("0102") << true << 0x6282
            << false << -1;
        QTest::newRow("wrong length names the rest")
            << QByteArray::fromHex("6C10") << QByteArray() << true << 0x6C10 << false << 0x10;
        // correctLength gives the low byte 0 here, which differs from having none (-1).
        QTest::newRow("wrong length of 00 stands for 256")
            << QByteArray::fromHex("6C00") << QByteArray() << true << 0x6C00 << false << 0;
        // 61 xx is not 6C xx, so it names no correct length.
        QTest::newRow("more data waiting is no wrong length")
            << QByteArray::fromHex("6110") << QByteArray() << true << 0x6110 << false << -1;
        QTest::newRow("status word 00 00 is still a status word")
            << QByteArray::fromHex("0000") << QByteArray() << true << 0 << false << -1;
        // Fewer than two bytes leave everything as data, with no status word and sw 0.
        QTest::newRow("one byte: no status word")
            << QByteArray::fromHex("90") << QByteArray::fromHex("90") << false << 0 << false << -1;
        QTest::newRow("nothing") << QByteArray() << QByteArray() << false << 0 << false << -1;
    }
    void answers() {
        QFETCH(QByteArray, received);
        const CardAnswer answer = parseAnswer(received);
        QTEST(answer.data, "data");
        QTEST(answer.hasStatusWord, "hasStatusWord");
        QTEST(int(answer.sw), "sw");
        QTEST(answer.ok(), "ok");
        // An empty optional maps to -1 to match the column's convention.
        QTEST(answer.correctLength() ? int(*answer.correctLength()) : -1, "correctLength");
        // What the card files hold is the answer as it came.
        QCOMPARE(answer.bytes(), received);
    }

    void statusTexts_data() {
        QTest::addColumn<int>("sw");
        QTest::addColumn<QString>("text");
        QTest::newRow("not found") << 0x6A82 << "status 6A82";
        // statusText pads to four uppercase hex digits, so 0x006C gives "006C".
        QTest::newRow("leading zeros kept") << 0x006C << "status 006C";
        QTest::newRow("zero") << 0 << "status 0000";
    }
    void statusTexts() {
        QFETCH(int, sw);
        QTEST(statusText(quint16(sw)), "text");
    }
};

// The class is declared in this .cpp file, so its moc output has to be included here.
QTEST_GUILESS_MAIN(TestApdu)
#include "tst_apdu.moc"
