#include "pin/OpiSession.h"

#include "core/Logging.h"
#include "pin/OpiResults.h"

namespace tolvane::opi {

// The answer to a request that went out but whose answer was lost, asked for again
// with RepeatLastMessage on new connections until the recovery's own limit. Throws
// the unknown outcome when the terminal does not know the request, or when it
// cannot be asked in time.
Response Session::recover(const QString &lostId, const QString &cause) {
    status(QStringLiteral("Het antwoord van de betaalautomaat is niet aangekomen; de uitkomst "
                          "wordt opgevraagd..."));
    qCWarning(lcPin).noquote() << QStringLiteral("answer lost: request %1 (%2); asking the "
                                                 "terminal for its last outcome")
                                      .arg(lostId, cause);
    // Its own limit: recovery must be possible also after the payment's time ran out.
    const QDeadlineTimer until(m_options.recoveryTimeoutMs);
    m_total = until;
    QString last = cause;
    while (!until.hasExpired()) {
        const QString requestId = newRequestId();
        const Exchanged exchanged = exchange(repeatLastMessageRequest(requestId, m_identity),
                                             requestId, within(m_options.answerTimeoutMs));
        if (const Response *response = std::get_if<Response>(&exchanged)) {
            if (response->original && response->original->requestId == lostId) {
                Response original = *response;
                original.requestType = response->original->requestType;
                original.requestId = lostId;
                original.overallResult = response->original->overallResult;
                return original;
            }
            throw unknownOutcome(
                QStringLiteral("%1; de betaalautomaat kent het verzoek niet").arg(cause));
        }
        const Lost &lost = std::get<Lost>(exchanged);
        last = lost.why;
        // The terminal may be starting again: a moment's pause before the next try.
        m_wait.until([] { return false; }, within(1000));
    }
    throw unknownOutcome(last == cause ? cause : QStringLiteral("%1; daarna: %2").arg(cause, last));
}

} // namespace tolvane::opi
