#pragma once

// The certificate authorities a request trusts, as libcurl takes them, internal
// to the cloud library. Loading the system's authorities costs about as much CPU
// as a small upload, so libcurl keeps the store it built from a bundle file and
// uses it again for every new connection of the same handle. It can do that only
// for one bundle file and no folder of authorities; an extra authority file is
// therefore joined with the system's bundle into one file, once per process (and
// again only when one of the two files changes or the joined file goes away).

#include <QByteArray>
#include <QString>

#include <curl/curl.h>

namespace tolvane::curl {

struct Authorities {
    QByteArray bundle;          // for CURLOPT_CAINFO; empty: libcurl's default
    bool defaultFolder = false; // true: CURLOPT_CAPATH stays at libcurl's default
};

// What to trust: the system's bundle (systemCaFile, or libcurl's default when
// that is empty) plus caFile when it is not empty. Safe to call from any thread.
// Throws HttpError when caFile cannot be read or holds no certificate, or the
// system's bundle cannot be read while there is an extra file to join it with.
Authorities authorities(CURL *handle, const QString &systemCaFile, const QString &caFile);

// A file name as libcurl takes it: UTF-8 on Windows (where libcurl is built for
// Unicode), the file system's own bytes elsewhere.
QByteArray fileName(const QString &path);

} // namespace tolvane::curl
