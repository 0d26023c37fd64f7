// The real program on a desktop, under tests/support/run-test --display --keyring.
//
// Start-up to the tray: from starting build/tolvane, configured in cloud mode
// against the cloud simulator with its password in the keyring and a reader
// attached, until its icon is embedded in the tray: a viewable window of the
// process no wider than 32 pixels, the rule the end-to-end tests use, watched
// over the X connection every 2 ms. The reference is bench-tray-reference, a Qt
// Widgets program that does nothing but show a tray icon, started and watched the
// same way, in alternation with the program, after one start of each that is not
// counted.
//
// Catalogue round trip: the resident program's article listener receives a
// function-1 article list on one catalogue connection; measured from writing the
// list until the reply has arrived, which the program sends once its setarticles
// post to the simulator has been answered. The reference is the same post made
// directly through the cloud client from this process, in alternation.
//
//   bench-desktop [starts] [messages] [--result]      (default 10 and 50)
// --result adds one "result ..." line per measurement for scripts.
#include "ProgramUnderTest.h"
#include "cloud/CloudApi.h"
#include "common/Measure.h"
#include "common/Workstation.h"
#include "core/Windows1252.h"
#include "etos/EtosMessages.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTcpSocket>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>
#include <xcb/xcb.h>

using namespace tolvane;
using tolvane::bench::median;
using namespace tolvane::testing;

namespace {

[[noreturn]] void fail(const QString &why) {
    bench::fail("bench-desktop", why);
}

double msSince(const QElapsedTimer &clock) {
    return static_cast<double>(clock.nsecsElapsed()) / 1e6;
}

// Finds a process's icon in the tray by walking the window tree of the display.
class TrayWatch {
public:
    TrayWatch() {
        m_x = xcb_connect(nullptr, nullptr);
        if (xcb_connection_has_error(m_x))
            fail(QStringLiteral("no X display"));
        m_root = xcb_setup_roots_iterator(xcb_get_setup(m_x)).data->root;
        const char name[] = "_NET_WM_PID";
        xcb_intern_atom_reply_t *atom =
            xcb_intern_atom_reply(m_x, xcb_intern_atom(m_x, 0, sizeof name - 1, name), nullptr);
        if (!atom)
            fail(QStringLiteral("no _NET_WM_PID atom"));
        m_pidAtom = atom->atom;
        std::free(atom);
    }
    ~TrayWatch() { xcb_disconnect(m_x); }
    TrayWatch(const TrayWatch &) = delete;
    TrayWatch &operator=(const TrayWatch &) = delete;

    bool iconShown(qint64 pid) { return search(m_root, static_cast<quint32>(pid)); }

private:
    bool search(xcb_window_t parent, quint32 pid) {
        xcb_query_tree_reply_t *tree =
            xcb_query_tree_reply(m_x, xcb_query_tree(m_x, parent), nullptr);
        if (!tree)
            return false;
        const xcb_window_t *first = xcb_query_tree_children(tree);
        const std::vector<xcb_window_t> children(first,
                                                 first + xcb_query_tree_children_length(tree));
        std::free(tree);
        std::vector<xcb_get_property_cookie_t> pids;
        for (const xcb_window_t child : children)
            pids.push_back(xcb_get_property(m_x, 0, child, m_pidAtom, XCB_ATOM_CARDINAL, 0, 1));
        bool found = false;
        for (size_t i = 0; i < children.size(); ++i) {
            xcb_get_property_reply_t *reply = xcb_get_property_reply(m_x, pids[i], nullptr);
            if (reply && reply->format == 32 && xcb_get_property_value_length(reply) == 4 &&
                *static_cast<const quint32 *>(xcb_get_property_value(reply)) == pid &&
                isShownIcon(children[i]))
                found = true;
            std::free(reply);
        }
        if (found)
            return true;
        for (const xcb_window_t child : children)
            if (search(child, pid))
                return true;
        return false;
    }

    bool isShownIcon(xcb_window_t window) {
        const auto attributesCookie = xcb_get_window_attributes(m_x, window);
        const auto geometryCookie = xcb_get_geometry(m_x, window);
        xcb_get_window_attributes_reply_t *attributes =
            xcb_get_window_attributes_reply(m_x, attributesCookie, nullptr);
        xcb_get_geometry_reply_t *geometry = xcb_get_geometry_reply(m_x, geometryCookie, nullptr);
        const bool shown = attributes && geometry &&
                           attributes->map_state == XCB_MAP_STATE_VIEWABLE && geometry->width <= 32;
        std::free(attributes);
        std::free(geometry);
        return shown;
    }

    xcb_connection_t *m_x = nullptr;
    xcb_window_t m_root = 0;
    xcb_atom_t m_pidAtom = 0;
};

// Starts a program and returns the milliseconds until its tray icon is shown; the
// program is stopped again. Its standard error goes to a file, returned in *log.
double startToTray(TrayWatch &watch, const QString &program, const QString &logFile,
                   QByteArray *log) {
    QProcess process;
    process.setProgram(program);
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(logFile);
    QElapsedTimer clock;
    clock.start();
    process.start();
    if (!process.waitForStarted(10000))
        fail(QStringLiteral("%1 did not start").arg(program));
    while (!watch.iconShown(process.processId())) {
        if (clock.elapsed() > 30000 || process.state() == QProcess::NotRunning)
            fail(QStringLiteral("no tray icon of %1").arg(program));
        QThread::usleep(2000);
    }
    const double ms = msSince(clock);
    process.terminate();
    if (!process.waitForFinished(10000)) {
        process.kill();
        process.waitForFinished(5000);
    }
    QFile file(logFile);
    *log = file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    return ms;
}

// A message box the program logged: it must not show one while it is measured.
void checkNoBoxes(const QByteArray &log) {
    for (const QByteArray &line : log.split('\n'))
        if (line.startsWith("tolvane: "))
            fail(QStringLiteral("the program showed a message: %1").arg(QString::fromUtf8(line)));
}

QByteArray articleList(int articles) {
    QByteArray parameters;
    for (int i = 0; i < articles; ++i)
        parameters += "<PARAMETER><TNR>1K0 129 62" + QByteArray::number(i) +
                      "</TNR><DESCRIPT>Filter, lucht</DESCRIPT><QUAN>" + QByteArray::number(i + 1) +
                      "</QUAN><PRICE>24.95</PRICE></PARAMETER>";
    return "<?xml version=\"1.0\" encoding=\"windows-1252\"?><ETOSConnect><HEAD><REQUEST>"
           "<FUNCTION>1</FUNCTION>" +
           parameters + "</REQUEST></HEAD></ETOSConnect>";
}

// Writes one message on the connection and returns the milliseconds until a whole
// reply has come back.
double roundTrip(QTcpSocket &socket, const QByteArray &message) {
    QElapsedTimer clock;
    clock.start();
    socket.write(message);
    QByteArray reply;
    while (!reply.contains("</ETOSConnect>")) {
        if (socket.bytesToWrite() > 0)
            socket.waitForBytesWritten(100);
        if (!socket.waitForReadyRead(15000))
            fail(QStringLiteral("no reply from the listener: %1").arg(socket.errorString()));
        reply += socket.readAll();
    }
    const double ms = msSince(clock);
    if (!reply.contains("<ErrorCode>0</ErrorCode>"))
        fail(QStringLiteral("reply %1").arg(QString::fromLatin1(reply)));
    return ms;
}

void row(const char *name, const QList<double> &values, double reference) {
    const double m = median(values);
    std::printf("%-40s %9.1f ms %9.1f ms %9.1f ms", name, m,
                *std::min_element(values.begin(), values.end()),
                *std::max_element(values.begin(), values.end()));
    if (reference > 0)
        std::printf(" %7.2f", m / reference);
    std::printf("\n");
}

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    QStringList numbers = app.arguments().mid(1);
    const bool result = numbers.removeAll(QStringLiteral("--result")) > 0;
    const int starts = numbers.size() > 0 ? std::max(1, numbers[0].toInt()) : 10;
    const int messages = numbers.size() > 1 ? std::max(1, numbers[1].toInt()) : 50;
    constexpr int kArticles = 5;
    if (qEnvironmentVariableIsEmpty("DISPLAY") || qEnvironmentVariableIsEmpty("TOLVANE_BINARY_DIR"))
        fail(QStringLiteral("run under tests/support/run-test --display --keyring with "
                            "TOLVANE_BINARY_DIR set to the build folder"));

    bench::Workstation station("bench-desktop", bench::Workstation::Card::None);
    CloudSim &sim = station.sim;
    const quint16 listenPort = ProgramUnderTest::freePort();

    // The configured program: cloud mode, its password in the keyring.
    ProgramUnderTest program;
    program.setAutoDismiss(false); // no xdotool runs beside the measurement
    station.configure(program);
    program.setAdvanced(QStringLiteral("EtosListenPort"), QString::number(listenPort));
    if (!program.writeSettings())
        fail(QStringLiteral("cannot configure the program"));

    // ---- start-up to the tray ----
    TrayWatch watch;
    const QString logFile = station.filePath(QStringLiteral("stderr.log"));
    QByteArray log;
    QList<double> referenceMs;
    QList<double> programMs;
    for (int i = 0; i <= starts; ++i) {
        const double reference =
            startToTray(watch, QStringLiteral(TOLVANE_TRAY_REFERENCE), logFile, &log);
        QThread::msleep(300);
        const double ours = startToTray(watch, ProgramUnderTest::programPath(), logFile, &log);
        checkNoBoxes(log);
        QThread::msleep(300);
        if (i > 0) { // the first start of each fills the caches
            referenceMs << reference;
            programMs << ours;
        }
    }

    std::printf("start-up to the tray icon, %d starts of each, alternating\n", starts);
    std::printf("%-40s %12s %12s %12s %7s\n", "", "median", "min", "max", "ratio");
    row("reference (Qt Widgets tray icon only)", referenceMs, 0);
    row("tolvane (cloud mode, configured)", programMs, median(referenceMs));

    // ---- catalogue round trip ----
    if (!program.start())
        fail(QStringLiteral("the program did not start"));
    QElapsedTimer clock;
    clock.start();
    while (!watch.iconShown(program.pid())) {
        if (clock.elapsed() > 30000)
            fail(QStringLiteral("the program shows no tray icon"));
        QThread::msleep(10);
    }
    QTcpSocket socket;
    for (;;) {
        socket.connectToHost(QStringLiteral("127.0.0.1"), listenPort);
        if (socket.waitForConnected(1000))
            break;
        if (clock.elapsed() > 30000)
            fail(QStringLiteral("the listener does not accept: %1").arg(socket.errorString()));
        socket.abort();
        QThread::msleep(50);
    }

    const QByteArray message = articleList(kArticles);
    EtosMessageHandler handler;
    const auto outcomes = handler.receive(fromWindows1252(message));
    if (outcomes.size() != 1 || !outcomes[0].articles)
        fail(QStringLiteral("the message is no article list"));
    CloudConfig config;
    config.baseUrl = sim.baseUrl();
    config.caFile = sim.caFile();
    const CloudApi cloud(config);
    const Account account{QStringLiteral("bench"), QStringLiteral("bench"),
                          QStringLiteral("127.0.0.1")};

    QList<double> postMs;
    QList<double> tripMs;
    for (int i = 0; i <= messages; ++i) {
        const double trip = roundTrip(socket, message);
        QElapsedTimer post;
        post.start();
        cloud.articleList(account, *outcomes[0].articles);
        if (i > 0) { // the first of each opens what is opened once
            tripMs << trip;
            postMs << msSince(post);
        }
    }
    QCoreApplication::processEvents(); // the program's standard error
    if (!program.messages().isEmpty())
        fail(QStringLiteral("the program showed a message: %1").arg(program.messages().first()));
    program.stop();

    // Every list reached the service, with the same body as the direct post.
    QList<CloudSim::Request> posted;
    for (const CloudSim::Request &request : sim.requests())
        if (request.query.startsWith("action=setarticles&"))
            posted << request;
    if (posted.size() != 2 * (messages + 1) || posted[0].body != posted[1].body)
        fail(QStringLiteral("%1 setarticles requests recorded").arg(posted.size()));

    std::printf("\ncatalogue article list (%d articles) to the service and back, %d messages on "
                "one connection\n",
                kArticles, messages);
    std::printf("%-40s %12s %12s %12s %7s\n", "", "median", "min", "max", "ratio");
    row("reference (setarticles post alone)", postMs, 0);
    row("list sent to reply received", tripMs, median(postMs));
    std::printf("the reply goes out once the program's setarticles post has been answered\n");

    if (result) {
        std::printf("result startup program_ms=%.1f reference_ms=%.1f ratio=%.2f\n",
                    median(programMs), median(referenceMs),
                    median(programMs) / median(referenceMs));
        std::printf("result etos roundtrip_ms=%.2f reference_ms=%.2f ratio=%.2f\n", median(tripMs),
                    median(postMs), median(tripMs) / median(postMs));
    }
    return 0;
}
