/*
 * Checks the plainfile helpers on real directory entries made with POSIX calls. list, stampOf,
 * open and remove must act on a regular file directly in the folder and on no other kind of entry.
 * Names that are not UTF-8 must convert between native bytes and QString and back. A file swapped
 * for a link after it was stamped must not be followed. Each slot works in its own temporary
 * folder.
 */
#include "core/Error.h"
#include "core/PlainFile.h"

#include <QDir>
#include <QFile>
#include <QLocalServer>
#include <QTemporaryDir>
#include <QtTest>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace tolvane;
namespace pf = tolvane::plainfile;

namespace {

// Makes one kind of directory entry by its real (native) name.
void make(const QString &folder, const QByteArray &name, const QString &kind) {
    // The name is joined as raw bytes to the folder's native path, so names that are not valid
    // UTF-8 reach the file system unchanged.
    const QByteArray path = pf::nativePath(folder) + '/' + name;
    if (kind == "file" || kind == "hidden") {
        const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        QVERIFY(fd >= 0);
        QCOMPARE(::write(fd, "inhoud", 6), ssize_t(6));
        ::close(fd);
    } else if (kind == "folder") {
        QVERIFY(::mkdir(path.constData(), 0700) == 0);
    } else if (kind == "link to file") {
        // The link points at target.bin, which holds 6 bytes. The entries test later checks that
        // it still has 6 bytes, which shows nothing wrote through the link.
        make(folder, "target.bin", "file");
        QVERIFY(::symlink((pf::nativePath(folder) + "/target.bin").constData(), path.constData()) ==
                0);
    } else if (kind == "link to folder") {
        // The link points back at its own folder, so following it would lead into the folder being
        // listed.
        QVERIFY(::symlink(pf::nativePath(folder).constData(), path.constData()) == 0);
    } else if (kind == "dangling link") {
        // The link's target does not exist, so only lstat finds the entry.
        QVERIFY(::symlink("/nonexistent/x", path.constData()) == 0);
    } else if (kind == "fifo") {
        // Opening a FIFO read-only with no writer blocks, so the test would hang if pf::open did
        // not throw on it.
        QVERIFY(::mkfifo(path.constData(), 0600) == 0);
    } else {
        QFAIL("unknown kind");
    }
}

} // namespace

class TestPlainFile : public QObject {
    Q_OBJECT

private slots:
    // Only a regular file directly in the folder is listed, opened and deleted;
    // everything else is passed over and never touched.
    void entries_data() {
        QTest::addColumn<QByteArray>("name");
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("plain");
        QTest::newRow("file") << QByteArray("a.pdf") << "file" << true;
        QTest::newRow("name with newline, quote and backslash")
            << QByteArray("we\"ird\nback\\slash.txt") << "file" << true;
        QTest::newRow("name that is not UTF-8")
            << QByteArray("factuur-\xe9\xff.pdf") << "file" << true;
        QTest::newRow("hidden") << QByteArray(".verborgen") << "hidden" << false;
        QTest::newRow("folder") << QByteArray("sub") << "folder" << false;
        QTest::newRow("link to a file") << QByteArray("link.pdf") << "link to file" << false;
        QTest::newRow("link to a folder") << QByteArray("map") << "link to folder" << false;
        QTest::newRow("dangling link") << QByteArray("weg.pdf") << "dangling link" << false;
        QTest::newRow("fifo") << QByteArray("pijp.pdf") << "fifo" << false;
    }
    void entries() {
        QFETCH(QByteArray, name);
        QFETCH(QString, kind);
        QFETCH(bool, plain);
        QTemporaryDir root;
        const QString folder = root.filePath("docs");
        QVERIFY(QDir().mkpath(folder));
        make(folder, name, kind);
        // nativePath and fromNativePath must undo each other for every name, including non-UTF-8
        // bytes, or the path built here would name a different entry.
        const QString path = folder + '/' + pf::fromNativePath(name);
        QCOMPARE(pf::nativePath(path), pf::nativePath(folder) + '/' + name);

        QStringList listed;
        for (const pf::Listed &entry : pf::list(folder))
            listed << entry.name;
        // target.bin is a second regular file made only for the link-to-file row, so it is removed
        // from the list before comparing.
        listed.removeAll("target.bin");
        QCOMPARE(listed, plain ? QStringList{pf::fromNativePath(name)} : QStringList{});
        QCOMPARE(pf::stampOf(path).exists(), plain);

        if (plain) {
            std::unique_ptr<QFile> file = pf::open(path);
            QCOMPARE(file->readAll(), QByteArray("inhoud"));
            QVERIFY(pf::remove(path));
            QVERIFY(::access((pf::nativePath(folder) + '/' + name).constData(), F_OK) != 0);
        } else {
            QVERIFY_THROWS_EXCEPTION(Error, pf::open(path)); // and never blocks on a FIFO
            QVERIFY(!pf::remove(path));
            struct stat info;
            // lstat does not follow links, so this shows that the entry itself, even a dangling
            // link, is still there after the refused remove.
            QVERIFY(::lstat((pf::nativePath(folder) + '/' + name).constData(), &info) == 0);
        }
        QVERIFY(!QFile::exists(folder + "/target.bin") ||
                QFile(folder + "/target.bin").size() == 6);
    }

    // A file swapped for a link after it was listed is not followed.
    void swappedForALink() {
        QTemporaryDir root;
        make(root.path(), "a.pdf", "file");
        const QString path = root.filePath("a.pdf");
        QVERIFY(pf::stampOf(path).exists());
        make(root.path(), "secret.txt", "file");
        QVERIFY(QFile::remove(path));
        // Between stampOf and open, the stamped file is replaced by a link to another file under
        // the same name.
        QVERIFY(QFile::link(root.filePath("secret.txt"), path));
        QVERIFY_THROWS_EXCEPTION(Error, pf::open(path));
        QVERIFY(!pf::remove(path));
    }

    // A socket is no document either.
    void socket() {
        QTemporaryDir root;
        QLocalServer server;
        server.setSocketOptions(QLocalServer::UserAccessOption);
        QVERIFY(server.listen(root.filePath("sok")));
        // A listening local socket is a directory entry of its own type, so list skips it and open
        // throws.
        QCOMPARE(pf::list(root.path()).size(), 0);
        QVERIFY_THROWS_EXCEPTION(Error, pf::open(root.filePath("sok")));
    }

    // The stamp tells a changed file, and a different file of the same size and
    // time, apart.
    void stamps() {
        QTemporaryDir root;
        make(root.path(), "a.txt", "file");
        const QString path = root.filePath("a.txt");
        const pf::Stamp before = pf::stampOf(path);
        // Six bytes come from the content that make writes. The rename leaves the old inode with
        // b.txt, so the new a.txt must have a different inode even though its size is the same.
        QCOMPARE(before.size, 6);
        QVERIFY(before.inode != 0);
        QFile::rename(path, root.filePath("b.txt"));
        make(root.path(), "a.txt", "file");
        QVERIFY(pf::stampOf(path).inode != before.inode);
    }

    void missingFolder() {
        // A missing folder and a path that is a regular file both throw instead of giving an empty
        // list.
        QVERIFY_THROWS_EXCEPTION(Error, pf::list("/nonexistent/folder"));
        QTemporaryDir root;
        make(root.path(), "a.txt", "file");
        QVERIFY_THROWS_EXCEPTION(Error, pf::list(root.filePath("a.txt")));
    }
};

QTEST_GUILESS_MAIN(TestPlainFile)
#include "tst_plainfile.moc"
