#include "cloud/TrustBundle.h"

#include "cloud/HttpClient.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryFile>

#include <memory>
#include <mutex>
#include <vector>

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

namespace tolvane::curl {

namespace {

// What tells that a file changed: its size and modification time.
struct Look {
    qint64 size = -1;
    qint64 modifiedMs = 0;
    friend bool operator==(const Look &, const Look &) = default;
};

Look lookAt(const QString &path) {
    const QFileInfo info(path);
    if (!info.exists())
        return {};
    return {info.size(), info.lastModified().toMSecsSinceEpoch()};
}

HttpError unreadable(const QString &path) {
    return HttpError(CURLE_SSL_CACERT_BADFILE,
                     QStringLiteral("Kan de certificaatautoriteiten in %1 niet laden")
                         .arg(QDir::toNativeSeparators(path)));
}

QByteArray readAll(const QString &path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw unreadable(path);
    return file.readAll();
}

// At least one certificate, and every PEM block in it readable.
bool holdsCertificates(const QByteArray &pem) {
    BIO *bio = BIO_new_mem_buf(pem.constData(), static_cast<int>(pem.size()));
    if (!bio)
        return false;
    STACK_OF(X509_INFO) *items = PEM_X509_INFO_read_bio(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (!items)
        return false;
    int certificates = 0;
    for (int i = 0; i < sk_X509_INFO_num(items); ++i)
        if (sk_X509_INFO_value(items, i)->x509)
            ++certificates;
    sk_X509_INFO_pop_free(items, X509_INFO_free);
    return certificates > 0;
}

// One joined bundle of the system's file and an extra file.
struct Joined {
    QString system;
    QString extra;
    Look systemLook;
    Look extraLook;
    std::unique_ptr<QTemporaryFile> file;
    QByteArray path;
};

std::mutex joinedMutex;
std::vector<Joined> joinedBundles;
// Bundles replaced by newer ones stay until the process ends: a request on
// another thread may be loading one of them right now.
std::vector<std::unique_ptr<QTemporaryFile>> retiredBundles;

void join(Joined &joined) {
    const QByteArray extra = readAll(joined.extra);
    if (!holdsCertificates(extra))
        throw unreadable(joined.extra);
    const QByteArray system = readAll(joined.system);
    auto file = std::make_unique<QTemporaryFile>(
        QDir::temp().filePath(QStringLiteral("tolvane-authorities-XXXXXX.pem")));
    if (!file->open() || file->write(system) != system.size() || file->write("\n") != 1 ||
        file->write(extra) != extra.size() || !file->flush())
        throw HttpError(CURLE_SSL_CACERT_BADFILE,
                        QStringLiteral("Kan de certificaatautoriteiten niet samenvoegen in %1: %2")
                            .arg(QDir::toNativeSeparators(QDir::tempPath()), file->errorString()));
    if (joined.file)
        retiredBundles.push_back(std::move(joined.file));
    joined.path = fileName(file->fileName());
    joined.file = std::move(file);
}

QByteArray joinedBundle(const QString &system, const QString &extra) {
    const Look systemLook = lookAt(system);
    const Look extraLook = lookAt(extra);
    std::lock_guard lock(joinedMutex);
    Joined *joined = nullptr;
    for (Joined &candidate : joinedBundles)
        if (candidate.system == system && candidate.extra == extra)
            joined = &candidate;
    if (!joined) {
        joinedBundles.push_back({system, extra, {}, {}, nullptr, {}});
        joined = &joinedBundles.back();
    }
    if (!joined->file || joined->systemLook != systemLook || joined->extraLook != extraLook ||
        !QFileInfo::exists(joined->file->fileName())) {
        join(*joined);
        joined->systemLook = systemLook;
        joined->extraLook = extraLook;
    }
    return joined->path;
}

// True when libcurl's TLS is Windows' own (Schannel), whose system authorities
// are Windows' certificate store and never a bundle file.
bool systemStoreIsWindows() {
    const curl_version_info_data *info = curl_version_info(CURLVERSION_NOW);
    return info && info->ssl_version &&
           QByteArray(info->ssl_version).startsWith(QByteArrayLiteral("Schannel"));
}

// The bundle libcurl was built to use, or empty when it has none. A bundle path
// that a build for Windows picked up from the machine it was built on means
// nothing where it runs.
QString defaultBundle(CURL *handle) {
    static const QString path = [handle] {
        if (systemStoreIsWindows())
            return QString();
        char *builtIn = nullptr;
        if (curl_easy_getinfo(handle, CURLINFO_CAINFO, &builtIn) != CURLE_OK || !builtIn)
            return QString();
        return QFile::decodeName(builtIn);
    }();
    return path;
}

} // namespace

Authorities authorities(CURL *handle, const QString &systemCaFile, const QString &caFile) {
    const QString system = systemCaFile.isEmpty() ? defaultBundle(handle) : systemCaFile;
    if (system.isEmpty()) {
        // No bundle to join with: the extra file as the bundle, next to libcurl's
        // default folder of authorities.
        if (caFile.isEmpty())
            return {{}, true};
        if (!holdsCertificates(readAll(caFile)))
            throw unreadable(caFile);
        return {fileName(caFile), true};
    }
    if (caFile.isEmpty())
        return {fileName(system), false};
    return {joinedBundle(system, caFile), false};
}

QByteArray fileName(const QString &path) {
#ifdef Q_OS_WIN
    return path.toUtf8();
#else
    return QFile::encodeName(path);
#endif
}

} // namespace tolvane::curl
