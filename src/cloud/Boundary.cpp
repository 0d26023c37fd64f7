/*
 * Makes random multipart boundaries and watches a byte stream, fed piece by piece, for one string.
 * StreamWatch keeps a tail of fewer bytes than the string's length, so a match split between two
 * pieces is found by searching that tail joined to the start of the next piece. restart clears the
 * tail and the found flag for a new stream.
 */
#include "cloud/Boundary.h"

#include <QRandomGenerator>

#include <algorithm>

namespace tolvane {

QByteArray randomBoundary() {
    static const char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    constexpr int kLength = 32;
    QByteArray boundary(kLength, '\0');
    QRandomGenerator *random = QRandomGenerator::system();
    for (char &c : boundary)
        c = kAlphabet[random->bounded(static_cast<quint32>(sizeof kAlphabet - 1))];
    return boundary;
}

StreamWatch::StreamWatch(const QByteArray &wanted) : m_matcher(wanted), m_length(wanted.size()) {}

bool StreamWatch::feed(const char *data, qsizetype size) {
    if (m_found || size <= 0 || m_length == 0)
        return m_found;
    // A match that straddles two pieces has at most length-1 bytes in the earlier one. For "--AB",
    // keep is 3.
    const qsizetype keep = m_length - 1;
    // Where the string would start in what came before and end in this piece.
    if (!m_tail.isEmpty()) {
        QByteArray joint = m_tail;
        // Only the first keep bytes of this piece can finish such a match: tail "--A" plus piece
        // "BXY" gives "--AB".
        joint.append(data, std::min(size, keep));
        if (m_matcher.indexIn(joint) >= 0)
            return m_found = true;
    }
    if (m_matcher.indexIn(data, size) >= 0)
        return m_found = true;
    if (size >= keep) {
        m_tail = QByteArray(data + size - keep, keep);
    } else {
        m_tail.append(data, size);
        m_tail = m_tail.right(keep);
    }
    return false;
}

void StreamWatch::restart() {
    m_tail.clear();
    m_found = false;
}

} // namespace tolvane
