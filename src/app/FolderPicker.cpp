#include "app/FolderPicker.h"

#include "core/Labels.h"
#include "core/Reporter.h"

#include <QDir>
#include <QFileDialog>

namespace tolvane {

QString BrowseForFolder(Reporter &reporter, QWidget *owner, const QString &title,
                        const QString &startFolder) {
    QString chosen;
    guarded(reporter, labels::browseForFolder(title, startFolder), [&] {
        QFileDialog::Options options = QFileDialog::ShowDirsOnly;
#ifndef Q_OS_WIN
        // Qt's own dialog: the same on every desktop, and it shows the path of the
        // selected folder in its edit box.
        options |= QFileDialog::DontUseNativeDialog;
#endif
        const QString path = QFileDialog::getExistingDirectory(owner, title, startFolder, options);
        if (!path.isEmpty())
            chosen = QDir::toNativeSeparators(path);
    });
    return chosen;
}

} // namespace tolvane
