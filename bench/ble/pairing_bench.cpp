// A whole cloud-mode pairing in virtual time (hello, client finished,
// provisioning with a verification answered by a loopback HTTPS server), the
// same pairing as kivo-ble-sim's "provision" scenario against kivo-cloud-sim:
// the same provisioning request and an SDK token of the same length
// (KIVO_BENCH_SDK_TOKEN, when set, is the ticket's token). Its simulated time is
// the pairing's critical path: pacing, the 1.5 s step after "auth_ok", and the
// token check, which takes KIVO_BENCH_TOKEN_CHECK_MS of virtual time (none when
// unset; bench/e2e/run.sh passes the time it measured against kivo-cloud-sim).
// It must not exceed the pacing floor (0.05 s per notification after the first
// of each burst, plus the 1.5 s step) plus that check. Reported as counters.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "ble/ble_pairer.h"
#include "cloud/http_client.h"
#include "cloud/https_token_check.h"
#include "core/console.h"
#include "phone_protocol.h"
#include "support/fake_peripheral.h"
#include "support/https_test_server.h"
#include "support/temp_dir.h"
#include "support/virtual_main_queue.h"

namespace {

class NullConsole final : public Console {
  public:
    void out(std::string_view, bool) override {}
    void err(std::string_view) override {}
};

struct Result {
    double simulated = 0;
    double floor = 0;
    std::size_t notifications = 0;
    bool ok = false;
    bool exact = true;  // the token check took at least its virtual time
};

// The ticket's SDK token; by default one of the form kivo-cloud-sim issues.
std::string sdkToken() {
    const char* given = std::getenv("KIVO_BENCH_SDK_TOKEN");
    return given && *given ? given : "kbst_sim0123456789abcdefghijABCDEFGHIJ01";
}

// The device-token check's duration in seconds: KIVO_BENCH_TOKEN_CHECK_MS when
// set (a time measured against a real server), else none.
double tokenCheckSeconds() {
    const char* given = std::getenv("KIVO_BENCH_TOKEN_CHECK_MS");
    return given && *given ? std::atof(given) / 1000.0 : 0.0;
}

// One pairing; the phone answers each complete message at once.
Result pairOnce(int maxUpdateLength, const std::filesystem::path& stateDir) {
    VirtualMainQueue queue;
    FakePeripheral peripheral(queue);
    NullConsole console;
    std::optional<double> exitTime;
    KivoPairerArguments arguments;
    arguments.sdkToken = sdkToken();
    arguments.stateDir = stateDir;
    arguments.localName = "KB-mac";
    arguments.isCloudMode = true;
    // Cloud mode goes on to the submission where the pairing ends.
    arguments.onPaired = [&] { exitTime = queue.now(); };
    KivoPairerSeams seams;
    seams.tokenCheck = std::make_shared<KivoHTTPSTokenCheck>(queue);
    seams.exit = [&](int) { exitTime = queue.now(); };
    auto pairer = KivoSeltraBLEPairer::create(queue, peripheral, console, arguments, seams);
    peripheral.powerOn();
    queue.runUntilIdle();

    const Central central = peripheral.subscribe("phone", maxUpdateLength);
    SimPhone::Session session;
    SimPhone::Assembler joiner;
    std::size_t seen = 0;
    bool checkTimed = false;
    bool raced = false;
    auto send = [&](const SimPhone::Json& message) {
        const std::string text = message.dump();
        for (const auto& chunk : SimPhone::Framing::encode(
                 SimPhone::Bytes(text.begin(), text.end()), maxUpdateLength + 3)) {
            peripheral.write(central, Bytes(chunk.begin(), chunk.end()));
        }
    };
    // The next complete message, running virtual time as needed.
    auto next = [&]() -> std::optional<SimPhone::Json> {
        for (int step = 0; step < 100000; ++step) {
            const auto& all = peripheral.notifications();
            for (; seen < all.size(); ++seen) {
                auto message =
                    joiner.feed(SimPhone::Bytes(all[seen].value.begin(), all[seen].value.end()));
                if (!message)
                    continue;
                ++seen;
                auto parsed = SimPhone::Json::parse(*message, nullptr, false);
                if (parsed.is_object() && parsed.value("type", "") == "pairing_encrypted")
                    parsed = SimPhone::Json::parse(session.decrypt(parsed));
                return parsed;
            }
            if (pairer->provisioning()) {
                // The check takes its measured time in virtual time too: what is
                // due meanwhile (paced notifications) goes out first.
                if (!checkTimed) {
                    checkTimed = true;
                    queue.advance(tokenCheckSeconds());
                    // Answered within that much virtual time would make the
                    // pairing look faster than it is.
                    if (!pairer->provisioning())
                        raced = true;
                }
                queue.runUntil([&] { return !pairer->provisioning(); }, std::chrono::seconds(30));
                continue;
            }
            const auto due = queue.nextDueTime();
            if (!due)
                return std::nullopt;
            queue.advance(*due - queue.now() + 1e-9);
        }
        return std::nullopt;
    };

    const double start = queue.now();
    send(session.clientHello());
    auto hello = next();
    if (!hello)
        return {};
    session.acceptServerHello(*hello);
    send(session.encrypt(R"({"action":"pairing_client_finished"})"));
    auto confirmed = next();
    if (!confirmed || confirmed->value("status", "") != "pairing_confirmed")
        return {};
    // kivo-ble-sim's provisioning request with its default values.
    send(session.encrypt(SimPhone::Json{
        {"action", "provision_v2"},
        {"access_token", "sim-access-token"},
        {"refresh_token", "sim-refresh-token"},
        {"token_type", "device"},
        {"ssid", "sim-network"},
        {"password", ""},
        {"api_url", ""},
        {"api_url_v2", ""},
        {"noise_host", ""},
        {"username",
         "sim-user"}}.dump()));
    for (int i = 0; i < 3; ++i) {
        if (!next())
            return {};
    }
    while (!exitTime) {
        const auto due = queue.nextDueTime();
        if (!due)
            return {};
        queue.advance(*due - queue.now() + 1e-9);
    }

    // Bursts: within one, notifications are 0.05 s apart.
    Result result;
    const auto& sent = peripheral.notifications();
    std::size_t bursts = 0;
    for (std::size_t i = 0; i < sent.size(); ++i) {
        if (i == 0 || std::fabs(sent[i].time - sent[i - 1].time - 0.05) > 1e-9)
            ++bursts;
    }
    result.notifications = sent.size();
    result.floor = 0.05 * static_cast<double>(sent.size() - bursts) + 1.5;
    result.simulated = *exitTime - start;
    result.exact = !raced;
    result.ok = true;
    return result;
}

std::filesystem::path benchDir() {
    static const TempDir dir("kivo-bench");
    return dir.path();
}

void BM_WholePairing(benchmark::State& state) {
    const int length = static_cast<int>(state.range(0));
    Result last;
    for (auto _ : state) {
        last = pairOnce(length, benchDir() / ("state-" + std::to_string(length)));
        if (!last.ok) {
            state.SkipWithError("pairing did not complete");
            return;
        }
        if (!last.exact) {
            state.SkipWithError("the loopback token check answered within its given time");
            return;
        }
        if (last.simulated > last.floor + tokenCheckSeconds() + 1e-9) {
            state.SkipWithError("slower than the pacing floor");
            return;
        }
    }
    state.counters["simulated_s"] = last.simulated;
    state.counters["floor_s"] = last.floor;
    state.counters["notifications"] = static_cast<double>(last.notifications);
}
BENCHMARK(BM_WholePairing)->Arg(20)->Arg(182)->Arg(512)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    KivoHTTP::globalInit();
    // The API origin is read once, so the verification server starts first.
    KivoTestHTTP::TestHTTPServer server(KivoTestHTTP::Transport::https);
    server.setReply(KivoTestHTTP::Reply(200, "[]"));
    ::setenv("KIVO_API_BASE", server.baseURL().c_str(), 1);
    ::setenv("CURL_CA_BUNDLE", server.caFile().c_str(), 1);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ignored;
    std::filesystem::remove_all(benchDir(), ignored);
    return 0;
}
