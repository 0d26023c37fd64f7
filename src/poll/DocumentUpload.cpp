#include "poll/DocumentUpload.h"

#include "cloud/CHTTP.h"
#include "cloud/HttpClient.h"
#include "core/Labels.h"
#include "core/Logging.h"
#include "core/PlainFile.h"
#include "core/Windows1252.h"

namespace tolvane {

namespace {

// How much of a refusal the log keeps.
constexpr qsizetype kLoggedReply = 200;

// What the user is shown first of a transport failure: "Fout: ", the transport's
// error number, a line break and the description.
QString transportFailureText(const HttpError &error) {
    return QStringLiteral("Fout: ") + QString::number(error.code()) + QStringLiteral("\r\n") +
           error.description();
}

} // namespace

QString GetFileName(const QString &path) {
    return plainfile::fileName(path);
}

QString serviceFileName(const QString &path) {
    const QString name = GetFileName(path);
    if (plainfile::hasRawBytes(name))
        return fromWindows1252(plainfile::nativePath(name)).toLower();
    return name.toLower();
}

DocumentUpload::DocumentUpload(Reporter &reporter, CloudApi cloud, SettingsSource settings)
    : m_reporter(reporter), m_quiet(lcPoll), m_cloud(std::move(cloud)),
      m_settings(std::move(settings)) {}

UploadOutcome DocumentUpload::UploadFile(qint16 intIndex, const QString &strFilename,
                                         const QString &strFilename2, bool outageShown) const {
    // The service knows documents by their lower-case names; the files themselves
    // are read under their real names.
    const QString name = serviceFileName(strFilename);
    try {
        CHTTP http(m_cloud.config());
        http.AddString(QStringLiteral("name"), name);
        http.AddString(QStringLiteral("filetype"), intIndex == kInvoicesFolder
                                                       ? QStringLiteral("ubl")
                                                       : QStringLiteral("unknown"));
        http.AddFile(name, strFilename);
        if (!strFilename2.isEmpty())
            http.AddFile(serviceFileName(strFilename2), strFilename2);
        const QString reply = http.Send(m_cloud.url(documentAddress(Account::from(m_settings()))));
        if (reply == QLatin1String("OK")) {
            qCInfo(lcPoll).noquote() << "upload accepted:" << name;
            return UploadOutcome::Accepted;
        }
        qCInfo(lcPoll).noquote() << "upload not accepted:" << name << "- reply"
                                 << QStringLiteral("\"%1\"").arg(reply.left(kLoggedReply));
        return UploadOutcome::Refused;
    } catch (const HttpError &error) {
        // The box for the failure itself, then the error report; during an outage
        // the user has been shown both already, and they only go to the log.
        Reporter &told = outageShown ? static_cast<Reporter &>(m_quiet) : m_reporter;
        told.showMessage(transportFailureText(error), MessageIcon::Critical);
        told.ReportError(labels::UploadFile, error);
        qCInfo(lcPoll).noquote() << "upload failed, service unreachable:" << name;
        return UploadOutcome::Unreachable;
    } catch (const Error &error) {
        m_reporter.ReportError(labels::UploadFile, error);
        qCInfo(lcPoll).noquote() << "upload failed, file unreadable:" << name;
        return UploadOutcome::Unreadable;
    }
}

} // namespace tolvane
