#pragma once

#include <QString>

class QObject;

namespace tolvane {

// Where the account password is kept between runs: the OS credential store.
class PasswordStore {
public:
    struct ReadResult {
        bool reachable = false; // false: no store could be asked
        bool found = false;
        QString password;
        QString error;
    };

    virtual ~PasswordStore() = default;
    virtual ReadResult read() = 0;
    // Returns whether the store now holds the password; on failure fills error.
    virtual bool write(const QString &password, QString *error) = 0;
    // The program ends: a read or write that still waits for the store gives up
    // with "no answer", and so does every later one.
    virtual void abandonWaits() {}
};

// The password in the user's credential store, under the service "Tolvane" and the
// key "Serial": on Linux the Secret Service through QtKeychain, whose jobs are
// asynchronous (each call waits for its job with EventWait, so timers and sockets
// keep running meanwhile, and a slot that runs then may use the store again: its
// own wait ends first); on Windows the Credential Manager, a generic credential
// "Tolvane/Serial" that roams with the user's profile. Used on the user-interface
// thread only.
class KeychainPasswordStore : public PasswordStore {
public:
    explicit KeychainPasswordStore(QString service = QStringLiteral("Tolvane"),
                                   QString key = QStringLiteral("Serial"));
    ReadResult read() override;
    bool write(const QString &password, QString *error) override;
    void abandonWaits() override { m_abandoned = true; }

private:
    bool runToEnd(QObject &job);

    bool m_abandoned = false;
    QString m_service;
    QString m_key;
};

} // namespace tolvane
