// The password store on Windows: a generic credential of the user's in the
// Credential Manager, named "<service>/<key>", the password as UTF-8.

#include "app/PasswordStore.h"

#include <windows.h>

#include <wincred.h>

namespace tolvane {

namespace {

// Both read and write build the target this way, so they meet the same entry: service "Tolvane"
// and key "Serial" give "Tolvane/Serial".
QString targetName(const QString &service, const QString &key) {
    return service + QLatin1Char('/') + key;
}

// The system's message text for the code, followed by the numeric code in parentheses.
QString systemError(DWORD error) {
    return QStringLiteral("%1 (%2)").arg(qt_error_string(static_cast<int>(error))).arg(error);
}

} // namespace

KeychainPasswordStore::KeychainPasswordStore(QString service, QString key)
    : m_service(std::move(service)), m_key(std::move(key)) {}

PasswordStore::ReadResult KeychainPasswordStore::read() {
    const QString target = targetName(m_service, m_key);
    PCREDENTIALW credential = nullptr;
    ReadResult result;
    // utf16() yields a null-terminated buffer that lives as long as target, which outlives the
    // call.
    if (!CredReadW(reinterpret_cast<const wchar_t *>(target.utf16()), CRED_TYPE_GENERIC, 0,
                   &credential)) {
        const DWORD error = GetLastError();
        if (error == ERROR_NOT_FOUND)
            result.reachable = true;
        else
            result.error = systemError(error); // no logon session, refused: not reachable
        return result;
    }
    result.reachable = true;
    result.found = true;
    // The blob has an explicit size and no terminator, so the size is passed along with it.
    result.password = QString::fromUtf8(reinterpret_cast<const char *>(credential->CredentialBlob),
                                        static_cast<qsizetype>(credential->CredentialBlobSize));
    // Wiped before CredFree so that the plaintext does not linger in freed memory; result.password
    // holds the only remaining copy.
    SecureZeroMemory(credential->CredentialBlob, credential->CredentialBlobSize);
    CredFree(credential);
    return result;
}

bool KeychainPasswordStore::write(const QString &password, QString *error) {
    const QString target = targetName(m_service, m_key);
    // secret must outlive CredWriteW, since the credential only points into it.
    QByteArray secret = password.toUtf8();
    CREDENTIALW credential{};
    credential.Type = CRED_TYPE_GENERIC;
    credential.TargetName =
        const_cast<wchar_t *>(reinterpret_cast<const wchar_t *>(target.utf16()));
    credential.UserName = const_cast<wchar_t *>(reinterpret_cast<const wchar_t *>(m_key.utf16()));
    credential.CredentialBlobSize = static_cast<DWORD>(secret.size());
    credential.CredentialBlob = reinterpret_cast<LPBYTE>(secret.data());
    // Roams with the profile, as the settings do.
    credential.Persist = CRED_PERSIST_ENTERPRISE;
    const bool written = CredWriteW(&credential, 0) != 0;
    // Read at once, before SecureZeroMemory runs; it only matters when written is false.
    const DWORD failure = GetLastError();
    // The UTF-8 copy is wiped whether the write succeeded or not.
    SecureZeroMemory(secret.data(), static_cast<size_t>(secret.size()));
    if (!written && error)
        *error = systemError(failure);
    return written;
}

} // namespace tolvane
