#pragma once

#include "app/Services.h"
#include "app/Shell.h"
#include "cloud/CloudApi.h"
#include "cloud/LocalIP.h"
#include "core/Error.h"

#include <QStringList>
#include <QWidget>
#include <functional>

namespace tolvane {

// Services for the shell under test: what start-up asks of the subsystems is
// recorded instead of done; the window's two requests go to the real service
// client, at the address the test's settings name.
struct RecordingServices : Services {
    explicit RecordingServices(Shell &shell) : cloud(cloudConfig(shell.advanced())) {
        shell.setServices(this);
    }

    QStringList calls;
    bool failStartListening = false;
    CloudApi cloud;

    QString GetLocalIP() override { return tolvane::GetLocalIP(); }
    // Run while a payment would run.
    std::function<void()> duringDoPin;

    void DoPin(qint32 id, Currency amount) override {
        calls << QStringLiteral("DoPin %1 %2").arg(id).arg(amount.units());
        if (duringDoPin)
            duringDoPin();
    }
    void DoEtos(const QString &chassis) override { calls << QStringLiteral("DoEtos ") + chassis; }
    void refusePin(qint32 id) override { calls << QStringLiteral("refusePin %1").arg(id); }
    void deliverWaitingReports() override {}
    void SC_StartListening() override {
        if (failStartListening)
            throw Error(QStringLiteral("kaart weg"));
        calls << QStringLiteral("SC_StartListening");
    }
    void startEtosListener() override { calls << QStringLiteral("startEtosListener"); }
    void startPollLoop() override { calls << QStringLiteral("startPollLoop"); }
    QString accountTest(const Settings &settings) override {
        return cloud.accountTest(Account::from(settings), static_cast<int>(settings.pinTerminal));
    }
    void closing(const Settings &settings) override { cloud.closing(Account::from(settings)); }
    void stop() override {}
};

// The shell under test, its start-up recorded.
struct Program {
    // passwords: the credential store; null means the OS store via QtKeychain.
    explicit Program(std::unique_ptr<PasswordStore> passwords = nullptr)
        : shell(std::move(passwords)) {}

    Shell shell;
    RecordingServices services{shell};
    MainWindow *window = &shell.window();

    // A control of the window by its design name.
    template <typename T> T *c(const QString &name) {
        T *found = window->findChild<T *>(name);
        if (!found)
            qFatal("no control %s", qPrintable(name));
        return found;
    }
};

} // namespace tolvane
