#include "pin/OpiSession.h"

#include "core/Error.h"
#include "core/Logging.h"
#include "pin/KeepAlive.h"

#include <QRandomGenerator>
#include <QTcpSocket>

namespace tolvane::opi {

namespace {

// At most this many connections of the terminal on channel 1 at once.
constexpr int kMaxDeviceConnections = 8;

void keepAlive(QTcpSocket &socket, const PinDriverOptions &options) {
    enableKeepAlive(socket, KeepAliveTimes{options.keepAliveIdleS, options.keepAliveIntervalS,
                                           options.keepAliveCount});
}

QString connectFailure(const QTcpSocket &socket, int timeoutMs) {
    switch (socket.error()) {
    case QAbstractSocket::ConnectionRefusedError:
        return QStringLiteral("de verbinding werd geweigerd");
    case QAbstractSocket::HostNotFoundError:
        return QStringLiteral("het adres is onbekend");
    case QAbstractSocket::NetworkError:
        return QStringLiteral("het netwerk is niet bereikbaar");
    case QAbstractSocket::UnknownSocketError:
    case QAbstractSocket::SocketTimeoutError:
        return QStringLiteral("er kwam geen verbinding binnen %1 seconden")
            .arg(QString::number(timeoutMs / 1000.0, 'g', 3)
                     .replace(QLatin1Char('.'), QLatin1Char(',')));
    default:
        return QStringLiteral("netwerkfout %1").arg(static_cast<int>(socket.error()));
    }
}

QString euros(Currency amount) {
    const qint64 units = amount.units() < 0 ? -amount.units() : amount.units();
    return QStringLiteral("€ ") +
           Currency::fromUnits(units).toPlainText2().replace(QLatin1Char('.'), QLatin1Char(','));
}

// What a result means, in words for the cashier.
QString resultText(const QString &result) {
    static const QList<std::pair<QLatin1String, QString>> texts{
        {QLatin1String("Failure"), QStringLiteral("geweigerd of mislukt aan de betaalautomaat")},
        {QLatin1String("Aborted"), QStringLiteral("afgebroken aan de betaalautomaat")},
        {QLatin1String("Busy"), QStringLiteral("de betaalautomaat is bezet")},
        {QLatin1String("DeviceUnavailable"),
         QStringLiteral("de betaalautomaat is niet beschikbaar")},
        {QLatin1String("Loggedout"), QStringLiteral("de betaalautomaat is afgemeld")},
        {QLatin1String("TimedOut"),
         QStringLiteral("de betaalautomaat kreeg geen antwoord op tijd")},
        {QLatin1String("PartialFailure"),
         QStringLiteral("de betaalautomaat meldt dat een deel van de betaling mislukte")},
        {QLatin1String("UnknownCard"), QStringLiteral("de kaart is onbekend")},
        {QLatin1String("NotSupported"),
         QStringLiteral("de betaalautomaat ondersteunt deze betaling niet")},
        {QLatin1String("CommunicationError"),
         QStringLiteral("de betaalautomaat kan de bank niet bereiken")},
        {QLatin1String("PrintLastTicket"),
         QStringLiteral("de betaalautomaat wil eerst de vorige bon afdrukken")},
    };
    if (result.isEmpty())
        return QStringLiteral("de betaalautomaat gaf geen uitkomst");
    for (const auto &[name, text] : texts)
        if (isResult(result, name))
            return text;
    for (const char *name :
         {"FormatError", "ParsingError", "ValidationError", "MissingMandatoryData"})
        if (isResult(result, QLatin1String(name)))
            return QStringLiteral("de betaalautomaat nam het verzoek niet aan (%1)").arg(result);
    return QStringLiteral("de betaalautomaat gaf de onbekende uitkomst '%1'").arg(result.left(40));
}

QString capitalized(QString text) {
    if (!text.isEmpty())
        text[0] = text[0].toUpper();
    return text;
}

QString withReason(const QString &text, const QString &reason) {
    return reason.isEmpty() ? text
                            : text + QStringLiteral(" (de betaalautomaat meldt: %1)").arg(reason);
}

Error unknownOutcome(const QString &cause) {
    return Error(QStringLiteral("De uitkomst van de betaling is onbekend: %1. Controleer op de "
                                "betaalautomaat of de betaling gelukt is; de dienst krijgt -1 "
                                "(niets betaald)")
                     .arg(cause));
}

bool isDisplay(const QString &target) {
    return target == QLatin1String("CashierDisplay") || target == QLatin1String("CustomerDisplay");
}

bool isPrinter(const QString &target) {
    return target == QLatin1String("Printer") || target == QLatin1String("PrinterReceipt") ||
           target == QLatin1String("JournalPrinter") || target == QLatin1String("E-Journal");
}

QString overallOf(const QStringList &results) {
    if (results.isEmpty() || results.count(QStringLiteral("Success")) == results.size())
        return QStringLiteral("Success");
    if (results.count(QStringLiteral("DeviceUnavailable")) == results.size())
        return QStringLiteral("DeviceUnavailable");
    if (!results.contains(QStringLiteral("Success")))
        return QStringLiteral("Failure");
    return QStringLiteral("PartialFailure");
}

} // namespace

// ---- TcpPort ----

TcpPort::TcpPort(QString server, quint16 port, quint16 devicePort, const PinDriverOptions &options)
    : m_server(std::move(server)), m_port(port), m_devicePort(devicePort), m_options(options) {
    connect(&m_devices, &QTcpServer::newConnection, this, &TcpPort::acceptDevices);
}

QString TcpPort::where() const {
    return QStringLiteral("de betaalautomaat op %1:%2").arg(m_server).arg(m_port);
}

std::unique_ptr<FramedLink> TcpPort::open(Waiter &waiter, QDeadlineTimer deadline) {
    auto socket = std::make_unique<QTcpSocket>();
    QObject::connect(socket.get(), &QAbstractSocket::stateChanged, socket.get(),
                     [&waiter] { waiter.wake(); });
    socket->connectToHost(m_server, m_port);
    waiter.until(
        [&] {
            return socket->state() == QAbstractSocket::ConnectedState ||
                   socket->state() == QAbstractSocket::UnconnectedState;
        },
        deadline);
    socket->disconnect(socket.get());
    if (socket->state() != QAbstractSocket::ConnectedState) {
        const QString why = connectFailure(*socket, m_options.connectTimeoutMs);
        socket->abort();
        throw Error(QStringLiteral("%1 is niet bereikbaar: %2").arg(where(), why));
    }
    keepAlive(*socket, m_options);
    m_terminal = socket->peerAddress();
    return std::make_unique<FramedLink>(std::move(socket), where(), kMaxMessageSize);
}

void TcpPort::openDeviceChannel(std::function<void(std::unique_ptr<FramedLink>)> accepted) {
    m_accepted = std::move(accepted);
    if (m_devices.listen(QHostAddress::Any, m_devicePort))
        return;
    const QString why =
        m_devices.serverError() == QAbstractSocket::AddressInUseError
            ? QStringLiteral("de poort is al in gebruik (loopt er nog een betaling?)")
        : m_devices.serverError() == QAbstractSocket::SocketAccessError
            ? QStringLiteral("geen toegang tot de poort")
            : QStringLiteral("netwerkfout %1").arg(int(m_devices.serverError()));
    throw Error(QStringLiteral("De poort %1 voor de berichten van de betaalautomaat kan niet "
                               "worden geopend: %2")
                    .arg(m_devicePort)
                    .arg(why));
}

void TcpPort::closeDeviceChannel() {
    m_devices.close();
    m_accepted = {};
}

void TcpPort::acceptDevices() {
    while (QTcpSocket *socket = m_devices.nextPendingConnection()) {
        std::unique_ptr<QTcpSocket> owned(socket);
        owned->setParent(nullptr);
        const QHostAddress peer = owned->peerAddress();
        // Only the terminal may show texts to the cashier and hand over receipts.
        if (m_terminal.isNull() || !peer.isEqual(m_terminal, QHostAddress::TolerantConversion) ||
            !m_accepted) {
            qCWarning(lcPin).noquote()
                << QStringLiteral("verbinding van %1 op de poort %2 geweigerd: alleen %3 mag "
                                  "daar berichten sturen")
                       .arg(peer.toString())
                       .arg(m_devicePort)
                       .arg(m_terminal.isNull() ? QStringLiteral("de betaalautomaat")
                                                : m_terminal.toString());
            owned->abort();
            continue;
        }
        m_accepted(std::make_unique<FramedLink>(
            std::move(owned), QStringLiteral("de betaalautomaat (poort %1)").arg(m_devicePort),
            kMaxMessageSize));
    }
}

// ---- SerialPort ----

QString SerialPort::where() const {
    return QStringLiteral("de betaalautomaat op %1").arg(m_device);
}

std::unique_ptr<FramedLink> SerialPort::open(Waiter &waiter, QDeadlineTimer deadline) {
    Q_UNUSED(waiter);
    Q_UNUSED(deadline);
    auto line = std::make_unique<SerialDevice>(m_device);
    line->openLine();
    return std::make_unique<FramedLink>(std::move(line), where(), kMaxMessageSize);
}

// ---- Session ----

Session::Session(Port &port, Identity identity, const PinDriverOptions &options,
                 const PaymentContext &context)
    : m_port(port), m_identity(std::move(identity)), m_options(options), m_context(context),
      m_receipts(context.receiptFolder.isEmpty() ? ReceiptStore::defaultFolder()
                                                 : context.receiptFolder,
                 context.transactionId) {}

Session::~Session() {
    endDevices();
}

QDeadlineTimer Session::within(qint64 ms) const {
    const QDeadlineTimer own(ms);
    return own < m_total ? own : m_total;
}

QString Session::newRequestId() {
    QString id;
    do {
        id = QString::number(QRandomGenerator::global()->bounded(1, 1000000000));
    } while (id == m_lastRequestId);
    m_lastRequestId = id;
    return id;
}

void Session::status(const QString &text) {
    qCDebug(lcPin).noquote() << "payment:" << text;
    if (m_context.display)
        m_context.display->showText(CashierDisplay::Screen::Cashier, {text});
}

void Session::notice(const QString &text) {
    qCDebug(lcPin).noquote() << "payment notice:" << text;
    if (!m_notices.contains(text))
        m_notices << text;
}

Currency Session::pay(Currency amount) {
    checkPaymentAmount(amount);
    m_total = QDeadlineTimer(m_options.totalTimeoutMs);
    const bool refund = amount.units() < 0;
    const QString what = refund ? QStringLiteral("terugbetaling") : QStringLiteral("betaling");

    // The display texts and receipts of the log-in and the payment come on
    // channel 1, so it is open before the first request goes out.
    m_port.openDeviceChannel(
        [this](std::unique_ptr<FramedLink> link) { acceptDevice(std::move(link)); });
    struct Ending {
        Session &session;
        ~Ending() { session.endDevices(); }
    } ending{*this};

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
            if (!lost->sent)
                throw Error(QStringLiteral("%1; er is niets afgerekend").arg(lost->why));
            response = recover(requestId, lost->why);
            recovered = true;
        } else {
            response = std::get<Response>(exchanged);
        }
        const QString &result = response.overallResult;
        qCDebug(lcPin).noquote() << "payment: request" << requestId << "answered" << result;

        if (isResult(result, QLatin1String("Success")) ||
            (isResult(result, QLatin1String("PartialFailure")) && response.authorised)) {
            Currency charged = refund ? Currency::fromUnits(-amount.units()) : amount;
            if (response.totalAmount) {
                try {
                    charged = parseAmount(*response.totalAmount);
                } catch (const Error &error) {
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
        if (isResult(result, QLatin1String("PartialFailure")) ||
            isResult(result, QLatin1String("TimedOut")))
            throw unknownOutcome(withReason(
                resultText(result) +
                    (response.authorised ? QString() : QStringLiteral(", zonder autorisatie")),
                response.reason));
        if (!recovered && isResult(result, QLatin1String("Loggedout")) && !loggedInAgain) {
            loggedInAgain = true;
            status(QStringLiteral("De betaalautomaat is afgemeld; opnieuw aanmelden..."));
            login();
            continue;
        }
        if (!recovered &&
            (isResult(result, QLatin1String("Busy")) ||
             isResult(result, QLatin1String("DeviceUnavailable"))) &&
            busyAttempts < m_options.busyAttempts) {
            ++busyAttempts;
            status(QStringLiteral("%1; nieuwe poging over %2 seconden...")
                       .arg(capitalized(resultText(result)))
                       .arg((m_options.busyWaitMs + 999) / 1000));
            const QDeadlineTimer pause = within(m_options.busyWaitMs);
            m_waiter.until([] { return false; }, pause);
            if (m_total.hasExpired())
                throw Error(QStringLiteral("%1 en de tijd voor de %2 is om; er is niets "
                                           "afgerekend")
                                .arg(resultText(result), what));
            continue;
        }
        notice(QStringLiteral("De %1 is niet gelukt: %2. Er is niets afgerekend")
                   .arg(what, withReason(resultText(result), response.reason)));
        return Currency();
    }
}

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
        qCWarning(lcPin).noquote() << QStringLiteral("aanmelden: de betaalautomaat antwoordde "
                                                     "'%1'; de betaling wordt toch geprobeerd")
                                          .arg(response.overallResult.left(40));
}

Session::Exchanged Session::exchange(const QByteArray &request, const QString &requestId,
                                     QDeadlineTimer answerBy) {
    std::unique_ptr<FramedLink> link;
    try {
        link = m_port.open(m_waiter, within(m_options.connectTimeoutMs));
    } catch (const Error &error) {
        return Lost{false, error.description()};
    }
    connect(link.get(), &FramedLink::activity, this, [this] { m_waiter.wake(); });
    link->send(request);

    std::optional<Response> answer;
    QString problem;
    const auto read = [&] {
        while (!answer && problem.isEmpty()) {
            const std::optional<QByteArray> xml = link->take();
            if (!xml)
                break;
            Message message;
            try {
                message = parse(*xml);
            } catch (const Error &error) {
                problem = error.description();
                break;
            }
            if (message.kind == QLatin1String("DeviceRequest")) {
                serveDevice(*link, *xml);
            } else if (message.kind != QLatin1String("CardServiceResponse") &&
                       message.kind != QLatin1String("ServiceResponse")) {
                problem = QStringLiteral("%1 stuurde een onverwacht %2-bericht")
                              .arg(link->where(), message.kind.left(40));
            } else if (!message.response.requestId.isEmpty() &&
                       message.response.requestId != requestId) {
                problem = QStringLiteral("%1 antwoordde op verzoek %2 in plaats van %3")
                              .arg(link->where(), message.response.requestId.left(40), requestId);
            } else {
                answer = message.response;
            }
        }
        return answer || !problem.isEmpty() || link->isBroken();
    };

    // Handing over the request must not take longer than connecting may.
    const QDeadlineTimer handOver = within(m_options.connectTimeoutMs);
    m_waiter.until([&] { return read() || link->allSent(); }, handOver);
    if (!answer && problem.isEmpty() && !link->isBroken() && !link->allSent()) {
        const bool sent = link->anySent();
        link->close();
        return Lost{sent, QStringLiteral("%1 neemt het verzoek niet aan").arg(link->where())};
    }
    if (!m_waiter.until(read, answerBy)) {
        link->close();
        return Lost{true, QStringLiteral("%1 antwoordde niet op tijd").arg(link->where())};
    }
    link->close();
    if (answer)
        return *answer;
    return Lost{true, problem.isEmpty() ? link->failure() : problem};
}

Response Session::recover(const QString &lostId, const QString &cause) {
    status(QStringLiteral("Het antwoord van de betaalautomaat is niet aangekomen; de uitkomst "
                          "wordt opgevraagd..."));
    qCWarning(lcPin).noquote() << QStringLiteral("antwoord op verzoek %1 verloren (%2); de "
                                                 "laatste uitkomst wordt opgevraagd")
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
        m_waiter.until([] { return false; }, within(1000));
    }
    throw unknownOutcome(last == cause ? cause : QStringLiteral("%1; daarna: %2").arg(cause, last));
}

// ---- device requests ----

void Session::acceptDevice(std::unique_ptr<FramedLink> link) {
    m_devices.removeIf([](const QPointer<FramedLink> &device) { return device.isNull(); });
    if (m_ended || m_devices.size() >= kMaxDeviceConnections) {
        link->close();
        return;
    }
    FramedLink *device = link.release();
    device->setParent(this);
    device->setPartialLimit(m_options.deviceTimeoutMs);
    connect(device, &FramedLink::activity, this, &Session::serveDevices);
    m_devices << device;
    serveDevices();
}

void Session::serveDevices() {
    for (const QPointer<FramedLink> &device : std::as_const(m_devices)) {
        if (!device)
            continue;
        while (std::optional<QByteArray> xml = device->take())
            serveDevice(*device, *xml);
        if (device->isBroken() && device->brokeOnGarbage())
            refuseDeviceRequest(device->failure());
        if (device->isBroken()) {
            device->close();
            device->deleteLater();
        }
    }
    m_waiter.wake();
}

void Session::serveDevice(FramedLink &link, const QByteArray &xml) {
    Message message;
    QString bad;
    try {
        message = parse(xml);
        if (message.kind != QLatin1String("DeviceRequest"))
            bad = QStringLiteral("een %1-bericht").arg(message.kind.left(40));
    } catch (const Error &error) {
        bad = error.description();
    }
    if (!bad.isEmpty()) {
        refuseDeviceRequest(bad);
        link.close();
        return;
    }
    const DeviceRequest &request = message.device;
    qCDebug(lcPin).noquote() << "device request" << request.requestType << request.requestId
                             << "with" << request.outputs.size() << "outputs"
                             << (request.input ? "and an input" : "");
    QList<OutputResult> outputs;
    QStringList prompt;
    for (const DeviceOutput &out : request.outputs) {
        outputs << OutputResult{out.target, output(out)};
        if (isDisplay(out.target))
            prompt << out.lines;
    }
    const QPointer<FramedLink> where(&link);
    if (!request.input) {
        answerDevice(where, request, outputs, std::nullopt);
        return;
    }
    const DeviceInput &input = *request.input;
    if (!isResult(input.command, QLatin1String("GetConfirmation")) || !m_context.display) {
        answerDevice(where, request, outputs,
                     InputResult{input.target, QStringLiteral("DeviceUnavailable"), std::nullopt});
        return;
    }
    // The terminal waits for the cashier; everything else goes on meanwhile.
    qint64 limit = m_options.confirmTimeoutMs;
    if (input.timeoutS > 0)
        limit = std::min<qint64>(limit, qint64(input.timeoutS) * 1000);
    limit = std::max<qint64>(0, std::min(limit, m_total.remainingTime()));
    if (prompt.isEmpty())
        prompt << QStringLiteral("De betaalautomaat vraagt om een bevestiging.");
    const QPointer<Session> self(this);
    m_context.display->askYesNo(
        prompt, static_cast<int>(limit),
        [self, where, request, outputs, target = input.target](std::optional<bool> yes) {
            if (!self)
                return;
            qCDebug(lcPin).noquote()
                << "confirmation:" << (yes ? (*yes ? "yes" : "no") : "no answer");
            self->answerDevice(
                where, request, outputs,
                InputResult{target, yes ? QStringLiteral("Success") : QStringLiteral("Failure"),
                            yes});
        });
}

// Nothing in it can be answered: its connection goes, the payment goes on, and the
// cashier hears of it (once) after the payment.
void Session::refuseDeviceRequest(const QString &why) {
    qCWarning(lcPin).noquote() << "device request refused:" << why;
    if (m_badDeviceRequestTold)
        return;
    m_badDeviceRequestTold = true;
    notice(QStringLiteral("De betaalautomaat stuurde een bericht dat niet gelezen kon worden "
                          "(%1); het is niet beantwoord")
               .arg(why));
}

QString Session::output(const DeviceOutput &out) {
    if (isDisplay(out.target)) {
        if (m_context.display)
            m_context.display->showText(out.target == QLatin1String("CustomerDisplay")
                                            ? CashierDisplay::Screen::Customer
                                            : CashierDisplay::Screen::Cashier,
                                        out.lines);
        return QStringLiteral("Success");
    }
    if (isPrinter(out.target)) {
        // An output without lines only asks whether the printer is ready.
        if (out.lines.isEmpty())
            return QStringLiteral("Success");
        try {
            const QString path =
                m_receipts.save(ReceiptStore::copyName(out.target, out.recipient), out.lines);
            qCDebug(lcPin).noquote() << "receipt kept:" << path;
            return QStringLiteral("Success");
        } catch (const Error &error) {
            notice(error.description());
            return QStringLiteral("Failure");
        }
    }
    return QStringLiteral("DeviceUnavailable");
}

void Session::answerDevice(const QPointer<FramedLink> &link, const DeviceRequest &request,
                           QList<OutputResult> outputs, std::optional<InputResult> input) {
    QStringList results;
    for (const OutputResult &out : outputs)
        results << out.result;
    if (input)
        results << input->result;
    const bool known = request.requestType == QLatin1String("Output") ||
                       request.requestType == QLatin1String("Input");
    const QString overall = known ? overallOf(results) : QStringLiteral("DeviceUnavailable");
    if (!link || link->isBroken())
        return;
    link->send(deviceResponse(request, overall, outputs, input, m_identity));
}

void Session::endDevices() {
    if (m_ended)
        return;
    m_ended = true;
    // An open question goes first, so that its answer can still reach the terminal.
    if (m_context.display)
        m_context.display->close();
    m_port.closeDeviceChannel();
    for (const QPointer<FramedLink> &device : std::as_const(m_devices))
        if (device) {
            device->close();
            device->deleteLater();
        }
    m_devices.clear();
}

} // namespace tolvane::opi
