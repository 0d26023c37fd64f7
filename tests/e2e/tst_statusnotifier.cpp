// The resident program on a desktop whose notification area speaks
// StatusNotifierItem (KDE, GNOME with the AppIndicator extension): a real
// status-notifier-watcher on the test's session bus, with this test as the host
// that shows the icons and passes on the user's clicks.
#include "ProgramUnderTest.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusInterface>
#include <QDBusReply>
#include <QDir>
#include <QProcess>
#include <QtTest>

using namespace tolvane;

namespace {

const QString kWatcher = QStringLiteral("org.kde.StatusNotifierWatcher");

QDBusInterface watcher() {
    return QDBusInterface(kWatcher, QStringLiteral("/StatusNotifierWatcher"), kWatcher,
                          QDBusConnection::sessionBus());
}

} // namespace

class TestStatusNotifier : public QObject {
    Q_OBJECT

    QProcess m_watcher;

    // The item the program registered, as "service" and "path".
    static QStringList programItem() {
        const QStringList items =
            watcher().property("RegisteredStatusNotifierItems").toStringList();
        // The program's is the only one: its bus name, perhaps with a path.
        for (const QString &item : items) {
            const qsizetype slash = item.indexOf(QLatin1Char('/'));
            if (slash < 0)
                return {item, QStringLiteral("/StatusNotifierItem")};
            return {item.left(slash), item.mid(slash)};
        }
        return {};
    }

private slots:
    void initTestCase() {
        // No card reader of this machine's pcscd takes part: the card is not
        // what this test is about.
        qputenv("PCSCLITE_CSOCK_NAME", QDir::tempPath().toUtf8() + "/no-pcscd.comm");
        QDBusConnection bus = QDBusConnection::sessionBus();
        QVERIFY2(bus.isConnected(), "needs a session bus");
        m_watcher.start("status-notifier-watcher", {});
        QVERIFY(m_watcher.waitForStarted(60000));
        QTRY_VERIFY_WITH_TIMEOUT(bus.interface()->isServiceRegistered(kWatcher), 60000);
        // This test is the host that shows the icons.
        const QDBusMessage reply =
            watcher().call(QStringLiteral("RegisterStatusNotifierHost"), bus.baseService());
        QVERIFY2(reply.type() != QDBusMessage::ErrorMessage, qPrintable(reply.errorMessage()));
        QTRY_VERIFY_WITH_TIMEOUT(watcher().property("IsStatusNotifierHostRegistered").toBool(),
                                 60000);
    }
    void cleanupTestCase() {
        m_watcher.kill();
        m_watcher.waitForFinished();
    }

    // One click, the only thing such a host reports, opens the window.
    void oneClickOpensTheWindow() {
        ProgramUnderTest program;
        program.setSetting("Settings", "Type", "0");
        QVERIFY(program.start());
        QVERIFY(program.waitFor([] { return !programItem().isEmpty(); }));
        QTest::qWait(500);
        QVERIFY(!program.mainWindowVisible()); // in the notification area

        const QStringList item = programItem();
        QDBusInterface icon(item[0], item[1], QStringLiteral("org.kde.StatusNotifierItem"),
                            QDBusConnection::sessionBus());
        const QDBusMessage reply = icon.call(QStringLiteral("Activate"), 10, 10);
        QVERIFY2(reply.type() != QDBusMessage::ErrorMessage, qPrintable(reply.errorMessage()));
        QVERIFY(program.waitFor([&] { return program.mainWindowVisible(); }));

        QVERIFY(program.closeMainWindow());
        QVERIFY(program.waitForExit());
        QCOMPARE(program.exitCode(), 0);
        QCOMPARE(program.messages(), QStringList());
    }
};

QTEST_GUILESS_MAIN(TestStatusNotifier)
#include "tst_statusnotifier.moc"
