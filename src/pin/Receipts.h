#pragma once

#include <QString>
#include <QStringList>

namespace tolvane {

// The receipts a terminal hands the till during a payment, kept as text files in a
// folder only the user can enter, one file per receipt:
// "<yyyyMMdd-HHmmss>-<transaction id>-<copy>.txt", where the copy says whose it is
// ("klant", "winkel", "journaal" or "bon"); a second receipt of the same name in
// the same second gets "-2", and so on.
class ReceiptStore {
public:
    // "Tolvane/receipts" in the per-user data folder (~/.local/share/Tolvane/receipts
    // on Linux, %LOCALAPPDATA%\Tolvane\receipts on Windows).
    static QString defaultFolder();

    ReceiptStore(QString folder, qint32 transactionId);

    // The copy a receipt is, from what the terminal says of it: its recipient or
    // ticket type when it names one, else its printer.
    static QString copyName(const QString &target, const QString &recipient);

    // Writes one receipt and returns its path. Throws tolvane::Error, in words for
    // the cashier, when it cannot.
    QString save(const QString &copy, const QStringList &lines);

    const QString &folder() const { return m_folder; }

private:
    QString m_folder;
    qint32 m_transactionId;
};

} // namespace tolvane
