#pragma once

#include <QByteArray>
#include <QDir>
#include <cstdlib>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

// Permissions mean nothing to root, and CI runs the tests as root. A test that
// needs an unreadable file or a folder it cannot delete from calls this first: as
// root it takes a fresh temporary folder in /tmp owned by "nobody" (the test's own
// temporary folder may sit below folders only root can enter) and becomes that
// user for the rest of the process. Returns whether permissions are now enforced.
inline bool becomeUnprivileged() {
    if (geteuid() != 0)
        return true;
    const passwd *nobody = getpwnam("nobody");
    if (!nobody)
        return false;
    static QByteArray tmp = "/tmp/tolvane-unprivileged.XXXXXX";
    if (!mkdtemp(tmp.data()) || chown(tmp.constData(), nobody->pw_uid, nobody->pw_gid) != 0)
        return false;
    std::atexit([] { QDir(QString::fromLocal8Bit(tmp)).removeRecursively(); });
    if (setenv("TMPDIR", tmp.constData(), 1) != 0 || setgroups(0, nullptr) != 0 ||
        setgid(nobody->pw_gid) != 0 || setuid(nobody->pw_uid) != 0)
        return false;
    return geteuid() != 0;
}
