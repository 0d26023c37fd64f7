#include "card/CardAuthenticator.h"

#include "card/RegistrationRecord.h"
#include "core/Labels.h"
#include "core/Logging.h"
#include "core/Windows1252.h"

#include <QCoreApplication>
#include <QDir>

#include <openssl/rand.h>

#include <array>

namespace tolvane {

namespace {

constexpr quint16 kOk = 0x9000;
constexpr quint16 kNotFound = 0x6A82;
constexpr quint16 kEndOfFile = 0x6282;
constexpr quint16 kOffsetBeyondEnd = 0x6B00;
constexpr qsizetype kBlock = 256;
// READ BINARY reaches offsets up to 7F FF.
constexpr qsizetype kMaxFile = 0x8000;
// A security object lists a handful of files; more than this is no card's.
constexpr qsizetype kMaxListedFiles = 32;
constexpr int kChallengeSize = 8;

const QByteArray kSelectApplication = QByteArray::fromHex("00A404000BA0000004564556522D303100");

// The reading broke off: the card no longer answers.
struct CardGone {
    qint32 result;
};

QByteArray fileId(quint16 file) {
    QByteArray id;
    id.append(char(file >> 8));
    id.append(char(file & 0xFF));
    return id;
}

QString statusText(quint16 status) {
    return QStringLiteral("status %1")
        .arg(QStringLiteral("%1").arg(status, 4, 16, QLatin1Char('0')).toUpper());
}

QByteArray randomChallenge() {
    QByteArray challenge(kChallengeSize, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char *>(challenge.data()), kChallengeSize) != 1)
        return {};
    return challenge;
}

// The data of a READ BINARY answer of the read (its status word removed).
QByteArray answerData(const QByteArray &answer) {
    return answer.size() >= 2 ? answer.chopped(2) : QByteArray();
}

} // namespace

struct CardAuthenticator::Answer {
    QByteArray data;
    quint16 status = 0;
};

QString shippedRootFolder() {
    const QString program = QCoreApplication::applicationDirPath();
    const QStringList candidates{program + QStringLiteral("/csca"),
                                 program + QStringLiteral("/../share/tolvane/csca"),
                                 QStringLiteral(TOLVANE_CSCA_INSTALL_DIR)};
    for (const QString &candidate : candidates) {
        if (QDir(candidate).exists())
            return QDir::cleanPath(candidate);
    }
    return {};
}

CardTrust loadCardTrust(const QStringList &rootFolders, const QString &crlFile,
                        QStringList *problems) {
    CardTrust trust;
    for (const QString &folder : rootFolders)
        trust.addRootFolder(folder, problems);
    if (trust.rootCount() == 0)
        *problems << QStringLiteral("Er zijn geen basiscertificaten om kentekencards mee te "
                                    "controleren.");
    QString problem;
    if (!crlFile.isEmpty() && !trust.addRevocationList(crlFile, &problem))
        *problems << problem;
    return trust;
}

CardAuthenticator::CardAuthenticator(CardLink &link, Reporter &reporter, TrustSource trust,
                                     CardAuthenticationOptions options)
    : m_link(link), m_reporter(reporter), m_trustSource(std::move(trust)),
      m_options(std::move(options)) {}

CardAuthenticator::Answer CardAuthenticator::exchange(quint32 protocol, const QByteArray &command) {
    std::array<quint8, 2 * kBlock + 2> response{};
    quint32 length = quint32(response.size());
    const qint32 result =
        m_link.transmit(protocol, reinterpret_cast<const quint8 *>(command.constData()),
                        quint32(command.size()), response.data(), &length);
    if (result != 0)
        throw CardGone{result};
    length = qMin<quint32>(length, quint32(response.size()));
    if (length < 2) // not even a status word: the card has gone
        throw CardGone{0};
    Answer answer;
    answer.status = quint16((response[length - 2] << 8) | response[length - 1]);
    answer.data = QByteArray(reinterpret_cast<const char *>(response.data()), length - 2);
    return answer;
}

void CardAuthenticator::readFile(quint32 protocol, quint16 file, const QByteArray *firstAnswer,
                                 CardImage &image) {
    const Answer selected =
        exchange(protocol, QByteArray::fromHex("00A4020402") + fileId(file) + QByteArray(1, '\0'));
    if (selected.status == kNotFound) {
        image.absent << file;
        return;
    }
    if (selected.status != kOk) {
        image.unreadable.insert(file, statusText(selected.status));
        return;
    }
    QByteArray content;
    if (firstAnswer) {
        content = answerData(*firstAnswer);
        if (content.size() < kBlock) {
            image.files.insert(file, content);
            return;
        }
    }
    int wanted = 0; // Le: 0 asks for 256 bytes
    for (;;) {
        const qsizetype offset = content.size();
        if (offset >= kMaxFile) {
            image.unreadable.insert(file, QStringLiteral("het is groter dan 32 KiB"));
            return;
        }
        QByteArray read = QByteArray::fromHex("00B0");
        read.append(char(offset >> 8));
        read.append(char(offset & 0xFF));
        read.append(char(wanted));
        const Answer answer = exchange(protocol, read);
        if (answer.status == kOk || answer.status == kEndOfFile) {
            content += answer.data;
            if (answer.status == kEndOfFile || answer.data.size() < (wanted ? wanted : kBlock))
                break;
        } else if ((answer.status & 0xFF00) == 0x6C00 && wanted == 0) {
            wanted = answer.status & 0xFF; // the card says how much is left
            if (wanted == 0)
                break;
            continue;
        } else if (answer.status == kOffsetBeyondEnd && offset > 0) {
            break;
        } else {
            image.unreadable.insert(file, statusText(answer.status));
            return;
        }
        if (wanted != 0)
            break;
    }
    image.files.insert(file, content);
}

CardImage CardAuthenticator::readCard(const CardData &cardData, QString *failure) {
    using namespace cardfile;
    CardImage image;
    quint32 protocol = 0;
    if (m_link.connectCard(&protocol) != 0) {
        *failure = QStringLiteral("de kaart was niet meer te bereiken");
        return image;
    }
    try {
        const Answer application = exchange(protocol, kSelectApplication);
        if (application.status != kOk) {
            *failure = QStringLiteral("de kaart gaf de registratieapplicatie niet (%1)")
                           .arg(statusText(application.status));
            m_link.disconnectCard();
            return image;
        }
        readFile(protocol, kSecurityObject, nullptr, image);
        QList<quint16> files;
        if (image.files.contains(kSecurityObject)) {
            files = securityObjectFiles(image.files.value(kSecurityObject)).mid(0, kMaxListedFiles);
            for (const quint16 file : {kRegistrationA, kRegistrationB, kRegistrationC}) {
                if (!files.contains(file))
                    files << file;
            }
        } else if (image.absent.contains(kSecurityObject)) {
            files = {kSignerA, kSignatureA, kRegistrationA, kSignerB, kSignatureB, kRegistrationB};
        }
        for (const quint16 file : files) {
            if (file == kSecurityObject)
                continue;
            const qsizetype which = file == kRegistrationA   ? 0
                                    : file == kRegistrationB ? 1
                                    : file == kRegistrationC ? 2
                                                             : -1;
            readFile(protocol, file, which >= 0 ? &cardData[size_t(which)] : nullptr, image);
        }
        if (image.files.contains(kSecurityObject) && image.files.contains(kActiveAuthentication)) {
            image.challenge = m_options.challenge ? m_options.challenge() : randomChallenge();
            if (image.challenge.size() != kChallengeSize) {
                image.answerProblem = QStringLiteral("geen uitdaging te maken");
            } else {
                const Answer answer = exchange(protocol, QByteArray::fromHex("0088000008") +
                                                             image.challenge + QByteArray(1, '\0'));
                if (answer.status == kOk)
                    image.answer = answer.data;
                else
                    image.answerProblem = statusText(answer.status);
            }
        }
    } catch (const CardGone &gone) {
        *failure = QStringLiteral("de kaart gaf geen antwoord meer");
        if (gone.result != 0)
            *failure += QStringLiteral(" (%1)").arg(gone.result);
    }
    m_link.disconnectCard();
    return image;
}

void CardAuthenticator::tell(const CardVerdict &verdict, const QString &registration) {
    const QString card = registration.isEmpty() ? QStringLiteral("kentekencard")
                                                : QStringLiteral("kentekencard ") + registration;
    const QString details = verdict.details.join(QStringLiteral("; "));
    switch (verdict.outcome) {
    case CardVerdict::Outcome::Genuine: {
        QString line = QStringLiteral("%1 echt: %2").arg(card, verdict.route);
        if (!verdict.signer.isEmpty())
            line += QStringLiteral("; ondertekend door ") + verdict.signer;
        if (!details.isEmpty())
            line += QStringLiteral("; ") + details;
        qCInfo(lcCard).noquote() << line;
        return;
    }
    case CardVerdict::Outcome::Failed: {
        QStringList faults;
        for (const CardFault fault : verdict.faults)
            faults << cardFaultText(fault);
        qCWarning(lcCard).noquote() << QStringLiteral("%1 afgekeurd: %2 (%3)")
                                           .arg(card, faults.join(QStringLiteral(", ")), details);
        QString text =
            QStringLiteral("De %1 is afgekeurd: %2.").arg(card, faults.join(QStringLiteral(", ")));
        if (holdsOutput())
            text += QStringLiteral(" De kaart is niet verwerkt.");
        m_reporter.showMessage(text, MessageIcon::Warning);
        return;
    }
    case CardVerdict::Outcome::NotVerifiable:
        qCWarning(lcCard).noquote()
            << QStringLiteral("%1 niet te controleren: %2").arg(card, details);
        if (holdsOutput())
            m_reporter.showMessage(
                QStringLiteral("De echtheid van de %1 kan niet worden gecontroleerd. De kaart is "
                               "niet verwerkt.")
                    .arg(card),
                MessageIcon::Warning);
        return;
    }
}

bool CardAuthenticator::check(const CardData &cardData) {
    bool genuine = false;
    guarded(m_reporter, labels::ScReadCard, [&] {
        if (!m_trust) {
            QStringList problems;
            m_trust = m_trustSource ? m_trustSource(&problems) : CardTrust();
            if (!problems.isEmpty())
                m_reporter.showMessage(problems.join(QLatin1Char('\n')), MessageIcon::Warning);
        }
        qCDebug(lcCard) << "verifying the card";
        QString failure;
        const CardImage image = readCard(cardData, &failure);
        if (failure.isEmpty()) {
            m_verdict = judgeCard(image, *m_trust, m_options.at);
        } else {
            m_verdict = CardVerdict();
            m_verdict.details << failure;
        }
        genuine = m_verdict.outcome == CardVerdict::Outcome::Genuine;
        qint16 start = 22;
        const QString registration =
            fromWindows1252(SC_GetTagValue(cardData[0], QStringLiteral("81"), start)).trimmed();
        tell(m_verdict, registration);
    });
    return genuine;
}

} // namespace tolvane
