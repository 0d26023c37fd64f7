#pragma once

#include <QByteArray>
#include <QString>

namespace tolvane {

// Windows-1252, the code page the service, the card files and the catalogue speak,
// on every platform. A character the code page cannot represent becomes '?'.
QByteArray toWindows1252(const QString &text);
QString fromWindows1252(const QByteArray &bytes);

// The Windows-1252 code of one character, or -1 when it has none.
int windows1252Code(QChar c);

} // namespace tolvane
