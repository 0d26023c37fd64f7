/*
 * Runs one card payment or refund with the terminal. pay checks the amount, starts the total
 * deadline m_total, opens the device channel, logs in and then sends payment requests in a loop
 * until a result decides it. A lost answer to a request that did go out is recovered with recover.
 * within caps every wait at m_total, while m_wait runs events and m_devices serves the terminal's
 * display texts, receipts and questions. pay returns the amount charged or a default Currency for
 * a declined payment, and it throws when nothing was charged for another reason or when the
 * outcome is unknown. Notices are collected without duplicates.
 */
#include "pin/OpiSession.h"

#include "core/Error.h"
#include "core/Logging.h"
#include "pin/OpiResults.h"

#include <QRandomGenerator>

namespace tolvane::opi {

Session::Session(Port &port, Identity identity, const PinDriverOptions &options,
                 const PaymentRequest &request)
    : m_port(port), m_identity(std::move(identity)), m_options(options), m_amount(request.amount),
      m_display(request.display),
      m_devices(port, m_identity, options, request.display,
                ReceiptStore(request.receiptFolder.isEmpty() ? ReceiptStore::defaultFolder()
                                                             : request.receiptFolder,
                             request.transactionId),
                m_total, [this](const QString &text) { notice(text); }),
      // The cashier answers the terminal's questions in the display's window while
      // the payment waits, so that window's input is served during the waits.
      m_wait(request.display ? EventWait::Input::Served : EventWait::Input::Held) {
    // Wakes any running wait when the device channel has served a request, so its condition is
    // checked again at once.
    m_wait.wakeOn(&m_devices, &DeviceChannel::served);
}

Session::~Session() {
    // Closes the device channel also when pay never ran or left by throwing.
    m_devices.end();
}

// Returns the earlier of the two deadlines: asking for 30 s with 10 s of the total left gives 10
// s.
QDeadlineTimer Session::within(qint64 ms) const {
    const QDeadlineTimer own(ms);
    return own < m_total ? own : m_total;
}

QString Session::newRequestId() {
    QString id;
    do {
        // A random id from 1 to 999999999, drawn again if it equals the previous one, so two
        // requests in a row never share an id.
        id = QString::number(QRandomGenerator::global()->bounded(1, 1000000000));
    } while (id == m_lastRequestId);
    m_lastRequestId = id;
    return id;
}

void Session::status(const QString &text) {
    qCDebug(lcPin).noquote() << "payment:" << text;
    if (m_display)
        m_display->showText(CashierDisplay::Screen::Cashier, {text});
}

void Session::notice(const QString &text) {
    qCDebug(lcPin).noquote() << "payment notice:" << text;
    if (!m_notices.contains(text))
        m_notices << text;
}

Currency Session::pay() {
    const Currency amount = m_amount;
    // An invalid amount throws here, before a connection is made or the total timer starts.
    checkPaymentAmount(amount);
    m_total = QDeadlineTimer(m_options.totalTimeoutMs);
    const bool refund = amount.units() < 0;
    const QString what = refund ? QStringLiteral("terugbetaling") : QStringLiteral("betaling");

    // The display texts and receipts of the log-in and the payment come on
    // channel 1, so it is open before the first request goes out.
    m_devices.open();
    // The destructor ends the device channel on every way out of pay, whether a return or a throw.
    struct Ending {
        DeviceChannel &devices;
        ~Ending() { devices.end(); }
    } ending{m_devices};

    status(QStringLiteral("Verbinden met de betaalautomaat..."));
    login();

    bool loggedInAgain = false;
    int busyAttempts = 0;
    for (;;) {
        const QString requestId = newRequestId();
        status(QStringLiteral("De %1 van %2 loopt; volg de aanwijzingen op de betaalautomaat.")
                   .arg(what, euros(amount)));
        Exchanged exchanged = exchange(paymentRequest(amount, requestId, m_identity), requestId,
                                       within(m_options.paymentTimeoutMs));
        bool recovered = false;
        Response response;
        if (const Lost *lost = std::get_if<Lost>(&exchanged)) {
            // If the request never went out, nothing can have been charged. Once it was sent, the
            // outcome must be asked for with recover.
            if (!lost->sent)
                throw Error(QStringLiteral("%1; er is niets afgerekend").arg(lost->why));
            response = recover(requestId, lost->why);
            recovered = true;
        } else {
            response = std::get<Response>(exchanged);
        }
        const QString &result = response.overallResult;
        qCDebug(lcPin).noquote() << "payment: request" << requestId << "answered" << result;

        // Counts as paid: Success, or PartialFailure with an authorisation.
        if (isResult(result, QLatin1String("Success")) ||
            (isResult(result, QLatin1String("PartialFailure")) && response.authorised)) {
            // Without a TotalAmount the requested magnitude is used, and a refund is made negative
            // again below. A refund of -5.00 gives 5.00 here and then -5.00, and the same holds
            // for a terminal TotalAmount of "5.00".
            Currency charged = refund ? Currency::fromUnits(-amount.units()) : amount;
            if (response.totalAmount) {
                try {
                    charged = parseAmount(*response.totalAmount);
                } catch (const Error &error) {
                    // The terminal reported success but with an unreadable amount, so the amount
                    // charged is unknown.
                    throw unknownOutcome(error.description());
                }
            }
            if (refund && charged.units() > 0)
                charged = Currency::fromUnits(-charged.units());
            if (isResult(result, QLatin1String("PartialFailure")))
                notice(QStringLiteral("De %1 is gelukt, maar %2; controleer de bon")
                           .arg(what, withReason(QStringLiteral("de betaalautomaat meldt dat er "
                                                                "iets anders misging"),
                                                 response.reason)));
            return charged;
        }
        // A PartialFailure without an authorisation, or a TimedOut, may or may not have charged
        // the card.
        if (isResult(result, QLatin1String("PartialFailure")) ||
            isResult(result, QLatin1String("TimedOut")))
            throw unknownOutcome(withReason(
                resultText(result) +
                    (response.authorised ? QString() : QStringLiteral(", zonder autorisatie")),
                response.reason));
        // A single new log-in, then a fresh payment request. A recovered answer belongs to a
        // request already made, so it is not retried.
        if (!recovered && isResult(result, QLatin1String("Loggedout")) && !loggedInAgain) {
            loggedInAgain = true;
            status(QStringLiteral("De betaalautomaat is afgemeld; opnieuw aanmelden..."));
            login();
            continue;
        }
        // Retried at most busyAttempts times. The seconds shown are rounded up: a busyWaitMs of
        // 2500 shows 3.
        if (!recovered &&
            (isResult(result, QLatin1String("Busy")) ||
             isResult(result, QLatin1String("DeviceUnavailable"))) &&
            busyAttempts < m_options.busyAttempts) {
            ++busyAttempts;
            status(QStringLiteral("%1; nieuwe poging over %2 seconden...")
                       .arg(capitalized(resultText(result)))
                       .arg((m_options.busyWaitMs + 999) / 1000));
            const QDeadlineTimer pause = within(m_options.busyWaitMs);
            // The condition is never true, so this waits out the pause, cut short by the total
            // deadline, while events and device requests go on.
            m_wait.until([] { return false; }, pause);
            if (m_total.hasExpired())
                throw Error(QStringLiteral("%1 en de tijd voor de %2 is om; er is niets "
                                           "afgerekend")
                                .arg(resultText(result), what));
            continue;
        }
        // Every other result is a decline. It is recorded as a notice, and pay returns a default
        // Currency.
        notice(QStringLiteral("De %1 is niet gelukt: %2. Er is niets afgerekend")
                   .arg(what, withReason(resultText(result), response.reason)));
        return Currency();
    }
}

// Uses the answer timeout within the total deadline. It throws only when no answer came, and a
// result other than Success is only logged.
void Session::login() {
    const QString requestId = newRequestId();
    const Exchanged exchanged =
        exchange(loginRequest(requestId, m_identity), requestId, within(m_options.answerTimeoutMs));
    if (const Lost *lost = std::get_if<Lost>(&exchanged))
        throw Error(QStringLiteral("Aanmelden bij de betaalautomaat is mislukt: %1; er is niets "
                                   "afgerekend")
                        .arg(lost->why));
    const Response &response = std::get<Response>(exchanged);
    // A terminal that needs no log-in may say so; the payment's own answer counts.
    if (!isResult(response.overallResult, QLatin1String("Success")))
        qCWarning(lcPin).noquote() << QStringLiteral("login: the terminal answered '%1'; "
                                                     "trying the payment all the same")
                                          .arg(response.overallResult.left(40));
}

} // namespace tolvane::opi
