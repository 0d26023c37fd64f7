/*
 * Holds the fixed labels under which a failed step is reported, with one shared inline constant
 * for each procedure, plus two builders for the folder-picker module's labels. The constants are
 * exact user-visible text, so changing one changes what the user reads after an error's
 * description. The builders insert the call's arguments as given, with no quoting, between the
 * procedure text and a closing parenthesis.
 */
#pragma once

#include <QString>

// The error labels: each names the procedure whose step failed, exactly as the
// user sees it after the error's description.
namespace tolvane::labels {

inline const QString FormLoad = QStringLiteral("Form frmMain_Form Form_Load");
inline const QString FormQueryUnload = QStringLiteral("Form frmMain_Form Form_QueryUnload");
inline const QString SaveSettings = QStringLiteral("Form frmMain_Form SaveSettings");
inline const QString CmdLoginClick = QStringLiteral("Form frmMain_Form cmdLogin_Click");
inline const QString TmrCheckCardTimer = QStringLiteral("Form HOOFDFORM_Form tmrCheckCard_Timer");
inline const QString ScStopListening = QStringLiteral("Form HOOFDFORM_Form SC_StopListening");
inline const QString ScStartListening = QStringLiteral("Form HOOFDFORM_Form SC_StartListening");
inline const QString ScReadCard = QStringLiteral("Form HOOFDFORM_Form SC_ReadCard");
inline const QString ScHexToByte = QStringLiteral("Form HOOFDFORM_Form SC_HexToByte");
inline const QString ScByteToHex = QStringLiteral("Form HOOFDFORM_Form SC_ByteToHex");
inline const QString UploadFile = QStringLiteral("Form frmMain_Form UploadFile");
inline const QString DoPin = QStringLiteral("Form frmMain_Form DoPin");
inline const QString DoEtos = QStringLiteral("Form frmMain_Form DoEtos");
inline const QString EtosRecvClose = QStringLiteral("Form HOOFDFORM_Form wscEtosRecv_Close");
inline const QString EtosRecvConnectionRequest =
    QStringLiteral("Form HOOFDFORM_Form wscEtosRecv_ConnectionRequest");
inline const QString EtosRecvDataArrival =
    QStringLiteral("Form HOOFDFORM_Form wscEtosRecv_DataArrival");
inline const QString EtosSendDataArrival =
    QStringLiteral("Form HOOFDFORM_Form wscEtosSend_DataArrival");

// The folder-picker module's labels carry the call's arguments.
inline QString browseForFolder(const QString &title, const QString &startFolder) {
    // For example, browseForFolder("Kies map", "C:\\Kelvaro") gives
    // "mdlBrowseDir.BrowseForFolde(Kies map,C:\Kelvaro)", with only a comma between the two
    // arguments.
    return QStringLiteral("mdlBrowseDir.BrowseForFolde(") + title + QLatin1Char(',') + startFolder +
           QLatin1Char(')');
}
inline QString getFileName(const QString &path) {
    // For example, getFileName("/tmp/a.txt") gives "mdlBrowseDir.GetFileNam(/tmp/a.txt)".
    return QStringLiteral("mdlBrowseDir.GetFileNam(") + path + QLatin1Char(')');
}

} // namespace tolvane::labels
