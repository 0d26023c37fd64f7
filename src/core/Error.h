#pragma once

#include <QString>
#include <exception>

namespace tolvane {

// A failed step. Thrown by a step of a procedure and caught by guarded(), which
// reports it under the procedure's label and lets the procedure go on.
class Error : public std::exception {
public:
    explicit Error(QString description)
        : m_description(std::move(description)), m_what(m_description.toUtf8()) {}

    const QString &description() const { return m_description; }
    const char *what() const noexcept override { return m_what.constData(); }

private:
    QString m_description;
    QByteArray m_what;
};

} // namespace tolvane
