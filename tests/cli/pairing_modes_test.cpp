// The cloud and QR handoff modes over Bluetooth, end to end as real processes:
// kivo-ble-sim plays bluetoothd and the phone, kivo-cloud-sim the backend and
// the token check. Every way out must leave no temporary state behind.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/json.h"
#include "support/child_process.h"
#include "support/process_runner.h"
#include "support/simulators.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

const std::string kSdkToken = "kbst_CloudIssuedSdkToken0042";
const std::string kAccessToken = "phone-access-token-7f3a9c";
const std::string kRefreshToken = "phone-refresh-token-1b2c3d";

std::string queryValue(const std::string& link, const std::string& name) {
    const auto start = link.find(name + "=");
    if (start == std::string::npos)
        return {};
    const auto begin = start + name.size() + 1;
    return link.substr(begin, link.find('&', begin) - begin);
}

class PairingModes : public ::testing::Test {
  protected:
    void SetUp() override {
        tmp_ = dir_ / "tmp";
        fs::create_directories(tmp_);
        cloud_ = std::make_unique<CloudSimProcess>(std::vector<std::string>{
            "--https", "--ca-out", (dir_ / "ca.pem").string(), "--record",
            (dir_ / "requests.jsonl").string(), "--sdk-token", kSdkToken, "--max-seconds", "120"});
        const std::string url = cloud_->field("URL");
        const std::string link = cloud_->field("LINK");
        ASSERT_TRUE(!url.empty() && !link.empty()) << cloud_->err();
        url_ = url;
        code_ = queryValue(link, "code");
        secret_ = queryValue(link, "secret");
    }

    void TearDown() override {
        if (cloud_)
            cloud_->stop();
    }

    std::map<std::string, std::optional<std::string>> environment() const {
        return {{"TMPDIR", tmp_.string()},
                {"KIVO_API_BASE", url_},
                {"CURL_CA_BUNDLE", (dir_ / "ca.pem").string()},
                {"KIVO_SDK_TOKEN", std::nullopt},
                {"KIVOBRICK_SDK_TOKEN", std::nullopt}};
    }

    std::vector<std::string> cloudCommand(const std::vector<std::string>& extra = {}) const {
        std::vector<std::string> command{helperPath(), "--cloud-url",        url_, "--pair-code",
                                         code_,        "--pair-secret-file", "-"};
        command.insert(command.end(), extra.begin(), extra.end());
        return command;
    }

    // The helper run under kivo-ble-sim, whose phone provisions.
    ProcessResult underSimulatedPhone(const std::vector<std::string>& command,
                                      const std::string& input) {
        ProcessOptions options;
        options.environment = environment();
        options.standardInput = input;
        return runUnderBleSim(
            {"--scenario", "provision", "--mtu", "23", "--access-token", kAccessToken,
             "--refresh-token", kRefreshToken, "--expect-exit", "0"},
            command, options);
    }

    std::vector<std::string> receivedPaths() const {
        std::vector<std::string> paths;
        std::ifstream record(dir_ / "requests.jsonl");
        for (std::string line; std::getline(record, line);) {
            paths.push_back(Json::parse(line).value("path", ""));
        }
        return paths;
    }

    bool tmpIsEmpty() const { return fs::is_empty(tmp_); }

    void expectNoSecrets(const std::string& text) const {
        for (const std::string& secret : {kSdkToken, kAccessToken, kRefreshToken, secret_}) {
            EXPECT_EQ(text.find(secret), std::string::npos) << "leaked: " << secret;
        }
    }

    TempDir temp_{"kivo-pairing"};
    fs::path dir_ = temp_.path(), tmp_;
    std::unique_ptr<CloudSimProcess> cloud_;
    std::string url_, code_, secret_;
};

TEST_F(PairingModes, CloudModePairsSubmitsAndWipes) {
    const ProcessResult result = underSimulatedPhone(cloudCommand(), secret_);
    ASSERT_EQ(result.exitStatus, 0) << result.out << result.err;
    const std::string out = result.out;
    const auto at = [&](const std::string& line) { return out.find(line); };
    ASSERT_NE(at("READY ble_name=KB-mac node_id=brick-"), std::string::npos);
    EXPECT_LT(at("Connecting to KivoNimbo (127.0.0.1)..."), at("Ticket verified."));
    EXPECT_LT(at("Ticket verified."), at("READY ble_name="));
    EXPECT_LT(at("READY ble_name="), at("BLE pairing succeeded. Submitting to KivoNimbo..."));
    EXPECT_LT(at("BLE pairing succeeded."), at("✅ KivoNimbo への自動接続が完了しました！"));
    EXPECT_EQ(at("State directory: "), std::string::npos);
    expectNoSecrets(result.out + result.err);
    EXPECT_TRUE(tmpIsEmpty());
    EXPECT_EQ(receivedPaths(), (std::vector<std::string>{"/api/kivo/pair/ticket", "/fetch_vms",
                                                         "/api/kivo/pair/submit"}));
}

TEST_F(PairingModes, QRHandoffPrintsThePhonesCredentialsOnceAndWipes) {
    const ProcessResult result = underSimulatedPhone(
        {helperPath(), "--kivotazu-qr", "--sdk-token-file", "-", "--ble-name", "  Desk  "},
        kSdkToken + "\n");
    ASSERT_EQ(result.exitStatus, 0) << result.out << result.err;
    std::string payloadLine, others;
    std::istringstream lines(result.out);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("KIVOTAZU_QR_JSON=", 0) == 0) {
            EXPECT_TRUE(payloadLine.empty()) << "printed twice";
            payloadLine = line;
        } else {
            others += line + "\n";
        }
    }
    ASSERT_FALSE(payloadLine.empty()) << result.out;
    const Json payload = Json::parse(payloadLine.substr(17));
    EXPECT_EQ(payload["access_token"], kAccessToken);
    EXPECT_EQ(payload["refresh_token"], kRefreshToken);
    EXPECT_EQ(payload["sdk_token"], kSdkToken);
    EXPECT_NE(others.find("READY ble_name=Desk node_id="), std::string::npos);
    EXPECT_EQ(others.find("BLE pairing succeeded."), std::string::npos);
    expectNoSecrets(others + result.err);
    EXPECT_TRUE(tmpIsEmpty());
    // The handoff talks to the token check only.
    EXPECT_EQ(receivedPaths(), (std::vector<std::string>{"/fetch_vms"}));
}

// The CA bundle is read once per run, before the phone's credentials arrive,
// however many HTTPS requests the run makes: seen by strace, in every mode that
// checks the phone's token.
TEST_F(PairingModes, TheCABundleIsOpenedOnceAndBeforeThePhoneProvisions) {
    const std::string strace = "/usr/bin/strace";
    ASSERT_TRUE(fs::exists(strace)) << "scripts/setup.sh installs strace";
    // What a real run trusts: the system's CAs, plus the simulator's.
    const fs::path bundle = dir_ / "bundle.pem";
    {
        std::ofstream out(bundle);
        out << std::ifstream("/etc/ssl/certs/ca-certificates.crt").rdbuf();
        out << std::ifstream(dir_ / "ca.pem").rdbuf();
    }
    const fs::path stateDir = dir_ / "state";
    const struct {
        const char* mode;
        std::vector<std::string> command;
        std::string input;
        std::size_t requests;
    } cases[] = {
        {"cloud", cloudCommand(), secret_, 3},
        {"QR handoff", {helperPath(), "--kivotazu-qr", "--sdk-token-file", "-"}, kSdkToken, 1},
        {"local",
         {helperPath(), "--sdk-token-file", "-", "--state-dir", stateDir.string()},
         kSdkToken,
         1},
    };
    std::size_t requestsBefore = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        const fs::path trace = dir_ / (std::string("strace-") + c.mode);
        std::vector<std::string> command{
            strace, "-f", "-qq", "-o", trace.string(), "-e", "trace=openat,write"};
        command.insert(command.end(), c.command.begin(), c.command.end());
        ProcessOptions options;
        options.environment = environment();
        options.environment["CURL_CA_BUNDLE"] = bundle.string();
        options.standardInput = c.input;
        const ProcessResult result =
            runUnderBleSim({"--scenario", "provision", "--mtu", "185", "--access-token",
                            kAccessToken, "--refresh-token", kRefreshToken, "--expect-exit", "0"},
                           command, options);
        ASSERT_EQ(result.exitStatus, 0) << result.out << result.err;
        // Every HTTPS request of the run was made.
        const std::size_t requests = receivedPaths().size();
        EXPECT_EQ(requests - requestsBefore, c.requests);
        requestsBefore = requests;

        std::ifstream lines(trace);
        std::size_t opened = 0;
        bool provisioned = false, openedAfterProvisioning = false;
        for (std::string line; std::getline(lines, line);) {
            if (line.find("openat(") != std::string::npos &&
                line.find("\"" + bundle.string() + "\"") != std::string::npos) {
                ++opened;
                openedAfterProvisioning = openedAfterProvisioning || provisioned;
            }
            if (line.find("write(1, \"RX action=provision_v2") != std::string::npos)
                provisioned = true;
        }
        EXPECT_TRUE(provisioned) << "no provisioning seen in " << trace;
        EXPECT_EQ(opened, 1u);
        EXPECT_FALSE(openedAfterProvisioning);
    }
}

// A simulated bluetoothd whose phone never comes, and the helper as our own child.
class WaitingHelper : public PairingModes {
  protected:
    void startWaiting(const std::vector<std::string>& arguments, const std::string& input) {
        sim_ = std::make_unique<BleSimProcess>(std::vector<std::string>{"--scenario", "none"});
        const auto& bus = sim_->bus();
        ASSERT_TRUE(bus) << sim_->out();
        ProcessOptions options;
        options.arguments = arguments;
        options.environment = environment();
        options.environment["DBUS_SYSTEM_BUS_ADDRESS"] = *bus;
        options.standardInput = input;
        helper_ = std::make_unique<ChildProcess>(helperPath(), options);
        ASSERT_TRUE(helper_->waitForLine("READY ble_name=")) << helper_->err();
    }
    void TearDown() override {
        if (sim_)
            sim_->stop();
        PairingModes::TearDown();
    }
    std::unique_ptr<BleSimProcess> sim_;
    std::unique_ptr<ChildProcess> helper_;
};

TEST_F(WaitingHelper, SignalsWipeTheDirectoryAndExitWith128PlusTheSignal) {
    struct Row {
        int signo;
        int status;
        bool cloud;
    };
    for (const Row& row :
         {Row{SIGINT, 130, true}, Row{SIGTERM, 143, true}, Row{SIGHUP, 129, true},
          Row{SIGQUIT, 131, true}, Row{SIGINT, 130, false}, Row{SIGTERM, 143, false},
          Row{SIGHUP, 129, false}, Row{SIGQUIT, 131, false}}) {
        if (row.cloud) {
            const auto command = cloudCommand();
            startWaiting(std::vector<std::string>(command.begin() + 1, command.end()), secret_);
        } else {
            startWaiting({"--kivotazu-qr", "--sdk-token-file", "-"}, kSdkToken);
        }
        ASSERT_FALSE(tmpIsEmpty());
        helper_->signal(row.signo);
        const ProcessResult result = helper_->finish();
        EXPECT_EQ(result.exitStatus, row.status) << result.err;
        EXPECT_TRUE(tmpIsEmpty());
        expectNoSecrets(result.out + result.err);
        sim_->stop();
        sim_.reset();
    }
}

TEST_F(WaitingHelper, TimeOutWipesAndDoesNotContactTheBackendAgain) {
    startWaiting(
        {"--cloud-url", url_, "--pair-code", code_, "--pair-secret-file", "-", "--timeout", "1.9"},
        secret_);
    const ProcessResult result = helper_->finish();
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.err, "ERROR: Pairing timed out after 1s.\n");
    EXPECT_TRUE(tmpIsEmpty());
    EXPECT_EQ(receivedPaths(), (std::vector<std::string>{"/api/kivo/pair/ticket"}));
}

}  // namespace
