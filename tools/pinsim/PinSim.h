#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

// A payment terminal that speaks the card-service protocol (4-byte big-endian
// length, UTF-8 XML in the IXRetail namespace) over TCP or over a pseudo-terminal,
// the way terminals behave at the counter: a log-in before payments, display
// texts, a question and the receipts sent to the till as device requests (on
// channel 1, a connection the terminal opens to the till, for a network terminal;
// on the line itself for a serial one) before the payment is answered, and the
// last answer repeated on request. It serves on threads of its own, so a test can
// drive a client from its main thread.
namespace pinsim {

enum class Answer {
    Approve,         // "Success" with the amount asked for (or paidAmount)
    Decline,         // "Failure", with the terminal's reason
    Garbage,         // a message that is not XML
    OverLong,        // a length of 16 MiB, followed by a little filler
    Drop,            // closes the connection (or stops answering the line); nothing charged
    Stall,           // never answers anything again; keeps the connection open
    PartialFailure,  // "PartialFailure" with an authorisation: charged, the receipt failed
    ApproveThenDrop, // charges, then hangs up before the answer; RepeatLastMessage tells it
    Truncate,        // half an answer, then hangs up; nothing charged
    Result,          // OverallResult resultName, whatever it says
};

// A device request that is not one, sent on channel 1 before the real ones.
enum class BadDeviceRequest { None, NotXml, OverLong, HalfThenHangUp };

struct Behaviour {
    Answer answer = Answer::Approve;
    QString resultName;              // Answer::Result: the OverallResult to give
    QString paidAmount;              // approve this TotalAmount text instead of the one asked for
    bool omitAmount = false;         // approve without a TotalAmount
    bool deviceRequestFirst = false; // a display text on the line itself before answering
    QString prefix;                  // write the answers' elements with this namespace prefix
    int delayMs = 0;                 // wait this long before answering

    // Log-in: payments before a Login are answered "Loggedout" (in loggedOutSpelling).
    bool requireLogin = false;
    // The first this-many payments are answered "Loggedout" and log the terminal
    // out, as a terminal that restarted; a new Login is needed.
    int loggedOutPayments = 0;
    QString loggedOutSpelling = QStringLiteral("Loggedout");
    bool dropLogin = false; // hangs up on a Login without answering

    // The first busyCount payments are answered busyResult and not executed.
    int busyCount = 0;
    QString busyResult = QStringLiteral("Busy");

    // Channel 1: before it answers a payment, the terminal connects to
    // deviceHost:devicePort (from deviceSource when set) for its display texts, a
    // confirmation when confirm is set, and after an approval the two receipts.
    // 0: no channel 1, the terminal prints itself.
    quint16 devicePort = 0;
    QString deviceHost = QStringLiteral("127.0.0.1");
    QString deviceSource;
    bool confirm = false; // asks GetConfirmation; "no" aborts the payment
    BadDeviceRequest badDeviceRequest = BadDeviceRequest::None;
    // A DeviceResponse that does not echo what the protocol requires (an Output
    // with OutResult per requested output, RequestID, WorkstationID, POPID,
    // SequenceID, the Input's value) fails the payment, as a strict terminal does.
    bool strictDeviceResponses = true;

    // RepeatLastMessage: answered with the last answer given (or kept back), or,
    // when false, as a terminal that remembers nothing.
    bool repeatLast = true;
};

inline Behaviour answering(Answer answer) {
    Behaviour behaviour;
    behaviour.answer = answer;
    return behaviour;
}

// One request as the simulator received it.
struct Payment {
    QByteArray request; // the XML
    QString kind;       // root element's local name
    QString requestType;
    QString requestId;
    QString currency;
    QString totalAmount;
    bool deviceRequestSent = false; // on the line itself
    bool deviceResponseOk = false;  // ... answered with a DeviceResponse "Success" for it
    // Channel 1: "" unused, "ok", or what went wrong ("unreachable", "no answer",
    // "bad answer: ...").
    QString deviceChannel;
    std::optional<bool> confirmed; // the cashier's answer to the question
    QString answer;                // what the simulator answered
};

class PinSim {
public:
    explicit PinSim(Behaviour behaviour = {});
    ~PinSim();
    PinSim(const PinSim &) = delete;
    PinSim &operator=(const PinSim &) = delete;

    // For the next request on.
    void setBehaviour(const Behaviour &behaviour);

    // Starts serving one transport; each throws std::runtime_error when it cannot.
    // Listens on address:port (0: any free port) and returns the port.
    quint16 listenTcp(const QString &address = QStringLiteral("127.0.0.1"), quint16 port = 0);
    // Opens a pseudo-terminal pair and returns the path of the end the program opens.
    QString openPty();

    // Called on a serving thread after each payment's answer (or drop, or stall).
    void setOnPayment(std::function<void(const Payment &, const QString &answer)> callback);

    // The payment requests (CardPayment, PaymentRefund) so far.
    QList<Payment> payments() const;
    // Every request so far, log-ins and repeat requests included.
    QList<Payment> requests() const;
    bool waitForPayments(int count, int timeoutMs) const;
    bool waitForRequests(int count, int timeoutMs) const;
    // Payments answered so far (a stalled one counts once the stall has begun).
    int handled() const;

    // Stops serving and closes every connection and the pseudo-terminal, as a
    // terminal that is switched off. Safe to call from any thread but a serving
    // one.
    void stop();

private:
    struct State;
    std::unique_ptr<State> d;
    std::thread m_thread;
};

#ifdef TOLVANE_PINSIM_PROGRAM
// The pinsim program, for tests that run the simulator as a process of its own.
inline QString programPath() {
    return QStringLiteral(TOLVANE_PINSIM_PROGRAM);
}
#endif

QString answerName(Answer answer);
bool answerFromName(const QString &name, Answer *answer);

} // namespace pinsim
