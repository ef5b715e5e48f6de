// kivo-cloud-sim: a stand-in for the KivoNimbo backend on loopback. It issues a
// pair code and secret, serves the ticket and submission endpoints under any
// base path and the device-token check, can fail in each way the helper has to
// handle, and records what it received.
#include <fcntl.h>
#include <httplib.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <thread>

#include "cloud_sim.h"
#include "common/http_answer.h"
#include "common/http_capture.h"
#include "common/test_tls.h"

namespace {

using namespace KivoCloudSim;

// The defaults named here are set in Options and Config, and the number ranges are checked in
// parse(); a change there needs the same change in this text.
const char kUsage[] =
    "Usage: kivo-cloud-sim [options]\n"
    "Serves the KivoNimbo pairing endpoints and the device-token check on 127.0.0.1.\n"
    "Prints \"URL <base>\", for HTTPS with a generated certificate \"CA <file>\",\n"
    "\"LINK <pairing link>\" and \"READY\" on standard output.\n"
    "\n"
    "  --port <n>                 listen port (default: any free port)\n"
    "  --url-host <h>             host in the printed URL: 127.0.0.1 (default) or localhost\n"
    "  --base-path <path>         path of the printed base URL, e.g. /kivo\n"
    "  --https                    serve HTTPS with a generated certificate\n"
    "  --ca-out <file>            where to write the generated CA certificate\n"
    "  --cert <file> --key <file> serve HTTPS with this certificate and key\n"
    "  --pair-code <c>            pair code to expect (default: random)\n"
    "  --pair-secret <s>          pair secret to expect (default: random)\n"
    "  --sdk-token <t>            sdkToken in the ticket (default: random)\n"
    "  --ticket-without-sdk-token the ticket carries no sdkToken\n"
    "  --ble-name <n>             bleName in the ticket\n"
    "  --kivo-name <n>            kivoName in the ticket\n"
    "  --identity-mac <m>         identity.mac in the ticket\n"
    "  --identity-node-id <n>     identity.node_id in the ticket\n"
    "  --ticket-error <e>         refuse the ticket with this error\n"
    "  --ticket-status <n>        HTTP status of that refusal (default 400)\n"
    "  --submit-error <e>         refuse the submission with this error\n"
    "  --submit-message <m>       message of that refusal\n"
    "  --submit-status <n>        HTTP status of that refusal (default 400)\n"
    "  --access-token <t>         the only token the token check accepts (default: any)\n"
    "  --token-check-401          the token check always answers 401\n"
    "  --token-check-empty        the token check answers 200 with an empty body\n"
    "  --non-json <endpoint>      answer 200 with HTML (ticket, submit, token or all)\n"
    "  --no-answer <endpoint>     accept and never answer (ticket, submit, token or all)\n"
    "  --delay-ms <n>             wait this long before every answer\n"
    "  --record <file>            append every request as a JSON line (holds secrets; 0600)\n"
    "  --summary                  on exit print what was received, secrets redacted\n"
    "  --max-seconds <n>          stop after this long (default 900)\n";

// Filled by parse() and constant from then on. A non-empty certFile implies a keyFile and https.
struct Options {
    Config config;
    // 0 lets the system choose a free port.
    int port = 0;
    std::string urlHost = "127.0.0.1";
    std::string basePath;
    bool https = false;
    // Empty puts the CA certificate into the private directory, which is removed on exit.
    std::string caOut;
    std::string certFile;
    std::string keyFile;
    std::string recordFile;
    bool summary = false;
    int maxSeconds = 900;
};

// Exits with 2, which sets a wrong command line apart from the 1 used for failures at run time.
// Being noreturn, it also lets number() end without a return value.
[[noreturn]] void usageError(const std::string& message) {
    std::cerr << "kivo-cloud-sim: " << message << "\n" << kUsage;
    std::exit(2);
}

// Both bounds are inclusive. Text that is not a number or overflows int makes stoi throw, and the
// empty handler lets that fall through to the same usage error as a value out of range.
int number(const std::string& option, const std::string& text, int low, int high) {
    try {
        std::size_t used = 0;
        const int value = std::stoi(text, &used);
        // stoi stops at the first character it cannot use: "80x" gives 80 with used at 2, and
        // comparing that with the length 3 rejects it.
        if (used == text.size() && value >= low && value <= high)
            return value;
    } catch (const std::exception&) {
    }
    usageError(option + " needs a number from " + std::to_string(low) + " to " +
               std::to_string(high));
}

// Options may come in any order, so checks that involve several of them wait until the loop has
// ended. A repeated option replaces its earlier value, except that endpoint lists add up.
Options parse(int argc, char** argv) {
    Options options;
    // Kept apart from the config until the end, so a value that was given can be told from one
    // that has to be generated. An empty argument counts as given.
    std::optional<std::string> pairCode;
    std::optional<std::string> pairSecret;
    std::optional<std::string> sdkToken;
    bool withoutToken = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Advances the loop's own index, so the value is not read as an option on the next round.
        // The next argument is taken as it is, even when it starts with dashes.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc)
                usageError(arg + " needs a value");
            return argv[++i];
        };
        auto endpoints = [&]() {
            const std::string name = value();
            auto parsed = parseEndpoints(name);
            if (!parsed)
                usageError(arg + ": unknown endpoint " + name);
            return *parsed;
        };
        Config& c = options.config;
        // Ends the program as soon as it is reached, so arguments after it are not checked.
        if (arg == "-h" || arg == "--help") {
            std::cout << kUsage;
            std::exit(0);
        } else if (arg == "--port") {
            options.port = number(arg, value(), 0, 65535);
        } else if (arg == "--url-host") {
            options.urlHost = value();
            if (options.urlHost != "127.0.0.1" && options.urlHost != "localhost") {
                usageError("--url-host is 127.0.0.1 or localhost");
            }
        } else if (arg == "--base-path") {
            options.basePath = value();
            if (!options.basePath.empty() && options.basePath.front() != '/') {
                usageError("--base-path starts with /");
            }
        } else if (arg == "--https") {
            options.https = true;
        } else if (arg == "--ca-out") {
            options.caOut = value();
        } else if (arg == "--cert") {
            options.certFile = value();
        } else if (arg == "--key") {
            options.keyFile = value();
        } else if (arg == "--pair-code") {
            pairCode = value();
        } else if (arg == "--pair-secret") {
            pairSecret = value();
        } else if (arg == "--sdk-token") {
            sdkToken = value();
        } else if (arg == "--ticket-without-sdk-token") {
            withoutToken = true;
        } else if (arg == "--ble-name") {
            c.bleName = value();
        } else if (arg == "--kivo-name") {
            c.kivoName = value();
        } else if (arg == "--identity-mac") {
            c.identityMac = value();
        } else if (arg == "--identity-node-id") {
            c.identityNodeId = value();
        } else if (arg == "--ticket-error") {
            c.ticketError = value();
        } else if (arg == "--ticket-status") {
            c.ticketErrorStatus = number(arg, value(), 100, 599);
        } else if (arg == "--submit-error") {
            c.submitError = value();
        } else if (arg == "--submit-message") {
            c.submitMessage = value();
        } else if (arg == "--submit-status") {
            c.submitErrorStatus = number(arg, value(), 100, 599);
        } else if (arg == "--access-token") {
            c.accessToken = value();
        } else if (arg == "--token-check-401") {
            c.tokenCheck = TokenCheck::unauthorized;
        } else if (arg == "--token-check-empty") {
            c.tokenCheck = TokenCheck::emptyBody;
        } else if (arg == "--non-json") {
            // Endpoints are inserted into the set, so giving the option for ticket and then for
            // token affects both.
            for (Endpoint e : endpoints()) c.nonJSON.insert(e);
        } else if (arg == "--no-answer") {
            for (Endpoint e : endpoints()) c.noAnswer.insert(e);
        } else if (arg == "--delay-ms") {
            c.delay = std::chrono::milliseconds(number(arg, value(), 0, 600000));
        } else if (arg == "--record") {
            options.recordFile = value();
        } else if (arg == "--summary") {
            options.summary = true;
        } else if (arg == "--max-seconds") {
            options.maxSeconds = number(arg, value(), 1, 86400);
        } else {
            usageError("unknown option " + arg);
        }
    }
    // The two emptiness tests differ only when exactly one of the files was given.
    if (options.certFile.empty() != options.keyFile.empty()) {
        usageError("--cert and --key go together");
    }
    if (!options.certFile.empty())
        options.https = true;
    // With a supplied certificate no CA is generated, so there would be nothing to write to the
    // file.
    if (!options.caOut.empty() && (!options.https || !options.certFile.empty())) {
        usageError("--ca-out needs --https with a generated certificate");
    }
    options.config.pairCode = pairCode.value_or(randomPairCode());
    options.config.pairSecret = pairSecret.value_or(randomPairSecret());
    // --ticket-without-sdk-token wins over --sdk-token, whichever comes first on the command line.
    if (!withoutToken)
        options.config.sdkToken = sdkToken.value_or(randomSDKToken());
    return options;
}

// Request bodies can hold arbitrary bytes; the replace handler substitutes invalid UTF-8 where
// dump() would otherwise throw in a worker thread.
std::string dumpLine(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Shared between the server's worker threads and the controller.
class State {
  public:
    // Keeps a reference, so the options have to outlive this object; in main they are declared
    // before it.
    explicit State(const Options& options) : options_(options) {
        if (!options.recordFile.empty()) {
            // The mode passed to open() counts only when the file is created, so fchmod() below
            // sets 0600 on an existing file too. O_NOFOLLOW makes a symbolic link at this path
            // fail, and O_APPEND keeps the lines of earlier runs.
            recordFd_ = ::open(options.recordFile.c_str(),
                               O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
            if (recordFd_ < 0) {
                std::cerr << "kivo-cloud-sim: cannot open " << options.recordFile << ": "
                          << std::strerror(errno) << "\n";
                std::exit(1);
            }
            ::fchmod(recordFd_, 0600);
        }
    }
    ~State() {
        if (recordFd_ >= 0)
            ::close(recordFd_);
    }

    // Runs on a worker thread. The request is recorded before any waiting, so one that is held or
    // delayed already shows in the record file. The reply is worked out before locking, as it
    // needs only the constant config and the request.
    Reply handle(const Request& request) {
        const Reply reply = respond(options_.config, request);
        const Json entry = record(request, reply);
        {
            // One lock covers both the list and the file, so they keep the same order and lines
            // from different workers do not mix.
            std::lock_guard lock(mutex_);
            received_.push_back(entry);
            if (recordFd_ >= 0) {
                const std::string line = dumpLine(entry) + "\n";
                if (::write(recordFd_, line.data(), line.size()) < 0) {
                    std::cerr << "kivo-cloud-sim: record write failed\n";
                }
            }
        }
        std::cerr << "kivo-cloud-sim: " << request.method << " " << request.path << " -> "
                  << (reply.never ? std::string("no answer") : std::to_string(reply.status))
                  << std::endl;
        // The lock above must be released by now: waitForStop() takes the same mutex, which is not
        // recursive, and would deadlock.
        if (reply.never) {
            waitForStop(std::nullopt);
        } else if (reply.delay.count() > 0) {
            // A delay ends early on stop(), so a long --delay-ms does not hold up the exit.
            waitForStop(reply.delay);
        }
        return reply;
    }

    // The flag is set under the mutex so that a worker which has just tested it and is about to
    // sleep cannot miss the notification.
    void stop() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
    }

    // Returns a copy, so the caller can go through it without holding the lock.
    std::vector<Json> received() const {
        std::lock_guard lock(mutex_);
        return received_;
    }

  private:
    // The predicate covers spurious wake-ups and a stop() that came before the wait, which then
    // returns at once. Without a limit only stop() ends the wait.
    void waitForStop(std::optional<std::chrono::milliseconds> limit) {
        std::unique_lock lock(mutex_);
        if (limit) {
            changed_.wait_for(lock, *limit, [&] { return stopping_; });
        } else {
            changed_.wait(lock, [&] { return stopping_; });
        }
    }

    const Options& options_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    // Guarded by mutex_ and never set back to false: once stopped, later requests are no longer
    // held or delayed.
    bool stopping_ = false;
    std::vector<Json> received_;
    // -1 means that nothing is written to a file; received_ is filled either way.
    int recordFd_ = -1;
};

// mkdtemp() replaces the six X characters in the string itself, so pattern holds the real path
// afterwards. The directory it creates is open to its owner only.
std::filesystem::path makePrivateDirectory() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "kivo-cloud-sim-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        std::cerr << "kivo-cloud-sim: mkdtemp: " << std::strerror(errno) << "\n";
        std::exit(1);
    }
    return pattern;
}

// Gives a plain server, one with the supplied certificate, or one with a generated certificate.
// Only the last case fills caPath and privateDir, and main relies on them being empty otherwise
// when it prints the CA line and cleans up.
std::unique_ptr<httplib::Server> makeServer(const Options& options, std::string& caPath,
                                            std::filesystem::path& privateDir) {
    if (!options.https)
        return std::make_unique<httplib::Server>();
    if (!options.certFile.empty()) {
        return std::make_unique<httplib::SSLServer>(options.certFile.c_str(),
                                                    options.keyFile.c_str());
    }
    const KivoTestTLS::Credentials credentials = KivoTestTLS::generateLoopbackCredentials();
    privateDir = makePrivateDirectory();
    const auto certFile = privateDir / "server.pem";
    const auto keyFile = privateDir / "server.key";
    KivoTestTLS::writeFile(certFile, credentials.certificatePem);
    KivoTestTLS::writeFile(keyFile, credentials.privateKeyPem);
    // A file named by --ca-out lies where the user chose, so it is not tied to the removal of the
    // private directory.
    caPath = options.caOut.empty() ? (privateDir / "ca.pem").string() : options.caOut;
    // Mode 0644 lets clients running as another user read the CA certificate; only the certificate
    // goes into this file, not a key.
    KivoTestTLS::writeFile(
        caPath, credentials.caCertificatePem,
        std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
            std::filesystem::perms::group_read | std::filesystem::perms::others_read);
    return std::make_unique<httplib::SSLServer>(certFile.c_str(), keyFile.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    const Options options = parse(argc, argv);

    // Signals are taken by the controller thread alone; every other thread,
    // the server's workers included, inherits this mask.
    sigset_t signals;
    // sigtimedwait() needs these signals blocked. Otherwise their default action would end the
    // process and skip the summary and the clean-up.
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    sigaddset(&signals, SIGUSR1);  // the server stopped by itself
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    std::string caPath;
    std::filesystem::path privateDir;
    std::unique_ptr<httplib::Server> server;
    try {
        server = makeServer(options, caPath, privateDir);
    } catch (const std::exception& error) {
        std::cerr << "kivo-cloud-sim: TLS set-up failed: " << error.what() << "\n";
        return 1;
    }
    // SSLServer does not throw when it cannot load a certificate or key, so that failure shows
    // only here.
    if (!server->is_valid()) {
        std::cerr << "kivo-cloud-sim: TLS set-up failed (certificate or key)\n";
        return 1;
    }

    // The routes hold a reference to this object, so it must stay alive until listening has ended
    // and the controller has been joined.
    State state(options);
    // Translates between httplib's types and the simulator's own. handle() may block, so a held
    // request keeps its worker thread occupied until shutdown.
    auto route = [&state](const httplib::Request& in, httplib::Response& out) {
        Request request;
        request.method = in.method;
        request.path = in.path;
        request.query = KivoHTTPCapture::rawQuery(in);
        request.headers = KivoHTTPCapture::clientHeaders(in);
        request.body = in.body;
        const Reply reply = state.handle(request);
        out.status = reply.status;
        out.set_content(reply.body, reply.contentType.c_str());
    };
    // Every path and all five methods lead to the same handler, so unknown paths and wrong methods
    // also get the simulator's own 404 or 405 and appear in the record.
    const std::string any = R"(.*)";
    server->Get(any, route);
    server->Post(any, route);
    server->Put(any, route);
    server->Patch(any, route);
    server->Delete(any, route);
    KivoHTTPAnswer::sendAnswersWhole(*server);

    // Binding is separate from listening because the URL printed below needs the real port.
    int port = options.port;
    if (port == 0) {
        port = server->bind_to_any_port("127.0.0.1");
    } else if (!server->bind_to_port("127.0.0.1", port)) {
        // bind_to_any_port() reports failure as -1, so using that value here lets one check cover
        // both ways of binding.
        port = -1;
    }
    if (port <= 0) {
        std::cerr << "kivo-cloud-sim: cannot listen on 127.0.0.1:" << options.port << "\n";
        return 1;
    }

    // The base path only appears in the printed URL and link. Requests are matched by the end of
    // their path, so it is not enforced.
    const std::string baseURL = std::string(options.https ? "https" : "http") + "://" +
                                options.urlHost + ":" + std::to_string(port) + options.basePath;
    std::cout << "URL " << baseURL << "\n";
    if (!caPath.empty())
        std::cout << "CA " << caPath << "\n";
    std::cout << "LINK " << pairingLink(baseURL, options.config.pairCode, options.config.pairSecret)
              << "\n";
    // std::endl flushes the lines before it as well, so a program reading them through a pipe has
    // the URL and link once it sees READY.
    std::cout << "READY" << std::endl;

    // Lets the controller leave its first loop when listening fails before the server ever counts
    // as running; it would otherwise spin for good.
    std::atomic<bool> listenEnded = false;
    std::thread controller([&] {
        // stop() only works once the accept loop runs.
        while (!server->is_running() && !listenEnded) std::this_thread::yield();
        // This timeout is what enforces --max-seconds; it starts once the server runs.
        timespec wait{options.maxSeconds, 0};
        const int signal = sigtimedwait(&signals, nullptr, &wait);
        // A negative result is treated as the time limit running out. SIGUSR1 comes from main
        // itself after listening has ended, so it is not reported as a reason to stop.
        if (signal < 0) {
            std::cerr << "kivo-cloud-sim: stopping after " << options.maxSeconds << " s\n";
        } else if (signal != SIGUSR1) {
            std::cerr << "kivo-cloud-sim: stopping on " << strsignal(signal) << "\n";
        }
        // Release held requests first: the server waits for its workers.
        state.stop();
        server->stop();
        KivoHTTPAnswer::endAcceptedConnections(port);
    });
    // Blocks the main thread until the controller stops the server or listening fails.
    const bool ok = server->listen_after_bind();
    // Set before the signal is sent: a controller still in its first loop then leaves it and finds
    // SIGUSR1 pending. If the controller has already finished, the signal stays blocked and does
    // no harm.
    listenEnded = true;
    ::kill(::getpid(), SIGUSR1);  // wakes the controller if nothing else did
    // The controller uses state and server by reference, so it has to end before either is
    // destroyed.
    controller.join();

    // By now the server has stopped, so the list no longer grows while it is printed.
    if (options.summary) {
        const auto received = state.received();
        std::cout << "SUMMARY requests=" << received.size() << "\n";
        // The stored entries are raw, as in the record file; secrets are masked only here, on the
        // way to standard output.
        for (const Json& entry : received)
            std::cout << summaryLine(redacted(options.config, entry)) << "\n";
        std::cout.flush();
    }
    // Set only for a generated certificate. The error code overload keeps a failed removal from
    // throwing, and it does not change the exit status.
    if (!privateDir.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(privateDir, ignored);
    }
    // A stop by signal or time limit counts as success if listening itself ended without an error.
    return ok ? 0 : 1;
}
