/*
 * Emulates the card side of a registration card. load parses a card file into an AID, a selection
 * answer, an optional chip key and files keyed by upper-case hex identifiers, and answer serves
 * command APDUs from that state. realAnswer keeps the selection state across calls, while answer
 * lets queued rules replace a response without undoing realAnswer's state changes. reset clears
 * only the selection; rules and loaded contents stay.
 */
#include "VirtualCard.h"

#include "ChipKey.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

// Used as the default ATR and when the card file has no atr key; atr() returns atrT0 instead once
// the card is set to offer only T=0.
QByteArray VirtualCard::atrT1() {
    return QByteArray::fromHex("3BD218008131FE450101C1");
}
QByteArray VirtualCard::atrT0() {
    return QByteArray::fromHex("3B021450");
}

// Appends each item's bytes to *bytes in order, so a continuation line extends the same value. Hex
// digits collect in hex and are flushed before a text or file item and at a blank, but only when
// their count is even: "A 0" yields the single byte A0, while "ABC" at the end fails as odd.
bool parseItems(const QString &items, QByteArray *bytes, QString *error,
                const QString &baseFolder) {
    qsizetype i = 0;
    QString hex;
    auto flushHex = [&]() {
        if (hex.size() % 2 != 0) {
            *error = QStringLiteral("odd number of hexadecimal digits: %1").arg(hex);
            return false;
        }
        bytes->append(QByteArray::fromHex(hex.toLatin1()));
        hex.clear();
        return true;
    };
    while (i < items.size()) {
        const QChar c = items[i];
        // A '#' outside quotes ends the list, so the rest of the line is a comment.
        if (c == QLatin1Char('#'))
            break;
        if (c == QLatin1Char('"')) {
            if (!flushHex())
                return false;
            const qsizetype end = items.indexOf(QLatin1Char('"'), i + 1);
            if (end < 0) {
                *error = QStringLiteral("unterminated text");
                return false;
            }
            bytes->append(items.mid(i + 1, end - i - 1).toLatin1());
            i = end + 1;
            continue;
        }
        if (c == QLatin1Char('<')) {
            if (!flushHex())
                return false;
            const qsizetype end = items.indexOf(QLatin1Char('>'), i + 1);
            if (end < 0 || baseFolder.isEmpty()) {
                *error = end < 0 ? QStringLiteral("unterminated file name")
                                 : QStringLiteral("a file item needs a card file");
                return false;
            }
            QFile file(QDir(baseFolder).filePath(items.mid(i + 1, end - i - 1)));
            if (!file.open(QIODevice::ReadOnly)) {
                *error = QStringLiteral("%1: %2").arg(file.fileName(), file.errorString());
                return false;
            }
            bytes->append(file.readAll());
            i = end + 1;
            continue;
        }
        if (c.isSpace()) {
            if (hex.size() % 2 == 0 && !flushHex())
                return false;
        } else if (isxdigit(c.toLatin1())) {
            hex += c;
        } else {
            *error = QStringLiteral("unexpected character '%1'").arg(c);
            return false;
        }
        ++i;
    }
    return flushHex();
}

bool VirtualCard::load(const QString &path, QString *error) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("%1: %2").arg(path, file.errorString());
        return false;
    }
    QMap<QString, QByteArray> values;
    QString key;
    int lineNumber = 0;
    static const QRegularExpression keyLine(QStringLiteral("^([A-Za-z0-9]+):(.*)$"));
    const QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
    for (const QString &raw : lines) {
        ++lineNumber;
        QString line = raw;
        if (line.endsWith(QLatin1Char('\r')))
            line.chop(1);
        // Blank and comment lines are skipped without resetting key, so a continuation may follow
        // a comment line.
        if (line.trimmed().isEmpty() || line.trimmed().startsWith(QLatin1Char('#')))
            continue;
        QString items;
        // The line is non-empty here. A leading blank makes it continue the last key, and its
        // leading blanks are skipped by parseItems.
        if (line[0].isSpace()) {
            if (key.isEmpty()) {
                *error =
                    QStringLiteral("%1:%2: continuation without a key").arg(path).arg(lineNumber);
                return false;
            }
            items = line;
        } else {
            const auto match = keyLine.match(line);
            if (!match.hasMatch()) {
                *error = QStringLiteral("%1:%2: expected \"key: items\"").arg(path).arg(lineNumber);
                return false;
            }
            // Keys are upper-cased so "d001" and "D001" name one file. values[key] creates the
            // entry even when the items are empty, and a repeated key appends to its earlier
            // bytes.
            key = match.captured(1).toUpper();
            items = match.captured(2);
            values[key];
        }
        QString itemError;
        if (!parseItems(items, &values[key], &itemError, QFileInfo(path).absolutePath())) {
            *error = QStringLiteral("%1:%2: %3").arg(path).arg(lineNumber).arg(itemError);
            return false;
        }
    }
    if (!values.contains(QStringLiteral("AID"))) {
        *error = QStringLiteral("%1: no aid").arg(path);
        return false;
    }
    m_atr = values.value(QStringLiteral("ATR"), atrT1());
    m_aid = values.take(QStringLiteral("AID"));
    m_select = values.take(QStringLiteral("SELECT"));
    m_aaKey = values.take(QStringLiteral("AAKEY"));
    if (!m_aaKey.isEmpty()) {
        const QString problem = chipKeyProblem(m_aaKey);
        if (!problem.isEmpty()) {
            *error = QStringLiteral("%1: aakey: %2").arg(path, problem);
            return false;
        }
    }
    // Every key still left after aid, select, aakey and atr are removed becomes a file, whatever
    // its name.
    values.remove(QStringLiteral("ATR"));
    m_files = values;
    return true;
}

void VirtualCard::reset() {
    m_applicationSelected = false;
    m_selectedFile.clear();
}

void VirtualCard::addRule(const QByteArray &command, const QString &file,
                          const QByteArray &response, int count) {
    // The file is upper-cased to match m_fileOfCommand, which holds upper-case hex.
    m_rules.append({command, file.toUpper(), response, count});
}

static QByteArray sw(quint8 sw1, quint8 sw2) {
    QByteArray bytes;
    bytes.append(static_cast<char>(sw1));
    bytes.append(static_cast<char>(sw2));
    return bytes;
}

QByteArray VirtualCard::answer(const QByteArray &command) {
    // The card does what the command asks (a selection still selects) and a rule
    // only replaces what it answers.
    const QByteArray real = realAnswer(command);
    // Rules are tried in the order they were added, and the first match wins. A remaining of -1
    // never reaches zero, while a count of 2 answers twice and then removes the rule.
    for (qsizetype i = 0; i < m_rules.size(); ++i) {
        Rule &rule = m_rules[i];
        if (rule.command != command)
            continue;
        if (!rule.file.isEmpty() && rule.file != m_fileOfCommand)
            continue;
        const QByteArray response = rule.response;
        if (rule.remaining > 0 && --rule.remaining == 0)
            m_rules.removeAt(i);
        return response;
    }
    return real;
}

QByteArray VirtualCard::realAnswer(const QByteArray &command) {
    // Recorded before this command can change the selection, so a file-bound rule sees the file
    // that was selected when the command arrived.
    m_fileOfCommand = m_selectedFile;
    if (command.size() < 4)
        return sw(0x67, 0x00);
    const auto byte = [&](qsizetype i) { return static_cast<quint8>(command[i]); };
    if (byte(0) != 0x00)
        return sw(0x6E, 0x00);
    const quint8 ins = byte(1), p1 = byte(2), p2 = byte(3);
    // Lc comes from byte 4 and its data from byte 5 on; a five-byte command has no data, and mid
    // stops at the command's end if Lc claims more.
    const QByteArray data =
        command.size() > 5 ? command.mid(5, byte(4)) : QByteArray(); // Lc and its data

    if (ins == 0xA4 && p1 == 0x04) {
        if (data != m_aid) {
            m_applicationSelected = false;
            return sw(0x6A, 0x82);
        }
        m_applicationSelected = true;
        m_selectedFile.clear();
        return m_select + sw(0x90, 0x00);
    }
    if (ins == 0xA4 && p1 == 0x02) {
        const QString id = QString::fromLatin1(data.toHex().toUpper());
        // The identifier is the upper-case hex of the data, so 00 A4 02 0C 02 D0 01 selects D001,
        // and only once the application is selected.
        if (!m_applicationSelected || !m_files.contains(id))
            return sw(0x6A, 0x82);
        m_selectedFile = id;
        Q_UNUSED(p2);
        return sw(0x90, 0x00);
    }
    if (ins == 0xB0) {
        if (m_selectedFile.isEmpty())
            return sw(0x69, 0x86);
        const QByteArray &content = m_files[m_selectedFile];
        // The top bit of P1 is dropped, giving a 15-bit offset: P1 01, P2 20 reads from 288.
        const int offset = ((p1 & 0x7F) << 8) | p2;
        // An offset equal to the size passes and returns no data, only 90 00.
        if (offset > content.size())
            return sw(0x6B, 0x00);
        // An Le of 0, or no Le byte, asks for up to 256 bytes; mid returns fewer near the file's
        // end.
        int wanted = command.size() > 4 ? byte(4) : 0;
        if (wanted == 0)
            wanted = 256;
        return content.mid(offset, wanted) + sw(0x90, 0x00);
    }
    if (ins == 0x88 && !m_aaKey.isEmpty()) {
        // INTERNAL AUTHENTICATE: the chip signs the terminal's challenge.
        if (!m_applicationSelected || data.isEmpty())
            return sw(0x69, 0x85);
        QString error;
        // A signing failure gives 6F 00, and the error text is dropped.
        const QByteArray answer = chipAnswer(m_aaKey, data, &error);
        return answer.isEmpty() ? sw(0x6F, 0x00) : answer + sw(0x90, 0x00);
    }
    // Any other command, including INTERNAL AUTHENTICATE on a card without aakey, ends here.
    return sw(0x6D, 0x00);
}
