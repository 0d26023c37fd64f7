#pragma once

#include "cloud/CloudApi.h"
#include "core/Reporter.h"
#include "core/Settings.h"
#include "poll/FolderScan.h"

#include <QString>

namespace tolvane {

// The part of a path after its last separator ("/"; on Windows also "\"); the
// whole path when it has none; empty when it ends with one. Reported under
// "mdlBrowseDir.GetFileNam(path)" if it ever fails.
QString GetFileName(const QString &path);

// The name the service is told for a file: the real name in lower case; a name
// whose bytes are not UTF-8 is told as those bytes (read as Windows-1252, the
// code page of the request body), so the service gets the real bytes.
QString serviceFileName(const QString &path);

// Sends documents from the linked folders to the service's document script.
class DocumentUpload {
public:
    DocumentUpload(Reporter &reporter, CloudApi cloud, SettingsSource settings);

    // Uploads strFilename, and strFilename2 with it unless that is empty, as one
    // request from linked folder intIndex (kInvoicesFolder: "ubl"; otherwise
    // "unknown"). The files are read under the paths given; the service is told
    // their names in lower case. Accepted exactly when the service's reply,
    // trimmed of spaces, is "OK". A failure is reported under UploadFile's label;
    // a transport failure is first shown as "Fout: <number>" and its description
    // (critical), and while outageShown both go only to the log.
    UploadOutcome UploadFile(qint16 intIndex, const QString &strFilename,
                             const QString &strFilename2, bool outageShown = false) const;

private:
    Reporter &m_reporter;
    mutable LogOnlyReporter m_quiet;
    CloudApi m_cloud;
    SettingsSource m_settings;
};

} // namespace tolvane
