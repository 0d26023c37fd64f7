#pragma once

#include "core/Settings.h"

#include <QString>

#include <atomic>
#include <memory>

namespace tolvane {

// Where the service lives and how long a request may take.
struct CloudConfig {
    QString baseUrl;      // scheme, host and port, no trailing slash
    QString caFile;       // extra trusted authorities (PEM); empty: system store only
    QString systemCaFile; // the system store; empty: the HTTP library's own default
    // Direct requests.
    long connectTimeoutMs = 60000;
    long stallTimeoutMs = 30000; // no byte sent or received for this long fails the request
    // The document upload (CHTTP).
    long uploadResolveTimeoutMs = 10000;
    long uploadConnectTimeoutMs = 60000;
    long uploadSendTimeoutMs = 999000;
    long uploadReceiveTimeoutMs = 999000;
    // Set to true, every request of this client ends at once (one that runs
    // within a second) with a failure: the program is closing.
    std::shared_ptr<std::atomic<bool>> abandon;
};

// [Advanced] CloudUrl and CaFile, with the production address when CloudUrl is empty.
CloudConfig cloudConfig(const Advanced &advanced);

// The values every request carries: key and password as typed, the workstation
// address as found at start-up.
struct Account {
    QString cdKey;
    QString serial;
    QString ip;
    static Account from(const Settings &settings) {
        return {settings.accountKey, settings.password, settings.workstationAddress};
    }
};

// The service's encoding of query and form values.
QString UrlEncode(const QString &text);

// What follows the host for each request: keys in the service's order, cdkey and
// serial encoded, ip as found.
QString accountTestAddress(const Account &account, int pinType);
QString cardGoneAddress(const Account &account); // also the closing request
QString cardRecordAddress(const Account &account);
QString pinOutcomeAddress(const Account &account, qint32 id, const QString &outcome);
QString articleListAddress(const Account &account);
QString documentAddress(const Account &account);

// Every direct request to the service. Each one blocks until the reply has
// arrived and throws tolvane::Error when the request cannot be completed (no
// network, refused, time-out, untrusted certificate). The HTTP status is never
// examined. Error descriptions never contain the address, so no password can
// reach a message box or a log.
class CloudApi {
public:
    explicit CloudApi(CloudConfig config);

    // The reply exactly as received, not trimmed.
    QString accountTest(const Account &account, int pinType) const;
    void cardGone(const Account &account) const;
    void closing(const Account &account) const;
    void cardRecord(const Account &account, const QString &json) const;
    void pinOutcome(const Account &account, qint32 id, const QString &outcome) const;
    void articleList(const Account &account, const QString &articles) const;

    // The full URL of an address.
    QString url(const QString &address) const;
    const CloudConfig &config() const { return m_config; }

private:
    CloudConfig m_config;
};

} // namespace tolvane
