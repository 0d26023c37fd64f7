// The password store on Linux and other Unix systems: QtKeychain, which reaches
// the Secret Service (or KWallet) of the user's session.

#include "app/PasswordStore.h"

#include "core/EventWait.h"

#include <qt6keychain/keychain.h>

namespace tolvane {

KeychainPasswordStore::KeychainPasswordStore(QString service, QString key)
    : m_service(std::move(service)), m_key(std::move(key)) {}

// Runs the job to its end; false when the wait was cut short (the program is
// ending) and the job has no outcome.
bool KeychainPasswordStore::runToEnd(QObject &object) {
    auto &job = static_cast<QKeychain::Job &>(object);
    job.setAutoDelete(false);
    job.setInsecureFallback(false);
    EventWait wait;
    bool finished = false;
    QObject::connect(&job, &QKeychain::Job::finished, &job, [&] {
        finished = true;
        wait.wake();
    });
    job.start();
    wait.until([&] { return finished || m_abandoned; }, QDeadlineTimer::Forever);
    return finished;
}

PasswordStore::ReadResult KeychainPasswordStore::read() {
    QKeychain::ReadPasswordJob job(m_service);
    job.setKey(m_key);
    ReadResult result;
    if (!runToEnd(job)) {
        result.error = QStringLiteral("no answer");
    } else if (job.error() == QKeychain::NoError) {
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
    const bool finished = runToEnd(job);
    if (finished && job.error() == QKeychain::NoError)
        return true;
    if (error)
        *error = finished ? job.errorString() : QStringLiteral("no answer");
    return false;
}

} // namespace tolvane
