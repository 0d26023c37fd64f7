// A stand-in for the garage cloud service: an HTTPS server on loopback that
// records every request as one JSON line and answers with configured replies.
// Run with --help for the options and the control interface.

#include "Certificates.h"

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <strings.h>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace {

// Printed unchanged by --help; its list of record fields follows what record() writes, and its
// control routes are the ones registered in setupControl().
const char *const kUsage = R"(usage: cloudsim [options]

Serves HTTPS on 127.0.0.1, records every request and answers with configured replies.

  --port N              HTTPS port (default 0: any free port)
  --port-file FILE      write the HTTPS port to FILE once listening
  --control-port N      plain-HTTP control port on 127.0.0.1 (default 0: any free port)
  --control-port-file FILE
                        write the control port to FILE once listening
  --cert-dir DIR        use DIR/server.pem and DIR/server.key, creating a fresh
                        authority and certificates in DIR first when server.pem is
                        missing (clients trust DIR/ca.pem; DIR/client.pem is a
                        client certificate with its key)
  --cert FILE --key FILE
                        server certificate chain and key (PEM) instead of --cert-dir
  --make-certs DIR      only create the authority and certificates in DIR, then exit
  --client-ca FILE      require a client certificate issued by this authority
  --record FILE         append one JSON line per request to FILE
  --body-limit BYTES    keep bodies up to this size in the record (default 4194304);
                        larger bodies are recorded by size and SHA-256 only
  --no-hash             do not compute the SHA-256 of bodies
  --keep-alive N        requests one connection carries before the server closes
                        it (default 5; 0: no limit)
  --reply PATH=TEXT     reply text for PATH (default "OK"); PATH "*" sets the default
  --status PATH=CODE    HTTP status for PATH (default 200)
  --delay PATH=MS       wait MS milliseconds after reading the request, before replying
  --drop PATH           close the connection without any reply

PATH is the request path without the query, e.g. /card.php or /docs/upload.php.

Record lines: {"seq", "method", "path", "query", "target", "version",
"headers": [[name, value], ...], "bodySize", "bodyComplete", "bodySha256",
"body" (base64, only up to --body-limit), "clientCert" (subject, when one was
presented), "reply": {"status", "delayMs", "drop"}, "startedUs" (when the request's
head had arrived: for a POST, PUT, PATCH or DELETE before its body was read, for
others with it), "receivedUs" (when the whole request had arrived); both on the
system's monotonic clock, in microseconds}. Strings hold the bytes as received, one
character per byte.

Control interface (plain HTTP on 127.0.0.1, control port):
  POST /reply?path=PATH[&status=CODE][&delay=MS][&drop=1]   body: the reply text;
                        replaces the reply for PATH (omitted values: 200, 0, no drop)
  POST /reset           every path back to "OK", 200
  GET  /requests        the recorded lines so far
  GET  /count           the number of recorded requests
  POST /clear           forget the recorded requests and empty the record file
  POST /quit            stop the simulator
)";

// One configured answer. The member defaults apply when neither the path nor "*" has an entry, and
// every POST /reply starts from them too, so any value its query leaves out goes back to the
// default.
struct Reply {
    std::string body = "OK";
    int status = 200;
    int delayMs = 0;
    bool drop = false;
};

// Shared by the HTTPS handlers and the control handlers. The mutex guards replies, lines, seq and
// writes to recordFd. recordPath, bodyLimit and hash are set only while main() parses arguments,
// before either server listens, and are read without the lock afterwards.
struct State {
    std::mutex mutex;
    std::map<std::string, Reply> replies; // "*" is the default
    std::vector<std::string> lines;
    std::string recordPath;
    int recordFd = -1;
    size_t bodyLimit = 4 * 1024 * 1024;
    bool hash = true;
    // Incremented under the mutex in record(), so numbers follow the order in which lines are
    // appended; /clear empties lines but leaves seq counting on.
    long seq = 0;

    // Exact path first, then "*", then the built-in defaults. Example: with "*" set to status 503
    // and "/card.php" set to 200, "/docs/upload.php" gets 503. It returns a copy, so the caller
    // can keep using it after the lock is released, even if the control interface replaces the
    // entry meanwhile.
    Reply replyFor(const std::string &path) {
        std::lock_guard lock(mutex);
        auto it = replies.find(path);
        if (it == replies.end())
            it = replies.find("*");
        return it == replies.end() ? Reply{} : it->second;
    }
};

// The one instance for the process, filled by main() before either server starts.
State state;

// Installed for SIGTERM and SIGINT. _exit is async-signal-safe and skips destructors; record lines
// are written with write() and not buffered, so every line already recorded is in the file.
void quit(int) {
    _exit(0);
}

std::string jsonString(const std::string &bytes) {
    std::string out = "\"";
    for (const char ch : bytes) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (c < 0x20 || c >= 0x7F) {
                char escape[8];
                // Six escape characters plus the terminating NUL fit in escape[8].
                std::snprintf(escape, sizeof escape, "\\u%04x", c);
                out += escape;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out + "\"";
}

// EVP_EncodeBlock writes 4 characters for every 3 input bytes, rounding up, and then a NUL, which
// is why the buffer has one extra byte. resize() then drops that NUL using the returned length.
// Example: 4 bytes need 4*2+1 = 9 bytes of buffer and return n = 8. The int cast is within range
// because only kept bodies are encoded, and --body-limit is capped at 1000000000.
std::string base64(const std::string &bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out.data()),
                                  reinterpret_cast<const unsigned char *>(bytes.data()),
                                  static_cast<int>(bytes.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

// The body as it arrives: kept while small, always counted and hashed.
class BodyCapture {
public:
    // The digest is initialised only when hashing is on. With --no-hash, record() never calls
    // sha256().
    BodyCapture() : m_hash(EVP_MD_CTX_new()) {
        if (state.hash)
            EVP_DigestInit_ex(m_hash.get(), EVP_sha256(), nullptr);
    }
    // Every byte is counted and hashed. Once the running total passes the limit, the kept copy is
    // emptied, and it stays empty on every later call. Example: limit 10 and two chunks of 6
    // bytes: after the first chunk 6 bytes are kept; after the second, m_size is 12 and the body
    // is cleared.
    void add(const char *data, size_t length) {
        m_size += length;
        if (state.hash)
            EVP_DigestUpdate(m_hash.get(), data, length);
        if (m_size <= state.bodyLimit)
            m_body.append(data, length);
        else
            m_body.clear();
    }
    size_t size() const { return m_size; }
    // Uses the same comparison as add(), so body() holds the complete body exactly when this is
    // true. An empty body has size 0 and counts as kept.
    bool kept() const { return m_size <= state.bodyLimit; }
    const std::string &body() const { return m_body; }
    // EVP_DigestFinal_ex finalises the context, so a capture yields its digest once; record()
    // calls this at most once. The result is lowercase hex, 64 characters for SHA-256.
    std::string sha256() {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        EVP_DigestFinal_ex(m_hash.get(), digest, &length);
        std::string hex;
        char pair[3];
        for (unsigned int i = 0; i < length; ++i) {
            std::snprintf(pair, sizeof pair, "%02x", digest[i]);
            hex += pair;
        }
        return hex;
    }

private:
    // Lets unique_ptr release the digest context with EVP_MD_CTX_free.
    struct Free {
        void operator()(EVP_MD_CTX *ctx) const { EVP_MD_CTX_free(ctx); }
    };
    std::unique_ptr<EVP_MD_CTX, Free> m_hash;
    std::string m_body;
    size_t m_size = 0;
};

// Returns the presented client certificate's subject in OpenSSL's one-line form, or empty when
// there is none; record() leaves "clientCert" out when this is empty. SSL_get1_peer_certificate
// takes a reference, which X509_free releases, and X509_NAME_oneline with a null buffer allocates
// the string that OPENSSL_free releases.
std::string clientSubject(const httplib::Request &req) {
    if (!req.ssl)
        return {};
    X509 *cert = SSL_get1_peer_certificate(req.ssl);
    if (!cert)
        return {};
    char *line = X509_NAME_oneline(X509_get_subject_name(cert), nullptr, 0);
    std::string subject = line ? line : "";
    OPENSSL_free(line);
    X509_free(cert);
    return subject;
}

// The server library parses every multipart/form-data body itself, whatever the
// handler wants. Hiding the type from it before routing keeps the body raw; the
// record shows the header as it was sent.
const std::string kHidden = "cloudsim-hidden:";

// Runs as the pre-routing handler, before a route is chosen. rfind(..., 0) tests for a prefix, and
// the header name is compared without regard to case. Returning Unhandled lets normal routing
// continue with the changed header.
httplib::Server::HandlerResponse hideMultipart(const httplib::Request &constReq,
                                               httplib::Response &) {
    auto &req = const_cast<httplib::Request &>(constReq); // owned by the server, not const
    for (auto &[name, value] : req.headers) {
        if (strcasecmp(name.c_str(), "Content-Type") == 0 &&
            value.rfind("multipart/form-data", 0) == 0)
            value = kHidden + value;
    }
    return httplib::Server::HandlerResponse::Unhandled;
}

// Strips the prefix that hideMultipart added, so the record shows the Content-Type value as it was
// sent.
std::string unhidden(const std::string &value) {
    return value.rfind(kHidden, 0) == 0 ? value.substr(kHidden.size()) : value;
}

// The system's monotonic clock in microseconds: the same clock in every process,
// so a test or benchmark can set the moment a request arrived against its own.
long long monotonicMicroseconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Whole seconds times a million plus the microseconds in the nanosecond part, truncated.
    // Example: tv_sec 12 and tv_nsec 345678901 give 12345678.
    return static_cast<long long>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

// Builds the JSON line without the lock and takes the lock only to number it, append it and write
// it out. The line starts with "{" and is not yet closed, so seq can be spliced in front and the
// closing brace added at the end.
void record(const httplib::Request &req, BodyCapture &body, bool complete, const Reply &reply,
            long long startedUs) {
    // Taken once the body has been read in full (or has failed), and before any configured delay.
    const long long receivedUs = monotonicMicroseconds();
    // The query is taken from the raw target rather than from parsed parameters, so it is recorded
    // exactly as sent.
    const size_t question = req.target.find('?');
    const std::string query =
        question == std::string::npos ? std::string() : req.target.substr(question + 1);
    std::string line = "{\"method\":" + jsonString(req.method) +
                       ",\"path\":" + jsonString(req.path) + ",\"query\":" + jsonString(query) +
                       ",\"target\":" + jsonString(req.target) +
                       ",\"version\":" + jsonString(req.version) + ",\"headers\":[";
    bool first = true;
    for (const auto &[name, value] : req.headers) {
        if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
            name == "LOCAL_PORT")
            continue; // added by the server library, not sent by the client
        line += (first ? "[" : ",[") + jsonString(name) + "," + jsonString(unhidden(value)) + "]";
        first = false;
    }
    line += "],\"bodySize\":" + std::to_string(body.size()) +
            ",\"bodyComplete\":" + (complete ? "true" : "false");
    if (state.hash)
        line += ",\"bodySha256\":\"" + body.sha256() + "\"";
    // An empty body is kept, so it is recorded as "body":"" while "bodySize" is 0.
    if (body.kept())
        line += ",\"body\":\"" + base64(body.body()) + "\"";
    const std::string subject = clientSubject(req);
    if (!subject.empty())
        line += ",\"clientCert\":" + jsonString(subject);
    line += ",\"reply\":{\"status\":" + std::to_string(reply.status) +
            ",\"delayMs\":" + std::to_string(reply.delayMs) +
            ",\"drop\":" + (reply.drop ? "true" : "false") + "}" +
            ",\"startedUs\":" + std::to_string(startedUs) +
            ",\"receivedUs\":" + std::to_string(receivedUs);

    std::lock_guard lock(state.mutex);
    // Example: with seq at 6, "{\"method\":..." becomes "{\"seq\":7,\"method\":...}\n".
    line = "{\"seq\":" + std::to_string(++state.seq) + "," + line.substr(1) + "}\n";
    state.lines.push_back(line);
    // The lock is still held here, so concurrent requests never interleave in the file, and file
    // lines follow seq order.
    if (state.recordFd >= 0) {
        size_t done = 0;
        // Loops over partial writes. It stops quietly at the first write that returns zero or an
        // error; the in-memory copy in lines still has the whole line.
        while (done < line.size()) {
            const ssize_t n = write(state.recordFd, line.data() + done, line.size() - done);
            if (n <= 0)
                break;
            done += static_cast<size_t>(n);
        }
    }
}

// The reply is looked up once, so the record and the answer agree even if the control interface
// changes it during the delay. Recording comes before the delay, so /requests and /count already
// show the request while the client is still waiting.
void answer(const httplib::Request &req, httplib::Response &res, BodyCapture &body, bool complete,
            long long startedUs) {
    const Reply reply = state.replyFor(req.path);
    record(req, body, complete, reply, startedUs);
    if (reply.delayMs > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(reply.delayMs));
    if (reply.drop && req.ssl) {
        // The connection goes away without a single byte of reply.
        shutdown(SSL_get_fd(req.ssl), SHUT_RDWR);
        return;
    }
    res.status = reply.status;
    res.set_content(reply.body, "text/plain; charset=utf-8");
}

// Used for GET and OPTIONS, whose body the library has already read by the time this runs.
// startedUs is therefore taken after the whole request, as the usage text says for these methods.
void plainHandler(const httplib::Request &req, httplib::Response &res) {
    const long long startedUs = monotonicMicroseconds();
    BodyCapture body;
    body.add(req.body.data(), req.body.size());
    answer(req, res, body, true, startedUs);
}

// Used for methods with a body. The handler runs once the head has arrived, so startedUs comes
// before the body is read. The reader returns false when the body could not be read in full, which
// is recorded as "bodyComplete": false.
void streamingHandler(const httplib::Request &req, httplib::Response &res,
                      const httplib::ContentReader &reader) {
    const long long startedUs = monotonicMicroseconds();
    BodyCapture body;
    const bool complete = reader([&body](const char *data, size_t length) {
        body.add(data, length);
        // Always continues, so the whole body is counted and hashed even after it is too large to
        // keep.
        return true;
    });
    answer(req, res, body, complete, startedUs);
}

bool writePortFile(const std::string &path, int port) {
    if (path.empty())
        return true;
    const std::string temp = path + ".tmp";
    FILE *file = std::fopen(temp.c_str(), "w");
    if (!file)
        return false;
    std::fprintf(file, "%d\n", port);
    return std::fclose(file) == 0 && std::rename(temp.c_str(), path.c_str()) == 0;
}

// Splits at the first '=': "/a=b=c" gives path "/a" and value "b=c". An empty path is rejected; an
// empty value is allowed, so "--reply /x=" sets an empty reply text.
bool splitAssignment(const std::string &text, std::string &path, std::string &value) {
    const size_t equals = text.find('=');
    if (equals == std::string::npos || equals == 0)
        return false;
    path = text.substr(0, equals);
    value = text.substr(equals + 1);
    return true;
}

// The whole text must parse as base 10 and lie in 0..1000000000, so the int cast cannot overflow.
// "12abc" fails the end check. strtol also accepts leading spaces and a sign, so " 5" and "+5"
// pass. value is untouched on failure, and port callers apply their own limit of 65535.
bool toInt(const std::string &text, int &value) {
    char *end = nullptr;
    errno = 0;
    const long number = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || errno != 0 || number < 0 || number > 1000000000)
        return false;
    value = static_cast<int>(number);
    return true;
}

void setupControl(httplib::Server &control) {
    // Only drop=1 exactly turns dropping on. A path of "*" replaces the default reply. Every
    // handler here takes state.mutex before touching shared state.
    control.Post("/reply", [](const httplib::Request &req, httplib::Response &res) {
        Reply reply;
        reply.body = req.body;
        const std::string path = req.get_param_value("path");
        bool ok = !path.empty();
        if (req.has_param("status"))
            ok = ok && toInt(req.get_param_value("status"), reply.status);
        if (req.has_param("delay"))
            ok = ok && toInt(req.get_param_value("delay"), reply.delayMs);
        reply.drop = req.get_param_value("drop") == "1";
        if (!ok) {
            res.status = 400;
            res.set_content("need path, and numbers for status and delay\n", "text/plain");
            return;
        }
        std::lock_guard lock(state.mutex);
        state.replies[path] = reply;
        res.set_content("done\n", "text/plain");
    });
    // Removes every entry, including "*" and those set on the command line, so replyFor() falls
    // back to the built-in "OK" and 200.
    control.Post("/reset", [](const httplib::Request &, httplib::Response &res) {
        std::lock_guard lock(state.mutex);
        state.replies.clear();
        res.set_content("done\n", "text/plain");
    });
    // Copies under the lock and sends after releasing it, so a slow reader does not hold up
    // recording.
    control.Get("/requests", [](const httplib::Request &, httplib::Response &res) {
        std::string all;
        {
            std::lock_guard lock(state.mutex);
            for (const std::string &line : state.lines)
                all += line;
        }
        res.set_content(all, "application/x-ndjson");
    });
    control.Get("/count", [](const httplib::Request &, httplib::Response &res) {
        std::lock_guard lock(state.mutex);
        res.set_content(std::to_string(state.lines.size()) + "\n", "text/plain");
    });
    control.Post("/clear", [](const httplib::Request &, httplib::Response &res) {
        std::lock_guard lock(state.mutex);
        state.lines.clear();
        // The file was opened with O_APPEND, so writes after truncation start again at the
        // beginning. seq is not reset.
        if (state.recordFd >= 0 && ftruncate(state.recordFd, 0) != 0)
            std::perror("cloudsim: record file");
        res.set_content("done\n", "text/plain");
    });
    control.Post("/quit", [](const httplib::Request &, httplib::Response &res) {
        res.set_content("bye\n", "text/plain");
        // The short wait lets the "bye" reply go out before _exit ends the process; the thread is
        // detached because nothing is left to join it.
        std::thread([] {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            _exit(0);
        }).detach();
    });
}

// Returns exit status 2, so callers can write "return fail(...)".
int fail(const std::string &message) {
    std::cerr << "cloudsim: " << message << "\n";
    return 2;
}

} // namespace

// Order matters. Arguments come first, then certificates and the record file; both ports are bound
// before anything is announced, and the control server is running before the port files appear.
// listen_after_bind on the HTTPS server then blocks the main thread until that server stops.
int main(int argc, char **argv) {
    // Without this, writing to a socket the client already closed would kill the process instead
    // of returning an error.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGTERM, quit);
    std::signal(SIGINT, quit);

    int port = 0;
    int controlPort = 0;
    int keepAlive = 5;
    std::string portFile, controlPortFile, certDir, certFile, keyFile, clientCa;

    std::vector<std::string> args(argv + 1, argv + argc);
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string &arg = args[i];
        // Consumes the argument after the option by advancing i, and fails when the option is the
        // last argument.
        auto value = [&](std::string &out) {
            if (i + 1 >= args.size())
                return false;
            out = args[++i];
            return true;
        };
        std::string text, path, setting;
        if (arg == "--help" || arg == "-h") {
            std::cout << kUsage;
            return 0;
        } else if (arg == "--port") {
            if (!value(text) || !toInt(text, port) || port > 65535)
                return fail("--port needs a port number");
        } else if (arg == "--control-port") {
            if (!value(text) || !toInt(text, controlPort) || controlPort > 65535)
                return fail("--control-port needs a port number");
        } else if (arg == "--port-file") {
            if (!value(portFile))
                return fail("--port-file needs a file");
        } else if (arg == "--control-port-file") {
            if (!value(controlPortFile))
                return fail("--control-port-file needs a file");
        } else if (arg == "--cert-dir") {
            if (!value(certDir))
                return fail("--cert-dir needs a folder");
        } else if (arg == "--cert") {
            if (!value(certFile))
                return fail("--cert needs a file");
        } else if (arg == "--key") {
            if (!value(keyFile))
                return fail("--key needs a file");
        } else if (arg == "--make-certs") {
            if (!value(text))
                return fail("--make-certs needs a folder");
            // Exits at once: options after it are never read, and those before it have no effect.
            const std::string error = cloudsim::makeCertificates(text);
            return error.empty() ? 0 : fail(error);
        } else if (arg == "--client-ca") {
            if (!value(clientCa))
                return fail("--client-ca needs a file");
        } else if (arg == "--record") {
            if (!value(state.recordPath))
                return fail("--record needs a file");
        } else if (arg == "--body-limit") {
            int limit = 0;
            if (!value(text) || !toInt(text, limit))
                return fail("--body-limit needs a number of bytes");
            // toInt has already capped the limit at 1000000000.
            state.bodyLimit = static_cast<size_t>(limit);
        } else if (arg == "--no-hash") {
            state.hash = false;
        } else if (arg == "--keep-alive") {
            if (!value(text) || !toInt(text, keepAlive))
                return fail("--keep-alive needs a number of requests");
        } else if (arg == "--reply") {
            if (!value(text) || !splitAssignment(text, path, setting))
                return fail("--reply needs PATH=TEXT");
            // operator[] creates an entry with the Reply defaults on first use, so --reply,
            // --status, --delay and --drop for the same PATH combine. Example: "--status /a=500
            // --reply /a=bad" gives /a the body "bad" with status 500. Repeating an option for a
            // PATH overwrites its earlier value.
            state.replies[path].body = setting;
        } else if (arg == "--status") {
            // toInt writes straight into the map entry; when it fails, main() returns before the
            // entry is used.
            if (!value(text) || !splitAssignment(text, path, setting) ||
                !toInt(setting, state.replies[path].status))
                return fail("--status needs PATH=CODE");
        } else if (arg == "--delay") {
            if (!value(text) || !splitAssignment(text, path, setting) ||
                !toInt(setting, state.replies[path].delayMs))
                return fail("--delay needs PATH=MS");
        } else if (arg == "--drop") {
            if (!value(path))
                return fail("--drop needs PATH");
            state.replies[path].drop = true;
        } else {
            return fail("unknown option " + arg + " (see --help)");
        }
    }

    // Either both files are given or neither; a lone --cert or --key is rejected.
    if (certFile.empty() != keyFile.empty())
        return fail("--cert and --key go together");
    if (certFile.empty()) {
        if (certDir.empty())
            return fail("give --cert-dir DIR or --cert FILE --key FILE");
        struct stat info {};
        // Only a missing server.pem triggers creation of the authority and certificates. An
        // existing server.pem is used together with DIR/server.key as they are.
        if (stat((certDir + "/server.pem").c_str(), &info) != 0) {
            const std::string error = cloudsim::makeCertificates(certDir);
            if (!error.empty())
                return fail(error);
        }
        certFile = certDir + "/server.pem";
        keyFile = certDir + "/server.key";
    }
    if (!state.recordPath.empty()) {
        // O_APPEND keeps earlier records and puts every write at the end; O_CLOEXEC keeps the
        // descriptor out of child processes.
        state.recordFd =
            open(state.recordPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (state.recordFd < 0)
            return fail("cannot open " + state.recordPath + ": " + std::strerror(errno));
    }

    // A null client authority means no client certificate is required.
    httplib::SSLServer server(certFile.c_str(), keyFile.c_str(),
                              clientCa.empty() ? nullptr : clientCa.c_str());
    if (!server.is_valid())
        return fail("cannot load the certificate, key or client authority");
    // A reply goes out in several writes; without TCP_NODELAY the later ones wait
    // for the client's delayed acknowledgement, about 40 ms per request.
    server.set_tcp_nodelay(true);
    // 0 becomes the largest size_t, which in effect removes the limit.
    server.set_keep_alive_max_count(keepAlive == 0 ? std::numeric_limits<size_t>::max()
                                                   : static_cast<size_t>(keepAlive));
    // Both timeouts are in seconds.
    server.set_read_timeout(60);
    server.set_write_timeout(60);
    server.set_pre_routing_handler(hideMultipart);
    // ".*" matches every path, so all GET, OPTIONS, POST, PUT, PATCH and DELETE requests reach the
    // recorder.
    server.Get(".*", plainHandler);
    server.Options(".*", plainHandler);
    server.Post(".*", streamingHandler);
    server.Put(".*", streamingHandler);
    server.Patch(".*", streamingHandler);
    server.Delete(".*", streamingHandler);

    httplib::Server control;
    setupControl(control);

    // bind_to_any_port returns the port it chose, while bind_to_port returns only success, so the
    // requested port is used when that succeeds. Any result of 0 or below is treated as failure.
    const int boundPort = port == 0 ? server.bind_to_any_port("127.0.0.1")
                                    : (server.bind_to_port("127.0.0.1", port) ? port : -1);
    if (boundPort <= 0)
        return fail("cannot listen on 127.0.0.1 port " + std::to_string(port));
    const int boundControl =
        controlPort == 0 ? control.bind_to_any_port("127.0.0.1")
                         : (control.bind_to_port("127.0.0.1", controlPort) ? controlPort : -1);
    if (boundControl <= 0)
        return fail("cannot listen on 127.0.0.1 control port " + std::to_string(controlPort));

    // Started before the port files are written, so the control port can answer once its file
    // exists.
    std::thread controlThread([&control] { control.listen_after_bind(); });
    // The control port file is written before the HTTPS port file, so a reader waiting on the
    // HTTPS file finds both. _exit is used because controlThread is still joinable; returning
    // would destroy it and call std::terminate.
    if (!writePortFile(controlPortFile, boundControl) || !writePortFile(portFile, boundPort)) {
        fail("cannot write the port files");
        _exit(2);
    }
    std::cerr << "cloudsim: https://127.0.0.1:" << boundPort
              << " control http://127.0.0.1:" << boundControl << "\n";
    server.listen_after_bind();
    // Reached only when the HTTPS server stops listening; the control server is stopped so its
    // thread can be joined.
    control.stop();
    controlThread.join();
    return 0;
}
