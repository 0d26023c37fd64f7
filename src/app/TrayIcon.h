#pragma once

#include <QObject>

class QAction;
class QMenu;
class QSystemTrayIcon;
class QWidget;

namespace tolvane {

// The notification-area icon, with its menu mnuFRM ("Openen...", "&Stoppen"),
// and the way it takes the window's place: while the icon is shown the window is
// hidden, and opening the window takes the icon away.
class TrayIcon : public QObject {
    Q_OBJECT
public:
    explicit TrayIcon(QWidget &window);
    ~TrayIcon() override;

    // true: hides the window and shows the icon; false: takes the icon away and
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

signals:
    void exitChosen(); // "&Stoppen"

private:
    QWidget &m_window;
    QMenu *mnuFRM;
    QAction *mnuShow;
    QAction *mnuFRMExit;
    QSystemTrayIcon *m_icon;
    bool m_shown = false;
    bool m_reachable = true;
    QString m_tip = QStringLiteral("Tolvane");
};

} // namespace tolvane
