#include "card/CardReader.h"

#include "card/RegistrationRecord.h"
#include "core/CardFiles.h"
#include "core/Error.h"
#include "core/Labels.h"
#include "core/Logging.h"

#include <QDir>
#include <QSaveFile>
#include <array>

namespace tolvane {

qint16 SC_HexToByte(const QString &text, std::span<quint8> buffer, Reporter &reporter) {
    qint16 count = 0;
    guarded(reporter, labels::ScHexToByte, [&] {
        for (qsizetype i = 0; i < text.size(); i += 2) {
            if (static_cast<size_t>(count) >= buffer.size())
                throw Error(QStringLiteral("Subscript out of range"));
            bool ok = false;
            const uint value = text.mid(i, 2).toUInt(&ok, 16);
            if (!ok)
                throw Error(QStringLiteral("Type mismatch"));
            buffer[static_cast<size_t>(count)] = static_cast<quint8>(value);
            ++count;
        }
    });
    return count;
}

QByteArray answerBytes(std::span<const quint8> buffer, qint32 length, Reporter &reporter) {
    QByteArray text;
    guarded(reporter, labels::ScByteToHex, [&] {
        const qint64 wanted = qMax<qint64>(length, 0);
        const qint64 available = qMin<qint64>(wanted, static_cast<qint64>(buffer.size()));
        text = QByteArray(reinterpret_cast<const char *>(buffer.data()), available);
        if (wanted > available)
            throw Error(QStringLiteral("Subscript out of range"));
    });
    return text;
}

void WriteTextFile(const QString &path, const QByteArray &content) {
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        throw Error(QStringLiteral("Kan %1 niet schrijven: %2")
                        .arg(QDir::toNativeSeparators(path), file.errorString()));
    file.write(content);
    file.write("\r\n", 2);
    if (file.commit())
        return;
    // Windows cannot put a new file in the place of one that another program
    // holds open (the remote-desktop client reading it). The new content was
    // written in full beside it; it is then written into that file itself.
    QFile held(path);
    if (file.error() == QFileDevice::RenameError && held.exists() &&
        held.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
        held.write(content) == content.size() && held.write("\r\n", 2) == 2 && held.flush())
        return;
    throw Error(QStringLiteral("Kan %1 niet schrijven: %2")
                    .arg(QDir::toNativeSeparators(path), file.errorString()));
}

namespace {

// One command to the card.
struct Apdu {
    const char *text;
    quint32 room; // what the card may fill, status word included
    int cardData; // -1, or which of A, B, C the answer becomes
};

const Apdu kCommands[] = {
    {"00A404000BA0000004564556522D303100", 256, -1}, // the registration application
    {"00A4020402D00100", 256, -1},
    {"00B0000000", 258, 0},
    {"00A4020402D01100", 256, -1},
    {"00B0000000", 258, 1},
    {"00A4020402D02100", 256, -1},
    {"00B0000000", 258, 2},
};

const QString kTransmitFailure =
    QStringLiteral("Fout tijdens verzenden naar kaart. Probeer de kaart opnieuw in te steken. ");
const QString kCardFailure =
    QStringLiteral("Fout in kaart. Probeer de kaart opnieuw in te steken.");

bool statusOk(quint8 sw1, quint8 sw2) {
    return sw1 == 0x90 && sw2 == 0x00;
}

} // namespace

CardReader::CardReader(CardLink &link, Reporter &reporter, SettingsSource settings,
                       QString cardFolder, RecordSender sendRecord, QLocale locale)
    : m_link(link), m_reporter(reporter), m_settings(std::move(settings)),
      m_cardFolder(std::move(cardFolder)), m_sendRecord(std::move(sendRecord)),
      m_locale(std::move(locale)) {}

QString CardReader::exchangeAll(quint32 protocol, CardData &cardData) {
    std::array<quint8, 261> command{};
    std::array<quint8, 259> response{};
    int commandNumber = 0;
    for (const Apdu &step : kCommands) {
        ++commandNumber;
        quint32 length = step.room;
        const qint16 count = SC_HexToByte(QLatin1String(step.text), std::span(command), m_reporter);
        const qint32 result = m_link.transmit(protocol, command.data(), static_cast<quint32>(count),
                                              response.data(), &length);
        if (result != 0)
            return kTransmitFailure + QString::number(commandNumber) + QLatin1Char('-') +
                   QString::number(result);
        length = qMin<quint32>(length, step.room);
        if (step.cardData >= 0)
            cardData[static_cast<size_t>(step.cardData)] =
                answerBytes(response, static_cast<qint32>(length), m_reporter);
        // The status word is the answer's last two bytes, for the application's
        // selection (15 bytes and the status word) as for every other command.
        const bool ok = length >= 2 && statusOk(response[length - 2], response[length - 1]);
        if (!ok)
            return kCardFailure;
    }
    return {};
}

bool CardReader::SC_ReadCard() {
    CardData cardData;
    for (;;) {
        quint32 protocol = 0;
        if (m_link.connectCard(&protocol) != 0)
            return false;
        qCDebug(lcCard) << "card connected, attempt" << m_link.readRetries() + 1;

        QString failure = exchangeAll(protocol, cardData);
        if (failure.isEmpty()) {
            if (m_link.disconnectCard() == 0) {
                completeRead(cardData);
                m_link.resetReadRetries();
                return true;
            }
            failure = kCardFailure;
        } else {
            // A failed attempt gives its connection back before the next one connects.
            m_link.disconnectCard();
        }
        qCDebug(lcCard).noquote() << "read attempt failed:" << failure;

        m_link.countFailedAttempt();
        if (m_link.readRetries() < kMaxAttempts)
            continue;
        m_reporter.showMessage(failure, MessageIcon::Information);
        if (!m_check || !m_check->holdsOutput())
            outputStage(cardData[0], cardData[1], cardData[2], false);
        m_link.resetReadRetries();
        return true;
    }
}

void CardReader::completeRead(const CardData &cardData) {
    if (m_check && m_check->holdsOutput()) {
        if (m_check->check(cardData))
            outputStage(cardData[0], cardData[1], cardData[2], true);
        return;
    }
    outputStage(cardData[0], cardData[1], cardData[2], true);
    if (m_check)
        m_check->check(cardData);
}

void CardReader::outputStage(const QByteArray &cardDataA, const QByteArray &cardDataB,
                             const QByteArray &cardDataC, bool cardWasRead) {
    const QByteArray *data[] = {&cardDataA, &cardDataB, &cardDataC};
    for (int i = 0; i < 3; ++i) {
        guarded(m_reporter, labels::ScReadCard, [&] {
            WriteTextFile(cardFilePath(m_cardFolder, cardFileNames().at(i)), *data[i]);
        });
    }

    Settings settings;
    if (!guarded(m_reporter, labels::ScReadCard, [&] { settings = m_settings(); }))
        return;
    if (!settings.cloudMode() || !cardWasRead)
        return;

    const QString record =
        registrationRecord(cardDataA, cardDataB, cardDataC, m_reporter, m_locale);
    guarded(m_reporter, labels::ScReadCard, [&] {
        if (m_sendRecord)
            m_sendRecord(settings, record);
    });
}

} // namespace tolvane
