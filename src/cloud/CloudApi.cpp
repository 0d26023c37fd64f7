/*
 * Sends each direct request to the service. Each method joins the base URL to an address, then
 * hands it to send. send fills an HttpRequest with the configured connect and stall time-outs and
 * a reply bound, and runs it through HttpClient. POST requests carry a form-encoded "data=" body.
 * Only accountTest uses the reply; the other methods discard it.
 */
#include "cloud/CloudApi.h"

#include "cloud/HttpClient.h"
#include "core/Windows1252.h"

namespace tolvane {

namespace {

// Of a reply nobody reads, no more than this is taken in.
constexpr qint64 kUnreadReplyBytes = 64 * 1024;

HttpReply send(const CloudConfig &config, const QByteArray &method, const QString &url,
               const QByteArray &formBody = {}, qint64 maxReplyBytes = kUnreadReplyBytes) {
    HttpRequest request;
    request.method = method;
    request.url = url;
    request.timeouts.connectMs = config.connectTimeoutMs;
    // The one stall limit governs both the sending and the receiving side.
    request.timeouts.sendMs = config.stallTimeoutMs;
    request.timeouts.receiveMs = config.stallTimeoutMs;
    request.maxReplyBytes = maxReplyBytes;
    // Only a POST gets the form header and body; a GET ignores any formBody passed.
    if (method == "POST") {
        request.headers.append("Content-Type: application/x-www-form-urlencoded");
        request.body = formBody;
    }
    return HttpClient(config).perform(request);
}

// "data=" and the encoded value; UrlEncode leaves only ASCII.
QByteArray dataBody(const QString &value) {
    return QByteArrayLiteral("data=") + UrlEncode(value).toLatin1();
}

} // namespace

CloudApi::CloudApi(CloudConfig config) : m_config(std::move(config)) {}

QString CloudApi::url(const QString &address) const {
    return m_config.baseUrl + address;
}

QString CloudApi::accountTest(const Account &account, int pinType) const {
    // Shown to the user whole: no bound.
    return send(m_config, "GET", url(accountTestAddress(account, pinType)), {}, 0).text();
}

void CloudApi::cardGone(const Account &account) const {
    send(m_config, "GET", url(cardGoneAddress(account)));
}

void CloudApi::closing(const Account &account) const {
    // Closing uses the same address as a removed card.
    send(m_config, "GET", url(cardGoneAddress(account)));
}

void CloudApi::cardRecord(const Account &account, const QString &json) const {
    send(m_config, "POST", url(cardRecordAddress(account)), dataBody(json));
}

void CloudApi::pinOutcome(const Account &account, qint32 id, const QString &outcome) const {
    send(m_config, "GET", url(pinOutcomeAddress(account, id, outcome)));
}

void CloudApi::articleList(const Account &account, const QString &articles) const {
    send(m_config, "POST", url(articleListAddress(account)), dataBody(articles));
}

} // namespace tolvane
