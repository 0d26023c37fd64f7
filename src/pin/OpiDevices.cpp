/*
 * Serves a terminal's device requests during a payment. Connections on channel 1 arrive through
 * the port and are each wrapped in a FramedLink owned by the channel. serveConnections drains
 * every link's complete messages into serve. serve parses each one, shows its texts on the display
 * or keeps its receipts, and then either answers at once or asks the cashier a yes/no question,
 * answering when the display calls back. Unreadable messages are refused and told to the cashier
 * once. end, which the destructor also calls, closes the display, the channel and every
 * connection, and after it new links are turned away.
 */
#include "pin/OpiDevices.h"

#include "core/Error.h"
#include "core/Logging.h"

namespace tolvane::opi {

namespace {

// At most this many connections of the terminal on channel 1 at once.
constexpr int kMaxDeviceConnections = 8;

bool isDisplay(const QString &target) {
    return target == QLatin1String("CashierDisplay") || target == QLatin1String("CustomerDisplay");
}

bool isPrinter(const QString &target) {
    return target == QLatin1String("Printer") || target == QLatin1String("PrinterReceipt") ||
           target == QLatin1String("JournalPrinter") || target == QLatin1String("E-Journal");
}

// The overall result is Success when there are no results or every result is Success. It is
// DeviceUnavailable when every result is DeviceUnavailable, and Failure when none is Success.
// Otherwise it is PartialFailure. For example, {Success, Failure} gives PartialFailure, and
// {DeviceUnavailable, Failure} gives Failure.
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

DeviceChannel::DeviceChannel(Port &port, Identity identity, const PinDriverOptions &options,
                             CashierDisplay *display, ReceiptStore receipts,
                             const QDeadlineTimer &paymentEnd,
                             std::function<void(const QString &)> notice)
    : m_port(port), m_identity(std::move(identity)), m_options(options), m_display(display),
      m_receipts(std::move(receipts)), m_paymentEnd(paymentEnd), m_notice(std::move(notice)) {}

// end is guarded by m_ended, so it does nothing when the payment has already ended the channel.
DeviceChannel::~DeviceChannel() {
    end();
}

void DeviceChannel::open() {
    // The port calls back with each new connection on channel 1. Each one goes through accept.
    m_port.openDeviceChannel([this](std::unique_ptr<FramedLink> link) { accept(std::move(link)); });
}

void DeviceChannel::accept(std::unique_ptr<FramedLink> link) {
    // Links that serveConnections deleted show up here as null QPointers. They are dropped first
    // so that they no longer count toward the limit of eight.
    m_connections.removeIf([](const QPointer<FramedLink> &device) { return device.isNull(); });
    // After end, or with eight live connections, the new link is closed. The unique_ptr then
    // destroys it on return.
    if (m_ended || m_connections.size() >= kMaxDeviceConnections) {
        link->close();
        return;
    }
    // From here on the link is owned by Qt's parent chain rather than the unique_ptr, so it goes
    // at the latest with this channel. The QPointer in m_connections turns null once it is
    // deleted.
    FramedLink *device = link.release();
    device->setParent(this);
    // A message whose first bytes have arrived must be complete within deviceTimeoutMs, or the
    // link breaks.
    device->setPartialLimit(m_options.deviceTimeoutMs);
    connect(device, &FramedLink::activity, this, &DeviceChannel::serveConnections);
    m_connections << device;
    // The link may already hold complete messages, which would raise no new activity signal.
    serveConnections();
}

void DeviceChannel::serveConnections() {
    for (const QPointer<FramedLink> &device : std::as_const(m_connections)) {
        if (!device)
            continue;
        while (std::optional<QByteArray> xml = device->take())
            serve(*device, *xml);
        // Only a break on a malformed frame (empty or over-long) is refused and told to the
        // cashier. An ordinary disconnect just drops the connection.
        if (device->isBroken() && device->brokeOnGarbage())
            refuse(device->failure());
        // A broken link is closed and deleted later, not at once, because serve may still be on
        // the call stack for it.
        if (device->isBroken()) {
            device->close();
            device->deleteLater();
        }
    }
    emit served();
}

void DeviceChannel::serve(FramedLink &link, const QByteArray &xml) {
    Message message;
    QString bad;
    try {
        message = parse(xml);
        // The kind is cut to 40 characters before it is put in the cashier's message.
        if (message.kind != QLatin1String("DeviceRequest"))
            bad = QStringLiteral("een %1-bericht").arg(message.kind.left(40));
    } catch (const Error &error) {
        bad = error.description();
    }
    if (!bad.isEmpty()) {
        refuse(bad);
        link.close();
        return;
    }
    const DeviceRequest &request = message.device;
    qCDebug(lcPin).noquote() << "device request" << request.requestType << request.requestId
                             << "with" << request.outputs.size() << "outputs"
                             << (request.input ? "and an input" : "");
    QList<OutputResult> outputs;
    QStringList prompt;
    // Every output is performed in request order and its result kept under its target. The lines
    // sent to either display are gathered as the text of a question, if one follows.
    for (const DeviceOutput &out : request.outputs) {
        outputs << OutputResult{out.target, output(out)};
        if (isDisplay(out.target))
            prompt << out.lines;
    }
    const QPointer<FramedLink> where(&link);
    if (!request.input) {
        answer(where, request, outputs, std::nullopt);
        return;
    }
    const DeviceInput &input = *request.input;
    // Only a GetConfirmation command, matched case-insensitively, can be asked, and only when
    // there is a display. Any other input gets DeviceUnavailable without asking anyone.
    if (!isResult(input.command, QLatin1String("GetConfirmation")) || !m_display) {
        answer(where, request, outputs,
               InputResult{input.target, QStringLiteral("DeviceUnavailable"), std::nullopt});
        return;
    }
    // The terminal waits for the cashier; everything else goes on meanwhile.
    qint64 limit = m_options.confirmTimeoutMs;
    if (input.timeoutS > 0)
        limit = std::min<qint64>(limit, qint64(input.timeoutS) * 1000);
    // For example, a confirmTimeoutMs of 30000 and a TimeOut of 20 s give 20000. With 12000 ms
    // left in the payment that becomes 12000, and a payment limit already past gives 0.
    limit = std::max<qint64>(0, std::min(limit, m_paymentEnd.remainingTime()));
    if (prompt.isEmpty())
        prompt << QStringLiteral("De betaalautomaat vraagt om een bevestiging.");
    // The display may call back after this channel is gone. The QPointer turns the callback into a
    // no-op then. In the same way, where skips a link that has since been deleted.
    const QPointer<DeviceChannel> self(this);
    m_display->askYesNo(
        prompt, static_cast<int>(limit),
        [self, where, request, outputs, target = input.target](std::optional<bool> yes) {
            if (!self)
                return;
            qCDebug(lcPin).noquote()
                << "confirmation:" << (yes ? (*yes ? "yes" : "no") : "no answer");
            // Yes and no are both Success and carry the answer. No answer at all (nullopt) is
            // Failure, with no value.
            self->answer(where, request, outputs,
                         InputResult{target,
                                     yes ? QStringLiteral("Success") : QStringLiteral("Failure"),
                                     yes});
        });
}

// Nothing in it can be answered: its connection goes, the payment goes on, and the
// cashier hears of it (once) after the payment.
void DeviceChannel::refuse(const QString &why) {
    // Every refusal is logged, but m_refusalTold lets only the first one reach the cashier.
    qCWarning(lcPin).noquote() << "device request refused:" << why;
    if (m_refusalTold)
        return;
    m_refusalTold = true;
    m_notice(QStringLiteral("De betaalautomaat stuurde een bericht dat niet gelezen kon worden "
                            "(%1); het is niet beantwoord")
                 .arg(why));
}

// A display output counts as Success even without a display. A printer output is kept as a receipt
// file, and a failure to save it is told to the cashier and answered Failure. Any other target is
// DeviceUnavailable.
QString DeviceChannel::output(const DeviceOutput &out) {
    if (isDisplay(out.target)) {
        if (m_display)
            m_display->showText(out.target == QLatin1String("CustomerDisplay")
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
            m_notice(error.description());
            return QStringLiteral("Failure");
        }
    }
    return QStringLiteral("DeviceUnavailable");
}

void DeviceChannel::answer(const QPointer<FramedLink> &link, const DeviceRequest &request,
                           QList<OutputResult> outputs, std::optional<InputResult> input) {
    QStringList results;
    for (const OutputResult &out : outputs)
        results << out.result;
    if (input)
        results << input->result;
    // A request type other than Output or Input gets DeviceUnavailable, whatever its single
    // results say.
    const bool known = request.requestType == QLatin1String("Output") ||
                       request.requestType == QLatin1String("Input");
    const QString overall = known ? overallOf(results) : QStringLiteral("DeviceUnavailable");
    // The results are still computed, but the answer is dropped without a word when the link has
    // gone or broken meanwhile.
    if (!link || link->isBroken())
        return;
    link->send(deviceResponse(request, overall, outputs, input, m_identity));
}

void DeviceChannel::end() {
    if (m_ended)
        return;
    // m_ended is set before anything is closed, so accept turns away links that come in while the
    // channel is shutting down.
    m_ended = true;
    if (m_display)
        m_display->close();
    m_port.closeDeviceChannel();
    for (const QPointer<FramedLink> &device : std::as_const(m_connections))
        if (device) {
            device->close();
            device->deleteLater();
        }
    m_connections.clear();
}

} // namespace tolvane::opi
