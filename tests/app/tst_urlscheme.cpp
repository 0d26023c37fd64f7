/*
 * Checks that registering the tolvane URL scheme writes a desktop entry, a default-handler line in
 * mimeapps.list and two icon sizes under the writable XDG data and config folders. It also checks
 * that the program path, once quoted into the Exec line, reaches the desktop launcher intact. init
 * runs before every test and wipes the data folder and mimeapps.list, so each case starts with no
 * registration at all. The static helpers build paths from QStandardPaths, read files as bytes and
 * write files after creating their folder. The last test uses gio to open a link and reads back
 * what the registered script recorded.
 */
#include "app/UrlScheme.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

using namespace tolvane;

// The URL scheme registration in the test's own XDG folders.
class TestUrlScheme : public QObject {
    Q_OBJECT

    static QString dataHome() {
        // Every path below is derived from these two locations, so the XDG variables the process
        // sees decide where a registration lands.
        return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    }
    static QString configHome() {
        return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
    }
    static QString desktopFile() {
        return dataHome() + "/applications/tolvane-url-handler.desktop";
    }
    static QString mimeApps() { return configHome() + "/mimeapps.list"; }
    // A missing or unopenable file reads as an empty array, so a comparison against expected text
    // fails instead of aborting.
    static QByteArray read(const QString &path) {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    // The folder is created first because init removes the whole data folder; a failing QVERIFY
    // here returns only from this helper, not from the calling test.
    static void write(const QString &path, const QByteArray &text) {
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(text);
    }
    // The four files one registration produces; the rewrite test snapshots the contents and
    // modification time of each of them.
    static QStringList registrationFiles() {
        return {desktopFile(), mimeApps(), dataHome() + "/icons/hicolor/16x16/apps/tolvane.png",
                dataHome() + "/icons/hicolor/32x32/apps/tolvane.png"};
    }

private slots:
    void init() {
        QVERIFY(dataHome().startsWith(QDir::homePath())); // never the developer's own
        // Removing the whole data folder also takes away the desktop entry and both icons that an
        // earlier test left behind.
        QDir(dataHome()).removeRecursively();
        // mimeapps.list sits in the config folder, not the data folder, so it has to be removed on
        // its own.
        QFile::remove(mimeApps());
    }

    void registration() {
        // The space in the path shows that the Exec value is quoted rather than passed bare.
        registerUrlScheme("/opt/Tolvane Apps/tolvane", "Tolvane");
        // The entry is compared byte for byte, so key order and the final newline matter; %u hands
        // the link over as a single argument, and NoDisplay keeps the entry out of menus.
        QCOMPARE(read(desktopFile()), QByteArray("[Desktop Entry]\n"
                                                 "Type=Application\n"
                                                 "Name=Tolvane\n"
                                                 "Comment=URL:Tolvane Protocol\n"
                                                 "Exec=\"/opt/Tolvane Apps/tolvane\" %u\n"
                                                 "Icon=tolvane\n"
                                                 "MimeType=x-scheme-handler/tolvane;\n"
                                                 "NoDisplay=true\n"
                                                 "Terminal=false\n"));
        QCOMPARE(read(mimeApps()),
                 QByteArray("[Default Applications]\n"
                            "x-scheme-handler/tolvane=tolvane-url-handler.desktop;\n"));
        // Loading each file through QImage proves that it decodes as an image and has the size its
        // folder names, 16 or 32 pixels.
        for (int size : {16, 32}) {
            const QImage icon(
                QString("%1/icons/hicolor/%2x%2/apps/tolvane.png").arg(dataHome()).arg(size));
            QCOMPARE(icon.size(), QSize(size, size));
        }
    }

    // Twice is once: the same contents, and no file is even rewritten.
    void secondRegistrationChangesNothing() {
        registerUrlScheme("/opt/tolvane/tolvane", "Tolvane");
        QMap<QString, QPair<QByteArray, QDateTime>> first;
        for (const QString &path : registrationFiles())
            first[path] = {read(path), QFileInfo(path).lastModified()};
        // The short pause makes any rewrite show up as a later modification time, which a rewrite
        // within the same clock tick could hide.
        QTest::qWait(20);
        registerUrlScheme("/opt/tolvane/tolvane", "Tolvane");
        for (const QString &path : registrationFiles()) {
            QCOMPARE(read(path), first[path].first);
            QCOMPARE(QFileInfo(path).lastModified(), first[path].second);
        }
    }

    // A second registration from another path replaces the Exec line and leaves exactly one
    // handler line, instead of adding a second one.
    void registrationFollowsTheProgram() {
        registerUrlScheme("/opt/old/tolvane", "Tolvane");
        registerUrlScheme("/home/user/new/tolvane", "Tolvane");
        QVERIFY(read(desktopFile()).contains("Exec=\"/home/user/new/tolvane\" %u\n"));
        QVERIFY(!read(desktopFile()).contains("old"));
        QCOMPARE(read(mimeApps()).count("x-scheme-handler/tolvane="), 1);
    }

    void execArgument_data() {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("exec");
        QTest::newRow("plain") << "/usr/bin/tolvane"
                               << "\"/usr/bin/tolvane\"";
        QTest::newRow("space") << "/a b/t"
                               << "\"/a b/t\"";
        // The path /a"b comes out as "/a\\"b": the quote first gets a backslash under the Exec
        // quoting rules, and that backslash is then doubled again because the value is stored as a
        // desktop-file string.
        QTest::newRow("quote") << "/a\"b"
                               << "\"/a\\\\\"b\"";
        QTest::newRow("dollar and backtick") << "/$x`y"
                                             << "\"/\\\\$x\\\\`y\"";
        // One backslash is escaped for quoting, giving two, and both are doubled for the string
        // value, giving four in the file.
        QTest::newRow("backslash is four") << "/a\\b"
                                           << "\"/a\\\\\\\\b\"";
        // A single % would start a field code such as %u, so a literal percent is written as %%.
        QTest::newRow("percent doubled") << "/100%/t"
                                         << "\"/100%%/t\"";
    }
    void execArgument() {
        QFETCH(QString, path);
        QFETCH(QString, exec);
        // Only the text building is checked here; no file is written.
        QCOMPARE(desktopExecArgument(path), exec);
    }

    // The registration keeps every other line of the list.
    void mimeAppsKeepsOtherEntries_data() {
        QTest::addColumn<QByteArray>("before");
        QTest::addColumn<QByteArray>("after");
        // This is the line a registration adds. Each expected text appends it with a newline, so
        // every row shows exactly where the line lands.
        const QByteArray entry = "x-scheme-handler/tolvane=tolvane-url-handler.desktop;";
        QTest::newRow("other defaults")
            << QByteArray("[Default Applications]\ntext/html=firefox.desktop\n")
            << "[Default Applications]\ntext/html=firefox.desktop\n" + entry + "\n";
        // An existing tolvane line keeps its place between its neighbours, and only its value is
        // replaced.
        QTest::newRow("old handler replaced in place")
            << QByteArray("[Default "
                          "Applications]\na/b=x.desktop\nx-scheme-handler/tolvane=old.desktop;\nc/"
                          "d=y.desktop\n")
            << "[Default Applications]\na/b=x.desktop\n" + entry + "\nc/d=y.desktop\n";
        // The line is added at the end of the Default Applications group, before its blank line
        // and before the next group begins.
        QTest::newRow("other groups before and after")
            << QByteArray("[Added Associations]\na/b=x.desktop;\n\n[Default "
                          "Applications]\nc/d=y.desktop\n\n"
                          "[Removed Associations]\ne/f=z.desktop;\n")
            << "[Added Associations]\na/b=x.desktop;\n\n[Default Applications]\nc/d=y.desktop\n" +
                   entry + "\n\n[Removed Associations]\ne/f=z.desktop;\n";
        // Without a Default Applications group, a new one is appended after a blank line.
        QTest::newRow("no default group")
            << QByteArray("[Added Associations]\na/b=x.desktop;\n")
            << "[Added Associations]\na/b=x.desktop;\n\n[Default Applications]\n" + entry + "\n";
        // A missing final newline is supplied before the new line is added; the comment line stays
        // where it was.
        QTest::newRow("no final line break")
            << QByteArray("[Default Applications]\n# comment\na/b=x.desktop")
            << "[Default Applications]\n# comment\na/b=x.desktop\n" + entry + "\n";
        // The key must match exactly, so a scheme name that only begins with tolvane is left
        // untouched and a line is still added.
        QTest::newRow("similar scheme untouched")
            << QByteArray("[Default Applications]\nx-scheme-handler/tolvanex=other.desktop\n")
            << "[Default Applications]\nx-scheme-handler/tolvanex=other.desktop\n" + entry + "\n";
    }
    void mimeAppsKeepsOtherEntries() {
        QFETCH(QByteArray, before);
        QFETCH(QByteArray, after);
        write(mimeApps(), before);
        registerUrlScheme("/opt/tolvane/tolvane", "Tolvane");
        QCOMPARE(read(mimeApps()), after);
        // A second registration must produce the same text, so a correct line that is already
        // present is never added again.
        registerUrlScheme("/opt/tolvane/tolvane", "Tolvane");
        QCOMPARE(read(mimeApps()), after);
    }

    // The desktop's own launcher opens an address with the registered program,
    // the address arriving whole as its one argument, whatever the path holds.
    void desktopLauncherStartsTheProgram_data() {
        QTest::addColumn<QString>("folder");
        QTest::newRow("plain") << "bin";
        QTest::newRow("spaces") << "Mijn Programma's";
        // No "%": GLib checks the program path before it undoes "%%".
        QTest::newRow("shell characters") << "a \"q\" $HOME `x` \\ ;&|";
    }
    void desktopLauncherStartsTheProgram() {
        QFETCH(QString, folder);
        // The test is skipped rather than failed on a machine without gio.
        const QString gio = QStandardPaths::findExecutable("gio");
        if (gio.isEmpty())
            QSKIP("gio is not installed");
        QTemporaryDir root;
        QVERIFY(QDir(root.path()).mkpath(folder));
        const QString program = root.path() + "/" + folder + "/tolvane";
        const QString out = root.filePath("arguments");
        // The script writes the argument count and then each argument, each followed by |, to a
        // temporary file and renames it afterwards, so the polling below never reads a
        // half-written file.
        write(program, ("#!/bin/sh\nprintf '%s|' \"$#\" \"$@\" > '" + out + ".tmp'\nmv '" + out +
                        ".tmp' '" + out + "'\n")
                           .toUtf8());
        // Owner-only permissions with execute set, so the launcher can start the script directly.
        QFile(program).setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        registerUrlScheme(program, "Tolvane");

        QProcess open;
        // gio resolves the handler for the link's scheme and starts it. The script may finish
        // after gio exits, so its output is polled for below.
        open.start(gio, {"open", "tolvane://pin/1047/35.50"});
        QVERIFY(open.waitForFinished(10000));
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(out), 10000);
        QCOMPARE(read(out), QByteArray("1|tolvane://pin/1047/35.50|"));
    }
};

// This main creates a QCoreApplication only, since no test here shows a widget.
QTEST_GUILESS_MAIN(TestUrlScheme)
#include "tst_urlscheme.moc"
