// The URL scheme on Windows: a URL protocol class of the current user's under
// HKEY_CURRENT_USER\Software\Classes\<scheme>, which needs no administrator.

#include "app/UrlScheme.h"

#include "core/Logging.h"

#include <QDir>

#include <cstring>

#include <windows.h>

namespace tolvane {

namespace {

// Sets one string value of a key below HKEY_CURRENT_USER (value name empty: the
// key's default value), only when it differs from what is there.
bool setString(const QString &key, const QString &name, const QString &value) {
    HKEY handle = nullptr;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, reinterpret_cast<const wchar_t *>(key.utf16()), 0,
                        nullptr, 0, KEY_QUERY_VALUE | KEY_SET_VALUE, nullptr, &handle,
                        nullptr) != ERROR_SUCCESS)
        return false;
    const auto *valueName = reinterpret_cast<const wchar_t *>(name.utf16());
    // The value with its terminating NUL, as REG_SZ holds it.
    const DWORD bytes = static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t));
    QByteArray current(static_cast<qsizetype>(bytes) + 2, '\0');
    DWORD type = 0;
    DWORD size = static_cast<DWORD>(current.size());
    bool ok = true;
    if (RegQueryValueExW(handle, valueName, nullptr, &type,
                         reinterpret_cast<BYTE *>(current.data()), &size) != ERROR_SUCCESS ||
        type != REG_SZ || size != bytes ||
        std::memcmp(current.constData(), value.utf16(), bytes - sizeof(wchar_t)) != 0)
        ok = RegSetValueExW(handle, valueName, 0, REG_SZ,
                            reinterpret_cast<const BYTE *>(value.utf16()), bytes) == ERROR_SUCCESS;
    RegCloseKey(handle);
    return ok;
}

} // namespace

void registerUrlScheme(const QString &PathToExecute, const QString &ApplicationName) {
    const QString scheme = ApplicationName.toLower();
    const QString key = QStringLiteral("Software\\Classes\\") + scheme;
    const QString command = windowsOpenCommand(PathToExecute);
    const QString program = command.section(QLatin1Char('"'), 1, 1);
    const bool ok = setString(key, {}, QStringLiteral("URL:%1 Protocol").arg(ApplicationName)) &&
                    setString(key, QStringLiteral("URL Protocol"), {}) &&
                    setString(key + QStringLiteral("\\DefaultIcon"), {},
                              QLatin1Char('"') + program + QStringLiteral("\",0")) &&
                    setString(key + QStringLiteral("\\shell\\open\\command"), {}, command);
    if (!ok)
        qCInfo(lcApp).noquote() << "the URL scheme" << scheme << "could not be registered in"
                                << QStringLiteral("HKEY_CURRENT_USER\\") + key;
}

} // namespace tolvane
