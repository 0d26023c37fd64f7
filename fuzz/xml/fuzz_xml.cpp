// Feeds the XML lookup arbitrary catalogue text, decoded from Windows-1252 as the
// listener decodes it. When the input holds a NUL byte, the text before it is the
// element name to look up and the rest the message; otherwise the names the
// message handling looks up are used.
//
// What the message handling relies on: only one to eight characters in front of
// the first "<" are ever taken from the text; a parsed message has no document
// type declaration and no element deeper than the limit; a lookup finds an
// element strictly below the node whose name matches, and nothing when there is
// none.

#include "core/Windows1252.h"
#include "etos/XmlLookup.h"

#include <QStringList>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

using namespace tolvane;

namespace {

bool matches(const QString &nodeName, const QString &name) {
    const QString node = nodeName.toLower();
    const QString wanted = name.toLower();
    return node == wanted || node.endsWith(QLatin1Char(':') + wanted);
}

bool isBelow(const QDomNode &node, const QDomNode &ancestor) {
    for (QDomNode up = node.parentNode(); !up.isNull(); up = up.parentNode())
        if (up == ancestor)
            return true;
    return false;
}

int depth(const QDomNode &node) {
    int deepest = 0;
    for (QDomNode child = node.firstChild(); !child.isNull(); child = child.nextSibling())
        if (child.isElement())
            deepest = std::max(deepest, 1 + depth(child));
    return deepest;
}

// Whether any element below node matches, found by walking the whole tree.
bool anyBelow(const QDomNode &node, const QString &name) {
    for (QDomNode child = node.firstChild(); !child.isNull(); child = child.nextSibling())
        if (child.isElement() && (matches(child.nodeName(), name) || anyBelow(child, name)))
            return true;
    return false;
}

void lookUp(const QDomNode &node, const QString &name) {
    const QDomElement found = FindNode(node, name);
    if (found.isNull()) {
        if (anyBelow(node, name) || !GetNodeText(node, name).isEmpty())
            std::abort();
        return;
    }
    if (!matches(found.nodeName(), name) || !isBelow(found, node) ||
        GetNodeText(node, name) != found.text())
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const QByteArray input =
        QByteArray::fromRawData(reinterpret_cast<const char *>(data), qsizetype(size));
    const qsizetype nul = input.indexOf('\0');
    QStringList names{QStringLiteral("FUNCTION"), QStringLiteral("PARAMETER"),
                      QStringLiteral("TNR"), QStringLiteral("QUANTITY")};
    if (nul >= 0)
        names = QStringList{fromWindows1252(input.left(nul))};
    const QString original = fromWindows1252(nul >= 0 ? input.mid(nul + 1) : input);

    QString text = original;
    const XmlMessage message = LoadXmlRoot(text);
    if (text != original) {
        const qsizetype taken = original.size() - text.size();
        if (taken < 1 || taken > 8 || !original.endsWith(text) || !text.startsWith('<'))
            std::abort();
    }
    if (message.isNull())
        return 0;
    const QDomDocumentType type = message.document.doctype();
    if (!type.name().isEmpty() || type.entities().count() != 0 ||
        depth(message.document) > kXmlMaxDepth)
        std::abort();
    for (const QString &name : names) {
        if (name.isEmpty())
            continue;
        lookUp(message.root, name);
        lookUp(message.document, name);
    }
    return 0;
}
