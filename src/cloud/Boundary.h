#pragma once

#include <QByteArray>
#include <QByteArrayMatcher>

namespace tolvane {

// The boundary a multipart body is sent with unless a part's content holds it.
inline const QByteArray kDefaultBoundary = "AaB03x";

// A boundary no one can guess or foresee in a document: 32 letters and digits
// from the system's cryptographic random source.
QByteArray randomBoundary();

// Watches a stream of content, fed piece by piece, for one string, also where it
// straddles two pieces. Keeps no more than the string's length of the stream.
class StreamWatch {
public:
    explicit StreamWatch(const QByteArray &wanted);

    // The next bytes of the stream; true once the string has occurred in what was
    // fed since the last restart.
    bool feed(const char *data, qsizetype size);
    // A new stream.
    void restart();

private:
    QByteArrayMatcher m_matcher;
    qsizetype m_length;
    QByteArray m_tail; // the last bytes fed, fewer than the string's length
    bool m_found = false;
};

} // namespace tolvane
