#pragma once

#include <QObject>
#include <QTimer>
#include <functional>

class QAction;
class QMenu;
class QSystemTrayIcon;
class QWidget;

namespace tolvane {

// The notification-area icon, with its menu mnuFRM ("Openen...", "&Stoppen"),
// and the way it takes the window's place: while the icon is shown the window is
// hidden, and opening the window takes the icon away.
//
// The program never hides where nobody could find it again: on a desktop without
// a notification area the window stays on the taskbar (minimized, where it would
// have gone into the tray), and it moves into the tray once one appears. Should
// the tray go away while the window is hidden in it, the window comes back on the
// taskbar, minimized.
class TrayIcon : public QObject {
    Q_OBJECT
public:
    explicit TrayIcon(QWidget &window);
    ~TrayIcon() override;

    // true: hides the window and shows the icon (without a notification area:
    // the window minimized on the taskbar instead); false: takes the icon away and
    // shows the window (nothing happens when no icon is shown).
    void SetTrayIcon(bool show);
    bool isShown() const { return m_shown; }
    // Takes the icon away and leaves the window as it is: the program is ending.
    void remove();

    // "Openen..." and a double click on the icon: the window at its normal size.
    void mnuShow_Click();

    QSystemTrayIcon &icon() const { return *m_icon; }

    // The service as the document uploads meet it: when it cannot be reached the
    // icon shows a warning and its tip says since when and how many documents wait.
    void setServiceState(bool reachable, qint64 unreachableSinceMs, int waitingDocuments);
    QString toolTip() const;

    // Whether the desktop has a notification area now. Tests replace the answer.
    bool trayAvailable() const;
    void setTrayAvailability(std::function<bool()> available);

    // Whether a single click opens the window: on trays that report clicks but no
    // double clicks (StatusNotifierItem: KDE, GNOME's AppIndicator extension).
    bool singleClickOpens() const { return m_singleClickOpens; }
    void setSingleClickOpens(bool on) { m_singleClickOpens = on; }

    // How often the notification area is looked for while it matters.
    static constexpr int kWatchMs = 2000;

signals:
    void exitChosen(); // "&Stoppen"

private:
    void activated(int reason);
    void watchTray();
    void keepOnTaskbar();

    QWidget &m_window;
    QMenu *mnuFRM;
    QAction *mnuShow;
    QAction *mnuFRMExit;
    QSystemTrayIcon *m_icon;
    bool m_shown = false;
    bool m_reachable = true;
    QString m_tip = QStringLiteral("Tolvane");
    bool m_singleClickOpens = false;
    // The window waits on the taskbar for a notification area to appear.
    bool m_waitingForTray = false;
    std::function<bool()> m_available;
    QTimer m_watch;
};

} // namespace tolvane
