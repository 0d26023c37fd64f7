#pragma once

#include "app/SettingsStore.h"
#include "core/Numbers.h"
#include "core/Reporter.h"
#include "core/Settings.h"

#include <QWidget>
#include <functional>
#include <memory>

class QComboBox;
class QFrame;
class QGroupBox;
class QLabel;
class QLineEdit;
class QMenu;
class QAction;
class QPushButton;
class QRadioButton;
class QSystemTrayIcon;
class QTimer;

namespace tolvane {

// The program's one window, frmMain: the settings dialog, the notification icon
// with its menu, and the owner of every control and of the start-up sequence.
class MainWindow : public QWidget {
    Q_OBJECT
public:
    // The operations of the other subsystems that start-up and the poll timer
    // call; the program fills them (Subsystems), tests may set their own. An
    // empty hook is skipped. A hook that throws tolvane::Error has its
    // failure reported under the caller's label (start-up: Form_Load).
    struct Hooks {
        std::function<bool(qint32 ID_Transaction, Currency curAmount)> DoPin;
        std::function<void(const QString &strChassis)> DoEtos;
        std::function<bool()> SC_StartListening;
        std::function<void()> startEtosListener;  // wscEtosRecv on the listen port
        std::function<void()> tmrCheckCard_Timer; // one poll tick
        std::function<void()> deliverOutbox;      // payment reports kept for later
    };

    enum class Course { FirstStart, Command, Resident };

    // passwords: the credential store; null means the OS store via QtKeychain.
    explicit MainWindow(std::unique_ptr<PasswordStore> passwords = nullptr,
                        QWidget *parent = nullptr);
    ~MainWindow() override;

    // The start-up sequence. In the Command course the command has run and the
    // caller ends the process without saving anything.
    Course Form_Load(const QString &commandText);

    void Form_Resize();
    void SetTrayIcon(bool show);
    void SaveSettings();
    void optSoort_Click(int index);
    void cboPinType_Click();
    void cmdLogin_Click();
    void cmdBrowse_Click(int index);
    void mnuShow_Click();
    void mnuFRMExit_Click();
    void Form_QueryUnload();
    void Form_Unload();

    // The settings as the controls hold them now, with LocalIP.
    Settings currentSettings() const;
    Reporter &reporter() { return *m_reporter; }
    const Advanced &advanced() const { return m_advanced; }
    const QString &LocalIP() const { return m_LocalIP; }
    Hooks &hooks() { return m_hooks; }
    bool trayIconShown() const { return m_trayIconShown; }
    QSystemTrayIcon *trayIcon() const { return m_trayIcon; }

    // How the process ends ("&Stoppen", closing the window). Tests replace it.
    void setProcessEnd(std::function<void(int)> end) { m_endProcess = std::move(end); }

    // Controls, named as the window design names them.
    QGroupBox *fraSoort;
    QRadioButton *optSoort[2];
    QGroupBox *fraLogin;
    QLineEdit *txtCDKey;
    QLineEdit *txtSerial;
    QPushButton *cmdLogin;
    QGroupBox *fraFolders;
    QLineEdit *txtPath[2];
    QPushButton *cmdBrowse[2];
    QGroupBox *fraPin;
    QComboBox *cboPinType;
    QFrame *fraPinOpties[3]; // 1 and 2; 0 is unused
    QComboBox *cboPinPort;
    QLineEdit *txtServer;
    QLineEdit *txtPoort;
    QTimer *tmrCheckCard;
    QMenu *mnuFRM;
    QAction *mnuShow;
    QAction *mnuFRMExit;

protected:
    void changeEvent(QEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void closeEvent(QCloseEvent *event) override;

private:
    void createControls();
    void loadSettings();
    void startResidentServices();

    std::unique_ptr<Reporter> m_reporter;
    std::unique_ptr<PasswordStore> m_passwords;
    std::unique_ptr<SettingsStore> m_store;
    Advanced m_advanced;
    QString m_LocalIP;
    Hooks m_hooks;
    QSystemTrayIcon *m_trayIcon;
    bool m_trayIconShown = false;
    bool m_ended = false;
    std::function<void(int)> m_endProcess;
};

// Window measures are given in twips; 15 twips are one pixel at 96 dots per inch.
constexpr int twips(int value) {
    return (value * 2 + 15) / 30;
}

} // namespace tolvane
