#include "card/CardReader.h"

#include "card/Apdu.h"
#include "card/RegistrationCard.h"
#include "card/RegistrationRecord.h"
#include "core/CardFiles.h"
#include "core/Error.h"
#include "core/Labels.h"
#include "core/Logging.h"

#include <QDir>
#include <QSaveFile>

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

// Room for the answer to a selection: less than a read's, as the read has always
// given it (an answer that does not fit fails the attempt).
constexpr quint32 kSelectionRoom = 256;

const QString kTransmitFailure =
    QStringLiteral("Fout tijdens verzenden naar kaart. Probeer de kaart opnieuw in te steken. ");
const QString kCardFailure =
    QStringLiteral("Fout in kaart. Probeer de kaart opnieuw in te steken.");

} // namespace

CardReader::CardReader(CardLink &link, Reporter &reporter, SettingsSource settings,
                       QString cardFolder, RecordSender sendRecord, QLocale locale)
    : m_link(link), m_reporter(reporter), m_settings(std::move(settings)),
      m_cardFolder(std::move(cardFolder)), m_sendRecord(std::move(sendRecord)),
      m_locale(std::move(locale)) {}

QString CardReader::exchangeAll(quint32 protocol, CardData &cardData) {
    int commandNumber = 0;
    // One command; the failure's message, empty when the card answered 90 00. The
    // answer, status word included, goes to *answer (none: nowhere) even when it
    // is a failure's.
    auto step = [&](const QByteArray &command, quint32 room, QByteArray *answer) {
        ++commandNumber;
        const CardExchange done = exchange(m_link, protocol, command, room);
        if (done.result != 0)
            return kTransmitFailure + QString::number(commandNumber) + QLatin1Char('-') +
                   QString::number(done.result);
        if (answer)
            *answer = done.answer.bytes();
        // The status word is the answer's last two bytes, for the application's
        // selection (15 bytes and the status word) as for every other command.
        return done.answer.ok() ? QString() : kCardFailure;
    };

    QString failure =
        step(apdu::selectApplication(kRegistrationApplication), kSelectionRoom, nullptr);
    for (size_t i = 0; failure.isEmpty() && i < cardfile::kRegistrationFiles.size(); ++i) {
        failure = step(apdu::selectFile(cardfile::kRegistrationFiles[i]), kSelectionRoom, nullptr);
        if (failure.isEmpty())
            failure = step(apdu::readBinary(0, 0), kShortAnswerRoom, &cardData[i]);
    }
    return failure;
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
