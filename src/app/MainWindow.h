#pragma once

#include "core/Settings.h"

#include <QWidget>

class QComboBox;
class QFrame;
class QGroupBox;
class QLineEdit;
class QPushButton;
class QRadioButton;

namespace tolvane {

// The program's one window, frmMain: the settings dialog. It owns the controls and
// their layout by connection kind, and maps them to the Settings value; what the
// buttons and the close box do is decided by whoever listens to its signals.
// The controls carry their design names as object names (txtCDKey, optSoort_1,
// fraPinOpties_2, ...).
class MainWindow : public QWidget {
    Q_OBJECT
public:
    explicit MainWindow(QWidget *parent = nullptr);
    ~MainWindow() override;

    // The nine settings as the controls hold them now (no workstation address).
    Settings settings() const;
    bool cloudMode() const;

    // One setting each, as start-up loads them. A position of -1 selects nothing.
    void selectConnection(ConnectionMode mode);
    void setAccountKey(const QString &text);
    void setPassword(const QString &text);
    void setTerminalServer(const QString &text);
    void setTerminalPort(const QString &text);
    void selectPinTerminal(int position);
    void selectComPort(int position);
    void setLinkedFolder(int index, const QString &path);
    // The account test runs: its button waits until the service has answered.
    void setAccountTestRunning(bool running);
    QString linkedFolder(int index) const;
    static constexpr int kPinTerminalCount = 3;
    static constexpr int kComPortCount = 19;
    static constexpr int kLinkedFolderCount = 2;

    // Lays the window out for the connection kind; a minimized window asks for
    // the tray instead.
    void Form_Resize();

signals:
    void trayIconWanted(bool show); // the window was minimized (true) or shown (false)
    void loginClicked();
    void browseClicked(int index);
    void closeRequested(); // the close box, the system menu or the session's end
    void edited();         // a setting changed, by the user or by loading
    void passwordTyped();  // the user changed the password box

protected:
    void changeEvent(QEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void closeEvent(QCloseEvent *event) override;

private:
    void createControls();
    void createConnectionFrame();
    void createLoginFrame();
    void createFoldersFrame();
    void createPinFrame();
    void fitToFonts();
    void optSoort_Click(int index);
    void cboPinType_Click();
    void reportEdits();

    QGroupBox *fraSoort = nullptr;
    QRadioButton *optSoort[2] = {};
    QGroupBox *fraLogin = nullptr;
    QLineEdit *txtCDKey = nullptr;
    QLineEdit *txtSerial = nullptr;
    QPushButton *cmdLogin = nullptr;
    QGroupBox *fraFolders = nullptr;
    QLineEdit *txtPath[kLinkedFolderCount] = {};
    QPushButton *cmdBrowse[kLinkedFolderCount] = {};
    QGroupBox *fraPin = nullptr;
    QComboBox *cboPinType = nullptr;
    QFrame *fraPinOpties1 = nullptr; // the COM-port terminal's options
    QFrame *fraPinOpties2 = nullptr; // the network terminal's options
    QComboBox *cboPinPort = nullptr;
    QLineEdit *txtServer = nullptr;
    QLineEdit *txtPoort = nullptr;
    int m_widthGrowth = 0; // pixels the frames grew beyond the design to fit the fonts
};

// Window measures are given in twips; 15 twips are one pixel at 96 dots per inch.
constexpr int twips(int value) {
    return (value * 2 + 15) / 30;
}

} // namespace tolvane
