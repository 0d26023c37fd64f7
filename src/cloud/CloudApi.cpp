#include "cloud/CloudApi.h"

#include "core/Error.h"

// Placeholder until the HTTP client lands: every request fails as a transport
// failure would, so callers exercise their error paths.
namespace tolvane {

CloudApi::CloudApi(CloudConfig config) : m_config(std::move(config)) {}

QString CloudApi::url(const QString &address) const { return m_config.baseUrl + address; }

static void notYet() { throw Error(QStringLiteral("HTTP client not available")); }

QString CloudApi::accountTest(const Account &, int) const {
    notYet();
    return {};
}
void CloudApi::cardGone(const Account &) const { notYet(); }
void CloudApi::closing(const Account &) const { notYet(); }
void CloudApi::cardRecord(const Account &, const QString &) const { notYet(); }
void CloudApi::pinOutcome(const Account &, qint32, const QString &) const { notYet(); }
void CloudApi::articleList(const Account &, const QString &) const { notYet(); }

} // namespace tolvane
