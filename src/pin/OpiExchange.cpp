#include "pin/OpiSession.h"

#include "core/Error.h"
#include "core/Logging.h"

namespace tolvane::opi {

// One request on a fresh channel-0 link, and its answer. Device requests that come
// on the same link meanwhile are served; anything else is a problem with the
// answer. Lost says whether the request may have reached the terminal.
Session::Exchanged Session::exchange(const QByteArray &request, const QString &requestId,
                                     QDeadlineTimer answerBy) {
    std::unique_ptr<FramedLink> link;
    try {
        link = m_port.open(m_wait, within(m_options.connectTimeoutMs));
    } catch (const Error &error) {
        return Lost{false, error.description()};
    }
    m_wait.wakeOn(link.get(), &FramedLink::activity);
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
                m_devices.serve(*link, *xml);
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
    m_wait.until([&] { return read() || link->allSent(); }, handOver);
    if (!answer && problem.isEmpty() && !link->isBroken() && !link->allSent()) {
        const bool sent = link->anySent();
        link->close();
        return Lost{sent, QStringLiteral("%1 neemt het verzoek niet aan").arg(link->where())};
    }
    if (!m_wait.until(read, answerBy)) {
        link->close();
        return Lost{true, QStringLiteral("%1 antwoordde niet op tijd").arg(link->where())};
    }
    link->close();
    if (answer)
        return *answer;
    return Lost{true, problem.isEmpty() ? link->failure() : problem};
}

} // namespace tolvane::opi
