/*
 * Reads and writes the account password through QtKeychain jobs, each run to its end before the
 * call returns: runToEnd spins a local event loop until the job's finished signal, and read and
 * write then turn the job's error code into a ReadResult or a bool.
 */
#include "app/PasswordStore.h"

#include <QEventLoop>
#include <qt6keychain/keychain.h>

namespace tolvane {

KeychainPasswordStore::KeychainPasswordStore(QString service, QString key)
    : m_service(std::move(service)), m_key(std::move(key)) {}

static void runToEnd(QKeychain::Job &job) {
    // The job lives on the caller's stack, so it must not delete itself once finished.
    job.setAutoDelete(false);
    job.setInsecureFallback(false);
    QEventLoop loop;
    // Connected before start so that a finished signal is never missed.
    QObject::connect(&job, &QKeychain::Job::finished, &loop, &QEventLoop::quit);
    job.start();
    loop.exec();
}

PasswordStore::ReadResult KeychainPasswordStore::read() {
    QKeychain::ReadPasswordJob job(m_service);
    job.setKey(m_key);
    runToEnd(job);
    ReadResult result;
    if (job.error() == QKeychain::NoError) {
        result.reachable = true;
        result.found = true;
        result.password = job.textData();
    } else if (job.error() == QKeychain::EntryNotFound) {
        result.reachable = true;
    } else {
        result.error = job.errorString(); // no service, locked, refused: not reachable
    }
    return result;
}

bool KeychainPasswordStore::write(const QString &password, QString *error) {
    QKeychain::WritePasswordJob job(m_service);
    job.setKey(m_key);
    job.setTextData(password);
    runToEnd(job);
    if (job.error() == QKeychain::NoError)
        return true;
    if (error)
        *error = job.errorString();
    return false;
}

} // namespace tolvane
