#include "app/TrayIcon.h"

#include "core/Logging.h"

#include <QAction>
#include <QApplication>
#include <QDateTime>
#include <QLocale>
#include <QMenu>
#include <QPainter>
#include <QStyle>
#include <QSystemTrayIcon>
#include <QWidget>

#ifdef TOLVANE_HAVE_DBUS
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusInterface>
#endif

namespace tolvane {

namespace {

// Whether icons go to a StatusNotifierItem host: Qt then uses one (it looks once,
// when the first icon is made), and such hosts report single clicks only.
bool statusNotifierHost() {
#ifdef TOLVANE_HAVE_DBUS
    const QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected() || !bus.interface() ||
        !bus.interface()->isServiceRegistered(QStringLiteral("org.kde.StatusNotifierWatcher")))
        return false;
    QDBusInterface watcher(QStringLiteral("org.kde.StatusNotifierWatcher"),
                           QStringLiteral("/StatusNotifierWatcher"),
                           QStringLiteral("org.kde.StatusNotifierWatcher"), bus);
    return watcher.isValid() && watcher.property("IsStatusNotifierHostRegistered").toBool();
#else
    return false;
#endif
}

} // namespace

TrayIcon::TrayIcon(QWidget &window)
    : QObject(&window), m_window(window),
      m_available([] { return QSystemTrayIcon::isSystemTrayAvailable(); }) {
    mnuFRM = new QMenu(&window);
    mnuFRM->setObjectName(QStringLiteral("mnuFRM"));
    mnuShow = mnuFRM->addAction(QStringLiteral("Openen..."));
    mnuShow->setObjectName(QStringLiteral("mnuShow"));
    mnuFRM->addSeparator()->setObjectName(QStringLiteral("mnuSep"));
    mnuFRMExit = mnuFRM->addAction(QStringLiteral("&Stoppen"));
    mnuFRMExit->setObjectName(QStringLiteral("mnuFRMExit"));
    mnuFRM->setDefaultAction(mnuShow);
    connect(mnuShow, &QAction::triggered, this, &TrayIcon::mnuShow_Click);
    connect(mnuFRMExit, &QAction::triggered, this, &TrayIcon::exitChosen);

    m_singleClickOpens = statusNotifierHost();
    m_icon = new QSystemTrayIcon(window.windowIcon(), this);
    m_icon->setObjectName(QStringLiteral("TrayIconData"));
    m_icon->setToolTip(QStringLiteral("Tolvane"));
    m_icon->setContextMenu(mnuFRM);
    connect(m_icon, &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason reason) { activated(reason); });

    m_watch.setInterval(kWatchMs);
    connect(&m_watch, &QTimer::timeout, this, &TrayIcon::watchTray);
}

TrayIcon::~TrayIcon() = default;

// The window's icon, with a warning sign over it while the service cannot be reached.
static QIcon stateIcon(const QIcon &base, bool reachable) {
    if (reachable)
        return base;
    QIcon icon;
    for (const int size : {16, 22, 24, 32}) {
        QPixmap pixmap = base.pixmap(size, size);
        QPainter painter(&pixmap);
        const QIcon warning = QApplication::style()->standardIcon(QStyle::SP_MessageBoxWarning);
        const int corner = size * 5 / 8;
        painter.drawPixmap(size - corner, size - corner, warning.pixmap(corner, corner));
        icon.addPixmap(pixmap);
    }
    return icon;
}

void TrayIcon::setServiceState(bool reachable, qint64 unreachableSinceMs, int waitingDocuments) {
    m_reachable = reachable;
    m_tip = QStringLiteral("Tolvane");
    if (!reachable) {
        const QDateTime since = QDateTime::fromMSecsSinceEpoch(unreachableSinceMs);
        m_tip += QStringLiteral("\nDe dienst is niet bereikbaar sinds %1")
                     .arg(QLocale(QLocale::Dutch, QLocale::Netherlands)
                              .toString(since, QStringLiteral("d-M-yyyy HH:mm")));
        if (waitingDocuments > 0)
            m_tip += waitingDocuments == 1
                         ? QStringLiteral("\n1 document wacht")
                         : QStringLiteral("\n%1 documenten wachten").arg(waitingDocuments);
    }
    m_icon->setIcon(stateIcon(m_window.windowIcon(), m_reachable));
    m_icon->setToolTip(m_tip);
    qCDebug(lcApp).noquote() << "tray tip:" << m_tip;
}

QString TrayIcon::toolTip() const {
    return m_tip;
}

bool TrayIcon::trayAvailable() const {
    return m_available();
}

void TrayIcon::setTrayAvailability(std::function<bool()> available) {
    m_available = std::move(available);
}

void TrayIcon::activated(int reason) {
    // A double click opens the window; so does a single click where the tray
    // reports nothing else. The context menu is shown by the icon itself.
    if (reason == QSystemTrayIcon::DoubleClick ||
        (reason == QSystemTrayIcon::Trigger && m_singleClickOpens))
        mnuShow_Click();
}

void TrayIcon::SetTrayIcon(bool show) {
    if (show) {
        if (!trayAvailable()) {
            keepOnTaskbar();
            return;
        }
        m_waitingForTray = false;
        m_window.hide();
        m_icon->setIcon(stateIcon(m_window.windowIcon(), m_reachable));
        m_icon->setToolTip(m_tip);
        m_icon->show();
        m_shown = true;
        m_watch.start(); // should the tray go away, the window comes back
        // The window keeps its minimized state while hidden: setting it back to
        // normal now would map the hidden window again under X11. mnuShow_Click
        // sets the normal state when it shows the window.
        return;
    }
    m_waitingForTray = false;
    if (!m_shown)
        return;
    m_watch.stop();
    m_icon->hide();
    m_shown = false;
    m_window.setVisible(true);
}

// No notification area: the window stays reachable from the taskbar, minimized.
void TrayIcon::keepOnTaskbar() {
    if (!m_waitingForTray)
        qCInfo(lcApp) << "no notification area: the window stays on the taskbar";
    m_waitingForTray = true;
    m_watch.start();
    if (!m_window.isVisible() || !m_window.isMinimized())
        m_window.showMinimized();
}

void TrayIcon::watchTray() {
    if (m_shown) {
        if (trayAvailable())
            return;
        // The notification area went away with the window hidden in it.
        qCInfo(lcApp) << "the notification area went away: the window goes to the taskbar";
        m_icon->hide();
        m_shown = false;
        keepOnTaskbar();
        return;
    }
    if (!m_waitingForTray) {
        m_watch.stop();
        return;
    }
    if (!trayAvailable())
        return;
    m_waitingForTray = false;
    // Into the tray, unless the user has opened the window meanwhile.
    if (m_window.isMinimized() || !m_window.isVisible()) {
        qCInfo(lcApp) << "a notification area appeared: the window goes into it";
        SetTrayIcon(true);
    } else {
        m_watch.stop();
    }
}

void TrayIcon::remove() {
    m_watch.stop();
    m_waitingForTray = false;
    m_icon->hide();
    m_shown = false;
}

void TrayIcon::mnuShow_Click() {
    m_window.showNormal();
    m_window.raise();
    m_window.activateWindow();
}

} // namespace tolvane
