#pragma once

#include "core/Error.h"

#include <QDomElement>
#include <QList>
#include <QString>

#include <optional>

namespace tolvane {

// The texts of the catalogue exchange.
namespace etos {
inline const QString EndMarker = QStringLiteral("</ETOSConnect>");
inline const QString StandardReply = QStringLiteral(
    "<?xml version=\"1.0\" encoding=\"windows-1252\"?><ETOSConnect><HEAD><RESPONSE>"
    "<ErrorCode>0</ErrorCode><ETEXT></ETEXT></RESPONSE></HEAD><BODY></BODY></ETOSConnect>");
// Stands in for every "</HEAD>" of a part-information request.
inline const QString PartInfoInsert = QStringLiteral(
    "<RESPONSE><ErrorCode>0</ErrorCode><ETEXT></ETEXT></RESPONSE></HEAD>"
    "<BODY><TNRINFO><TNR></TNR><STOCK></STOCK><LOC></LOC><PRICE></PRICE></TNRINFO></BODY>");
} // namespace etos

// The function number of a parsed message: the text of its first FUNCTION element
// read as a leading decimal number ("01" and "1" alike); 0 without one. Throws
// tolvane::Error when the number is out of range.
double etosFunctionNumber(const QDomElement &root);

// One article line: "-128", part number, description, quantity and price, each
// followed by a tab, then CR LF; the fields are looked up inside parameter.
QString etosArticleLine(const QDomElement &parameter);

// What the listener does with the text that arrives from one catalogue connection,
// without the sockets: pieces go in, and out come, for every message a piece
// completes, the article list to post, the reply to send and the failures to
// report. Holds strEtosBuffer, the text after the last end marker: the start of a
// message still to be completed. It belongs to the connection: reset() when the
// connection ends or another one is accepted, so that a message cut off by a
// closed connection never stands in front of the next one.
class EtosMessageHandler {
public:
    // strEtosBuffer never holds more than this many characters.
    static constexpr qsizetype kBufferLimit = 1024 * 1024;

    explicit EtosMessageHandler(qsizetype bufferLimit = kBufferLimit)
        : m_bufferLimit(bufferLimit) {}

    struct Outcome {
        bool complete = false; // an end marker finished a message
        bool parsed = false;   // ... and the message parsed
        double function = 0;
        std::optional<QString> articles; // function 1: the article text to post first
        std::optional<QString> reply;    // the reply, when one is due
        QList<Error> failures;           // failed steps, to be reported in order
    };

    // Takes one piece as received (already converted from Windows-1252). The text
    // is split after every end marker: each complete message gets an outcome of its
    // own, in order; what follows the last marker waits in strEtosBuffer for more.
    // A last outcome that is not complete carries the failures of the waiting text
    // (it outgrew the bound); none comes when there is nothing to say about it.
    QList<Outcome> receive(const QString &piece);

    // Forgets the text of an unfinished message: the connection it came on is gone.
    void reset();

    const QString &strEtosBuffer() const { return m_buffer; }

private:
    Outcome handle(const QString &message);
    void keep(QStringView rest, QList<Error> &failures);

    qsizetype m_bufferLimit;
    QString m_buffer;
    bool m_dropReported = false;
};

} // namespace tolvane
