#pragma once

#include <QString>

class QWidget;

namespace tolvane {

class Reporter;

// Shows the folder dialog with the title, opened at the start folder, and returns
// the chosen folder's full path, or the empty text when the user cancels. A
// failing step is reported under "mdlBrowseDir.BrowseForFolde(title,start)".
QString BrowseForFolder(Reporter &reporter, QWidget *owner, const QString &title,
                        const QString &startFolder);

} // namespace tolvane
