// A second process for the outbox tests.
//
//   tst_outbox_peer deliver <folder> <base-url> <ca-file>
//       prints "ready", waits for a line on standard input, then delivers until the
//       folder holds no report (at most 60 s) and prints how many it delivered.
//   tst_outbox_peer hold <lock-file>
//       takes the lock as a delivering process does, prints "locked" and waits to
//       be killed.

#include "cloud/CloudApi.h"
#include "pin/Outbox.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QLockFile>
#include <QThread>

#include <cstdio>
#include <iostream>
#include <string>

using namespace tolvane;

namespace {

class LogReporter : public Reporter {
protected:
    void present(const QString &, MessageIcon) override {}
};

void say(const char *text) {
    std::fputs(text, stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = QCoreApplication::arguments();
    if (args.size() == 3 && args[1] == QLatin1String("hold")) {
        QLockFile lock(args[2]);
        lock.setStaleLockTime(0);
        if (!lock.tryLock(0))
            return 2;
        say("locked");
        for (;;)
            QThread::sleep(1);
    }
    if (args.size() != 5 || args[1] != QLatin1String("deliver"))
        return 2;

    CloudConfig config;
    config.baseUrl = args[3];
    config.caFile = args[4];
    const CloudApi cloud(config);
    const Account account{QStringLiteral("K1"), QStringLiteral("S1"), QStringLiteral("10.0.0.1")};
    LogReporter reporter;
    Outbox outbox(reporter, args[2]);

    say("ready");
    std::string line;
    std::getline(std::cin, line);

    int delivered = 0;
    const QDeadlineTimer deadline(60000);
    const QDir folder(args[2]);
    while (!deadline.hasExpired() &&
           !folder.entryList({QStringLiteral("*.pin")}, QDir::Files).isEmpty()) {
        const int sent = outbox.deliverDue(cloud, account);
        delivered += sent;
        if (sent == 0)
            QThread::msleep(2);
    }
    std::printf("%d\n", delivered);
    return 0;
}
