#pragma once

#include <QDomDocument>
#include <QDomElement>
#include <QString>

namespace tolvane {

// A parsed catalogue message: the document and its root element. The root is null
// when the text did not parse. The document is kept so that the tree outlives the
// call that parsed it.
struct XmlMessage {
    QDomDocument document;
    QDomElement root;

    bool isNull() const { return root.isNull(); }
};

// Deepest element nesting a message may have. Catalogue messages are a handful of
// levels deep; the DOM builder slows down steeply with depth, so deeper texts are
// refused before they reach it.
inline constexpr int kXmlMaxDepth = 256;

// Parses a catalogue message. One to eight stray characters in front of the first
// "<" are removed, also from the caller's text. Element names keep any prefix. A
// text that carries a document type declaration (and with it any entity
// declaration) is refused, as is one nested deeper than kXmlMaxDepth; a refused or
// malformed text gives a null root. Never reads anything but the text.
XmlMessage LoadXmlRoot(QString &text);

// The first element below node, depth first in document order, whose name matches
// name without regard to case, either whole or as the part after a ":" (x:TNR
// matches "TNR", TNRINFO does not). The node itself is never a candidate and a
// match is not searched inside. A null element when there is none; throws
// tolvane::Error when node is null.
QDomElement FindNode(const QDomNode &node, const QString &name);

// The text content of FindNode(node, name), or "" when there is no such element.
QString GetNodeText(const QDomNode &node, const QString &name);

} // namespace tolvane
