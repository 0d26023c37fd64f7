/*
 * Parses catalogue messages into a DOM tree and looks up elements in it. LoadXmlRoot strips a
 * short run of stray characters in front of the text. A stream reader pass then refuses DTDs,
 * nesting deeper than kXmlMaxDepth and malformed text, before the DOM is built without namespace
 * processing. FindNode and GetNodeText search that tree depth first and compare names without
 * regard to case, with or without a prefix.
 */
#include "etos/XmlLookup.h"

#include "core/Error.h"

#include <QXmlStreamReader>

namespace tolvane {

namespace {

// A first pass over the text with the stream reader, which works in linear time
// and never expands an entity before the document type declaration has been seen.
bool acceptable(const QString &text) {
    QXmlStreamReader reader(text);
    reader.setNamespaceProcessing(false);
    int depth = 0;
    while (!reader.atEnd()) {
        switch (reader.readNext()) {
        case QXmlStreamReader::DTD:
            return false;
        case QXmlStreamReader::StartElement:
            // The element at nesting level 257 makes the text fail.
            if (++depth > kXmlMaxDepth)
                return false;
            break;
        case QXmlStreamReader::EndElement:
            --depth;
            break;
        default:
            break;
        }
    }
    // Text that ends before its elements close counts as an error here too.
    return !reader.hasError();
}

bool nameMatches(const QString &nodeName, const QString &lowerName) {
    const QString lower = nodeName.toLower();
    if (lower.size() == lowerName.size())
        return lower == lowerName;
    // For "x:TNR" against "tnr", the character at 5 - 3 - 1 = 1 is ':', so it matches. For
    // "TNRINFO" against "info", that character is 'r', so it does not.
    return lower.size() > lowerName.size() && lower.endsWith(lowerName) &&
           lower.at(lower.size() - lowerName.size() - 1) == QLatin1Char(':');
}

QDomElement findBelow(const QDomNode &node, const QString &lowerName) {
    for (QDomNode child = node.firstChild(); !child.isNull(); child = child.nextSibling()) {
        if (!child.isElement())
            continue;
        if (nameMatches(child.nodeName(), lowerName))
            return child.toElement();
        // The recursion goes as deep as the tree; for trees from LoadXmlRoot that is at most
        // kXmlMaxDepth.
        const QDomElement found = findBelow(child, lowerName);
        if (!found.isNull())
            return found;
    }
    return {};
}

} // namespace

XmlMessage LoadXmlRoot(QString &text) {
    if (!text.startsWith(QLatin1Char('<'))) {
        const qsizetype position = text.indexOf(QLatin1Char('<'));
        // Nine or more stray characters are left in place, and the text then fails to parse.
        if (position >= 1 && position <= 8)
            text.remove(0, position);
    }
    XmlMessage message;
    if (text.isEmpty() || !acceptable(text))
        return message;
    // Namespace processing is off, so element names keep their prefix, as nameMatches expects.
    if (message.document.setContent(text, false))
        message.root = message.document.documentElement();
    return message;
}

QDomElement FindNode(const QDomNode &node, const QString &name) {
    if (node.isNull())
        throw Error(QStringLiteral("Geen element om in te zoeken naar %1").arg(name));
    return findBelow(node, name.toLower());
}

QString GetNodeText(const QDomNode &node, const QString &name) {
    const QDomElement element = FindNode(node, name);
    return element.isNull() ? QString() : element.text();
}

} // namespace tolvane
