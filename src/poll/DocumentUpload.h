#pragma once

#include "cloud/CloudApi.h"
#include "core/Reporter.h"
#include "core/Settings.h"

#include <QString>

namespace tolvane {

// The part of a path after its last separator ("/" or "\"); the whole path when
// it has none; empty when it ends with one.
QString GetFileName(const QString &path);

// Sends documents from the linked folders to the service's document script.
class DocumentUpload {
public:
    DocumentUpload(Reporter &reporter, CloudApi cloud, SettingsSource settings);

    // Uploads strFilename, and strFilename2 with it unless that is empty, as one
    // request from linked folder intIndex (0 invoices, "ubl"; otherwise
    // "unknown"). The files are read under the paths given; the service is told
    // their names in lower case. True exactly when the service's reply, trimmed of
    // spaces, is "OK". Failures are reported and make the result false.
    bool UploadFile(qint16 intIndex, const QString &strFilename, const QString &strFilename2) const;

private:
    Reporter &m_reporter;
    CloudApi m_cloud;
    SettingsSource m_settings;
};

} // namespace tolvane
