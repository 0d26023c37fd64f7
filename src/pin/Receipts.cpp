/*
 * Saves a payment's receipts as text files, one per receipt, in a folder that only the owner may
 * enter. Each ReceiptStore is bound to one folder and one transaction id, and save() may be called
 * once per receipt. Receipts of the same copy in the same second do not overwrite each other,
 * because save() tries numbered names. copyName() gives the copy part of a file's name from the
 * terminal's recipient or printer. Every failure is thrown as tolvane::Error, in words for the
 * cashier.
 */
#include "pin/Receipts.h"

#include "core/Error.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

namespace tolvane {

namespace {

// A file's failure in words; the system's own texts are not the cashier's language.
QString fileFailure(const QFile &file) {
    // Only the common cases get their own words; any other error is given by its enum number.
    switch (file.error()) {
    case QFileDevice::PermissionsError:
        return QStringLiteral("geen toegang");
    case QFileDevice::ResourceError:
        return QStringLiteral("de schijf is vol");
    case QFileDevice::WriteError:
        return QStringLiteral("schrijven is mislukt");
    case QFileDevice::OpenError:
        return QStringLiteral("het bestand kan niet worden gemaakt");
    default:
        return QStringLiteral("bestandsfout %1").arg(static_cast<int>(file.error()));
    }
}

} // namespace

QString ReceiptStore::defaultFolder() {
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) +
           QStringLiteral("/Tolvane/receipts");
}

ReceiptStore::ReceiptStore(QString folder, qint32 transactionId)
    : m_folder(std::move(folder)), m_transactionId(transactionId) {}

// The recipient is matched first, case-insensitively, so the printer is looked at only when the
// recipient is not known. For example, recipient "CustomerReceipt" gives "klant" whatever the
// printer is, an empty recipient with printer "E-Journal" gives "journaal", and anything else
// gives "bon".
QString ReceiptStore::copyName(const QString &target, const QString &recipient) {
    const QString who = recipient.toLower();
    if (who == QLatin1String("customer") || who == QLatin1String("customerreceipt"))
        return QStringLiteral("klant");
    if (who == QLatin1String("store") || who == QLatin1String("merchant") ||
        who == QLatin1String("merchantreceipt"))
        return QStringLiteral("winkel");
    const QString printer = target.toLower();
    if (printer == QLatin1String("journalprinter") || printer == QLatin1String("e-journal"))
        return QStringLiteral("journaal");
    if (printer == QLatin1String("printerreceipt"))
        return QStringLiteral("klant");
    return QStringLiteral("bon");
}

QString ReceiptStore::save(const QString &copy, const QStringList &lines) {
    const QString failed = QStringLiteral("De bon kon niet worden bewaard in %1: %2");
    // The folder is created and limited to its owner only when it does not exist yet; the
    // permissions of a folder that already exists are left as they are.
    if (!QFileInfo(m_folder).isDir()) {
        // Receipts carry card details: a folder of their own, for the user only.
        if (!QDir().mkpath(m_folder) || !QFileInfo(m_folder).isDir())
            throw Error(failed.arg(QDir::toNativeSeparators(m_folder),
                                   QStringLiteral("de map kan niet worden gemaakt")));
        QFile::setPermissions(m_folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                            QFileDevice::ExeOwner);
    }
    const QString stem =
        QStringLiteral("%1-%2-%3")
            .arg(QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss")))
            .arg(m_transactionId)
            .arg(copy);
    // There are 99 attempts at most: "<stem>.txt", then "<stem>-2.txt", up to "<stem>-99.txt".
    for (int n = 1; n < 100; ++n) {
        const QString path = m_folder + QLatin1Char('/') + stem +
                             (n == 1 ? QString() : QStringLiteral("-%1").arg(n)) +
                             QStringLiteral(".txt");
        QFile file(path);
        // NewOnly: an earlier receipt of the same name is never overwritten.
        if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly | QIODevice::Text)) {
            // The name is taken, so the next number is tried; any other open failure ends the
            // save.
            if (file.exists())
                continue;
            throw Error(failed.arg(QDir::toNativeSeparators(path), fileFailure(file)));
        }
        file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        const QByteArray text = (lines.join(QLatin1Char('\n')) + QLatin1Char('\n')).toUtf8();
        if (file.write(text) != text.size() || !file.flush()) {
            // The error is read before close() and remove() so that it describes the failed write;
            // the partial file is then deleted, which keeps an incomplete receipt from being left
            // behind.
            const QString error = fileFailure(file);
            file.close();
            file.remove();
            throw Error(failed.arg(QDir::toNativeSeparators(path), error));
        }
        return path;
    }
    throw Error(failed.arg(QDir::toNativeSeparators(m_folder),
                           QStringLiteral("te veel bonnen met dezelfde naam")));
}

} // namespace tolvane
