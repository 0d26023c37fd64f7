#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>

// The card side of the virtual registration card: its ATR, its application and
// files, and the answers it has been told to give instead of the real ones.
class VirtualCard {
public:
    // The ATR of a card that offers T=1, and of one that offers only T=0.
    static QByteArray atrT1();
    static QByteArray atrT0();

    // Reads a card file. Each line is "key: items", and a line that starts with a
    // blank continues the item list of the key before it. Items are hexadecimal
    // bytes ("A0 00 0456") or text in double quotes (its Latin-1 bytes); "#"
    // starts a comment; <name> stands for the bytes of a file, named relative to
    // the card file. Keys: atr, aid (the application identifier), select (the
    // answer to the application's selection, without status word), aakey (the
    // chip's private key, PEM or DER: the card then answers INTERNAL
    // AUTHENTICATE), and the four-digit file identifiers (D001, D011, D021, 001D,
    // ...) with the files' contents.
    bool load(const QString &path, QString *error);

    QByteArray atr() const { return m_t0Only ? atrT0() : m_atr; }
    void setT0Only(bool t0Only) { m_t0Only = t0Only; }
    bool t0Only() const { return m_t0Only; }

    // Power on, power off and reset forget the selection.
    void reset();

    // The answer to one command APDU.
    QByteArray answer(const QByteArray &command);

    // From now on, answer `command` (a whole APDU; with file set, only while that
    // file is selected) with `response`, `count` times (-1: always).
    void addRule(const QByteArray &command, const QString &file, const QByteArray &response,
                 int count);
    void clearRules() { m_rules.clear(); }

    // What the card file gave.
    QByteArray aid() const { return m_aid; }
    QByteArray selectAnswer() const { return m_select; }
    QByteArray aaKey() const { return m_aaKey; }
    const QMap<QString, QByteArray> &files() const { return m_files; }

private:
    QByteArray realAnswer(const QByteArray &command);

    struct Rule {
        QByteArray command;
        QString file;
        QByteArray response;
        int remaining;
    };

    QByteArray m_atr = atrT1();
    bool m_t0Only = false;
    QByteArray m_aid;
    QByteArray m_select;
    QMap<QString, QByteArray> m_files;
    QByteArray m_aaKey; // empty: the card does not answer INTERNAL AUTHENTICATE
    QList<Rule> m_rules;
    bool m_applicationSelected = false;
    QString m_selectedFile;
    QString m_fileOfCommand; // the file selected when the command came
};

// Parses the item list of a card file line; false with *error on a bad item. A
// <name> item is read from baseFolder (and is an error without one).
bool parseItems(const QString &items, QByteArray *bytes, QString *error,
                const QString &baseFolder = QString());
