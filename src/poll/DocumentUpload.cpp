#include "poll/DocumentUpload.h"

#include "cloud/CHTTP.h"
#include "core/Labels.h"
#include "core/Logging.h"

namespace tolvane {

// How much of a refusal the log keeps.
static constexpr qsizetype kLoggedReply = 200;

QString GetFileName(const QString &path) {
    const qsizetype separator =
        std::max(path.lastIndexOf(QLatin1Char('/')), path.lastIndexOf(QLatin1Char('\\')));
    return path.mid(separator + 1);
}

DocumentUpload::DocumentUpload(Reporter &reporter, CloudApi cloud, SettingsSource settings)
    : m_reporter(reporter), m_cloud(std::move(cloud)), m_settings(std::move(settings)) {}

bool DocumentUpload::UploadFile(qint16 intIndex, const QString &strFilename,
                                const QString &strFilename2) const {
    // The service knows documents by their lower-case names; the files themselves
    // are read under their real names.
    const QString name = GetFileName(strFilename).toLower();
    QString reply;
    guarded(m_reporter, labels::UploadFile, [&] {
        CHTTP http(m_reporter, m_cloud.config());
        http.AddString(QStringLiteral("name"), name);
        http.AddString(QStringLiteral("filetype"),
                       intIndex == 0 ? QStringLiteral("ubl") : QStringLiteral("unknown"));
        http.AddFile(name, strFilename);
        if (!strFilename2.isEmpty())
            http.AddFile(GetFileName(strFilename2).toLower(), strFilename2);
        reply = http.Send(m_cloud.url(documentAddress(Account::from(m_settings()))));
    });
    const bool accepted = reply == QLatin1String("OK");
    if (accepted)
        qCInfo(lcPoll).noquote() << "upload accepted:" << name;
    else
        qCInfo(lcPoll).noquote() << "upload not accepted:" << name << "- reply"
                                 << QStringLiteral("\"%1\"").arg(reply.left(kLoggedReply));
    return accepted;
}

} // namespace tolvane
