#pragma once

#include "card/Apdu.h"
#include "card/CardLink.h"
#include "card/CardReader.h"
#include "card/CardVerifier.h"
#include "core/Reporter.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

namespace tolvane {

struct CardAuthenticationOptions {
    // A card that is not proven genuine gets neither its card files nor its record
    // out ([Advanced] RejectUnverifiedCards).
    bool rejectUnverified = false;
    // The moment to verify at; none: the moment of the check.
    std::optional<QDateTime> at;
    // The challenge of active authentication; none: 8 random bytes from OpenSSL.
    std::function<QByteArray()> challenge;
};

// The folder of the roots that come with the program: csca/ beside the program
// (a build folder, Windows), or share/tolvane/csca of the installation. Empty
// when there is none.
QString shippedRootFolder();

// The roots of the folders and the revocation list of crlFile (none when empty).
// What cannot be used is told in *problems, as whole Dutch sentences.
CardTrust loadCardTrust(const QStringList &rootFolders, const QString &crlFile,
                        QStringList *problems);

// Proves every card that was read genuine, on the thread of the card read: it
// connects to the card again, reads the security object and the files it lists
// (the registration files from where the read left off, so that the bytes
// verified are the bytes of the record), asks the chip to sign a fresh challenge,
// and judges it all (judgeCard). The outcome: a genuine card gives one log line,
// a card that fails a warning box naming what failed and a log line, a card that
// cannot be verified (no security object, no trusted EU signatures, taken out too
// soon) a log line, and a box too when such cards are held back.
class CardAuthenticator : public CardCheck {
public:
    // Gives the trusted roots and lists; called once, at the first card.
    using TrustSource = std::function<CardTrust(QStringList *problems)>;

    CardAuthenticator(CardLink &link, Reporter &reporter, TrustSource trust,
                      CardAuthenticationOptions options = {});

    bool holdsOutput() const override { return m_options.rejectUnverified; }
    bool check(const CardData &cardData) override;

    // The outcome of the latest check.
    const CardVerdict &lastVerdict() const { return m_verdict; }

    // What a card gives for its verification, read over a connection of its own.
    // cardData: the card's data of the read, whose files are read on from where
    // those answers ended. *failure says why the reading broke off (empty when it
    // did not).
    CardImage readCard(const CardData &cardData, QString *failure);

private:
    // One command; throws when the card no longer answers (the platform's call
    // fails, or the answer lacks a status word).
    CardAnswer exchange(quint32 protocol, const QByteArray &command);
    void readFile(quint32 protocol, quint16 file, const QByteArray *firstAnswer, CardImage &image);
    void tell(const CardVerdict &verdict, const QString &registration);

    CardLink &m_link;
    Reporter &m_reporter;
    TrustSource m_trustSource;
    CardAuthenticationOptions m_options;
    std::optional<CardTrust> m_trust;
    CardVerdict m_verdict;
};

} // namespace tolvane
