/*
 * Proves a registration card genuine by reading it a second time over a connection of its own.
 * check() builds the trust once, then readCard() connects, selects the registration application,
 * reads the security object and the files it lists, has the chip sign a challenge and disconnects.
 * judgeCard turns the CardImage into a verdict, and tell() logs it and, where needed, shows a
 * message. exchange() throws CardGone to break off the read from any depth; readCard() catches it
 * and reports why. readFile() continues the card-data files from the first answers of the earlier
 * read, so the bytes verified are the bytes of the record.
 */
#include "card/CardAuthenticator.h"

#include "card/Apdu.h"
#include "card/RegistrationCard.h"
#include "card/RegistrationRecord.h"
#include "core/Labels.h"
#include "core/Logging.h"

#include <QCoreApplication>
#include <QDir>

#include <openssl/rand.h>

#include <algorithm>

namespace tolvane {

namespace {

// Room for an answer of two blocks and the status word: the chip's answer to a
// challenge when its key is larger than a block.
constexpr quint32 kAnswerRoom = 2 * quint32(kReadBlock) + 2;
// A security object lists a handful of files; more than this is no card's.
constexpr qsizetype kMaxListedFiles = 32;
// readCard sends no INTERNAL AUTHENTICATE unless the challenge has exactly this size.
constexpr int kChallengeSize = 8;

// The reading broke off: the card no longer answers.
struct CardGone {
    // The platform's result; 0 when the call worked but the answer lacked a status word.
    qint32 result;
};

QByteArray randomChallenge() {
    QByteArray challenge(kChallengeSize, '\0');
    // When RAND_bytes fails, the result is empty, which readCard reports as no challenge to make.
    if (RAND_bytes(reinterpret_cast<unsigned char *>(challenge.data()), kChallengeSize) != 1)
        return {};
    return challenge;
}

// Which of card data A, B and C is the file's; -1 when none is.
qsizetype cardDataIndex(quint16 file) {
    // A file's position in kRegistrationFiles selects its cardData entry: the second listed file
    // maps to cardData[1].
    const auto &files = cardfile::kRegistrationFiles;
    const auto found = std::find(files.begin(), files.end(), file);
    return found == files.end() ? -1 : found - files.begin();
}

} // namespace

QString shippedRootFolder() {
    const QString program = QCoreApplication::applicationDirPath();
    // The candidates are tried in order, so a csca folder beside the program takes precedence over
    // the installed one.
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
    // Having no roots is reported once for all the folders; the empty trust is still returned.
    if (trust.rootCount() == 0)
        *problems << QStringLiteral("Er zijn geen basiscertificaten om kentekencards mee te "
                                    "controleren.");
    QString problem;
    // An empty crlFile means no revocation list, and no problem is reported.
    if (!crlFile.isEmpty() && !trust.addRevocationList(crlFile, &problem))
        *problems << problem;
    return trust;
}

CardAuthenticator::CardAuthenticator(CardLink &link, Reporter &reporter, TrustSource trust,
                                     CardAuthenticationOptions options)
    : m_link(link), m_reporter(reporter), m_trustSource(std::move(trust)),
      m_options(std::move(options)) {}

CardAnswer CardAuthenticator::exchange(quint32 protocol, const QByteArray &command) {
    // kAnswerRoom leaves space for an authentication answer longer than one block.
    const CardExchange done = tolvane::exchange(m_link, protocol, command, kAnswerRoom);
    if (done.result != 0)
        throw CardGone{done.result};
    // Fewer than two bytes arrived.
    if (!done.answer.hasStatusWord) // not even a status word: the card has gone
        throw CardGone{0};
    return done.answer;
}

void CardAuthenticator::readFile(quint32 protocol, quint16 file, const QByteArray *firstAnswer,
                                 CardImage &image) {
    const CardAnswer selected = exchange(protocol, apdu::selectFile(file));
    // A missing file is recorded as absent, apart from files that exist but could not be read.
    if (selected.sw == sw::kNotFound) {
        image.absent << file;
        return;
    }
    if (!selected.ok()) {
        image.unreadable.insert(file, statusText(selected.sw));
        return;
    }
    QByteArray content;
    // For card-data files the earlier read already sent READ BINARY from offset 0; its answer is
    // used, not read again.
    if (firstAnswer) {
        // The read's answer to its READ BINARY from offset 0, status word removed.
        const CardAnswer first = parseAnswer(*firstAnswer);
        content = first.hasStatusWord ? first.data : QByteArray();
        // A first answer shorter than a block means the file ended there: 200 bytes is the whole
        // file. An answer without a status word gives empty content and stops here too.
        if (content.size() < kReadBlock) {
            image.files.insert(file, content);
            return;
        }
    }
    quint8 wanted = 0; // Le: 0 asks for a whole block
    for (;;) {
        const qsizetype offset = content.size();
        // READ BINARY cannot address offsets of kMaxFile and above.
        if (offset >= kMaxFile) {
            image.unreadable.insert(file, QStringLiteral("het is groter dan 32 KiB"));
            return;
        }
        const CardAnswer answer = exchange(protocol, apdu::readBinary(quint16(offset), wanted));
        if (answer.ok() || answer.sw == sw::kEndOfFile) {
            content += answer.data;
            // End of file, or fewer bytes than asked for, ends the file: 100 bytes when a block of
            // 256 was asked for.
            if (answer.sw == sw::kEndOfFile || answer.data.size() < (wanted ? wanted : kReadBlock))
                break;
        } else if (answer.correctLength() && wanted == 0) {
            // Only once, after a block request: for 6C 40, the same offset is asked again with Le
            // 0x40. For 6C 00, reading ends.
            wanted = *answer.correctLength(); // the card says how much is left
            if (wanted == 0)
                break;
            continue;
        } else if (answer.sw == sw::kOffsetBeyondEnd && offset > 0) {
            // Past the end after some bytes: the file ended exactly on a block boundary. At offset
            // 0 this status counts as a failure.
            break;
        } else {
            image.unreadable.insert(file, statusText(answer.sw));
            return;
        }
        // The bytes asked for with a corrected Le were all that was left, so reading stops.
        if (wanted != 0)
            break;
    }
    image.files.insert(file, content);
}

CardImage CardAuthenticator::readCard(const CardData &cardData, QString *failure) {
    using namespace cardfile;
    CardImage image;
    quint32 protocol = 0;
    // Nothing has been read yet, so the image returned is empty.
    if (m_link.connectCard(&protocol) != 0) {
        *failure = QStringLiteral("de kaart was niet meer te bereiken");
        return image;
    }
    try {
        const CardAnswer application =
            exchange(protocol, apdu::selectApplication(kRegistrationApplication));
        if (!application.ok()) {
            *failure = QStringLiteral("de kaart gaf de registratieapplicatie niet (%1)")
                           .arg(statusText(application.sw));
            m_link.disconnectCard();
            return image;
        }
        // The security object is read first, because its list decides which files follow.
        readFile(protocol, kSecurityObject, nullptr, image);
        QList<quint16> files;
        if (image.files.contains(kSecurityObject)) {
            // Files beyond 32 are dropped, then every registration file not listed is added, so
            // the record's files are always read.
            files = securityObjectFiles(image.files.value(kSecurityObject)).mid(0, kMaxListedFiles);
            for (const quint16 file : kRegistrationFiles) {
                if (!files.contains(file))
                    files << file;
            }
        } else if (image.absent.contains(kSecurityObject)) {
            // Without a security object, a fixed list of files is read, so the verdict can still
            // name them.
            files = {kSignerA, kSignatureA, kRegistrationA, kSignerB, kSignatureB, kRegistrationB};
        }
        for (const quint16 file : files) {
            if (file == kSecurityObject)
                continue;
            const qsizetype which = cardDataIndex(file);
            // Only card-data files get a first answer from the read.
            readFile(protocol, file, which >= 0 ? &cardData[size_t(which)] : nullptr, image);
        }
        // The chip is challenged only when both the security object and the active-authentication
        // file were read.
        if (image.files.contains(kSecurityObject) && image.files.contains(kActiveAuthentication)) {
            image.challenge = m_options.challenge ? m_options.challenge() : randomChallenge();
            if (image.challenge.size() != kChallengeSize) {
                image.answerProblem = QStringLiteral("geen uitdaging te maken");
            } else {
                const CardAnswer answer =
                    exchange(protocol, apdu::internalAuthenticate(image.challenge));
                if (answer.ok())
                    image.answer = answer.data;
                else
                    image.answerProblem = statusText(answer.sw);
            }
        }
    } catch (const CardGone &gone) {
        *failure = QStringLiteral("de kaart gaf geen antwoord meer");
        // A result of 0 means the answer lacked a status word, and no number is added.
        if (gone.result != 0)
            *failure += QStringLiteral(" (%1)").arg(gone.result);
    }
    // Reached after normal reading and after CardGone alike, so the connection is always closed.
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
        // When unverified cards are held back, the message adds that the card was not processed.
        if (holdsOutput())
            text += QStringLiteral(" De kaart is niet verwerkt.");
        m_reporter.showMessage(text, MessageIcon::Warning);
        return;
    }
    case CardVerdict::Outcome::NotVerifiable:
        qCWarning(lcCard).noquote()
            << QStringLiteral("%1 niet te controleren: %2").arg(card, details);
        // A card that cannot be verified gets a message box only when such cards are held back.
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
        // Trust is loaded at the first check only; its problems are shown once, and later checks
        // reuse m_trust.
        if (!m_trust) {
            QStringList problems;
            // Without a trust source the card is judged against an empty CardTrust.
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
            // When reading broke off, the verdict is a default one carrying the failure as its
            // only detail.
            m_verdict = CardVerdict();
            m_verdict.details << failure;
        }
        genuine = m_verdict.outcome == CardVerdict::Outcome::Genuine;
        // The registration number for the messages comes from the first card-data entry, with
        // whitespace trimmed.
        const QString registration = registrationNumber(cardData[0]).trimmed();
        tell(m_verdict, registration);
    });
    return genuine;
}

} // namespace tolvane
