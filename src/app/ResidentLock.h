#pragma once

#include <QLocalServer>
#include <QLockFile>
#include <QObject>
#include <QString>
#include <memory>

namespace tolvane {

// One resident program per user. The resident holds a lock file in the user's
// runtime folder ($XDG_RUNTIME_DIR, or a private folder of the user's where that
// is not set) and listens on a local socket beside it. A later start that finds
// the lock held does not become a second resident: it asks the holder to show its
// window and ends. A lock left by a program that crashed is taken over (the lock
// file names its process, and the lock dies with it).
//
// The exchange on the socket is one line each way: "show" from the later start,
// "shown" from the resident once its window is open.
class ResidentLock : public QObject {
    Q_OBJECT
public:
    // folder: where the lock and the socket live; empty: the user's runtime folder.
    explicit ResidentLock(QString folder = {});
    ~ResidentLock() override;

    enum class Outcome {
        Taken,         // this process is the resident now
        HeldElsewhere, // another resident of this user runs
        Unguarded,     // no lock could be made at all: this process runs without one
    };
    // Takes the lock and starts answering later starts. When the lock is held, waits
    // briefly for its holder to answer (it may be starting up itself).
    Outcome take();
    QString error() const { return m_error; }

    // In a later start: asks the resident to show its window. True once it has.
    bool askToShow(int timeoutMs = kAnswerMs) const;

    QString lockPath() const;
    QString socketPath() const;

    static constexpr int kAnswerMs = 10000;
    static QString defaultFolder();

signals:
    // A later start asked for the window; answered once the slots have run.
    void showRequested();

private:
    void listen();
    void answer();

    QString m_folder;
    std::unique_ptr<QLockFile> m_lock;
    QLocalServer m_server;
    QString m_error;
};

} // namespace tolvane
