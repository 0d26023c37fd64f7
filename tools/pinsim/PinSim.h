#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

// A payment terminal that speaks the card-service exchange (4-byte big-endian
// length, UTF-8 XML in the IXRetail namespace) over TCP or over a pseudo-terminal.
// It serves on a thread of its own, so a test can drive a blocking client from
// its main thread.
namespace pinsim {

enum class Answer {
    Approve,  // OverallResult "Success" with the amount asked for (or paidAmount)
    Decline,  // OverallResult "Failure"
    Garbage,  // a message that is not XML
    OverLong, // a length of 16 MiB, followed by a little filler
    Drop,     // closes the connection (or the pseudo-terminal) without answering
    Stall,    // never answers; keeps the connection open
};

struct Behaviour {
    Answer answer = Answer::Approve;
    QString paidAmount;              // approve this TotalAmount text instead of the one asked for
    bool omitAmount = false;         // approve without a TotalAmount
    bool deviceRequestFirst = false; // ask the cashier display something before answering
    QString prefix;                  // write the answer's elements with this namespace prefix
    int delayMs = 0;                 // wait this long before answering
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
    bool deviceRequestSent = false;
    bool deviceResponseOk = false; // answered with a DeviceResponse "Success" for that request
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

    // Called on the serving thread after each answer (or drop, or stall start).
    void setOnPayment(std::function<void(const Payment &, const QString &answer)> callback);

    QList<Payment> payments() const;
    bool waitForPayments(int count, int timeoutMs) const;
    // Answers given so far (a stalled request counts once the stall has begun).
    int handled() const;

    // Stops serving and closes every connection and the pseudo-terminal, as a
    // terminal that is switched off. Safe to call from any thread but the
    // serving one.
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
