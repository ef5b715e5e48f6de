// Provisioning against real loopback HTTPS servers: the verification request,
// the record, the step after "auth_ok", and every failure of the answer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <set>

#include "../ble/pairer_rig.h"
#include "core/constants.h"
#include "verification_servers.h"

namespace {

using namespace pairertest;
using KivoTestHTTP::Reply;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Registered during static initialisation, before RUN_ALL_TESTS; GoogleTest owns the environment,
// so it is not deleted here. The servers are shared by the tests below.
auto* const servers = static_cast<VerificationServers*>(::testing::AddGlobalTestEnvironment(
    new VerificationServers(VerificationServers::Layout::bothTrusted)));

const std::string kAccess = "acc_SECRET_access_token_value_0001";
const std::string kRefresh = "ref_SECRET_refresh_token_value_0002";

// Fixture for runs against two shared HTTPS servers. Two kinds of time meet here: server delays
// are real, while rig.queue has its own clock that advance() moves. A test therefore waits for the
// answer first and then advances the queue to see the delayed steps.
class Provisioning : public ::testing::Test {
  protected:
    void SetUp() override {
        servers->trusted->setReply(Reply(200, R"({"vms":[]})"));
        servers->other->setReply(Reply(200, R"({"vms":[]})"));
        // The servers keep the requests of earlier tests, so the counts at the start mark where
        // this test's own begin: with 3 recorded before, its first one is at index 3.
        trustedSeen_ = servers->trusted->requests().size();
        otherSeen_ = servers->other->requests().size();
    }

    std::vector<KivoTestHTTP::RecordedRequest> newRequests(
        const KivoTestHTTP::TestHTTPServer& server, std::size_t seen) const {
        auto all = server.requests();
        return {all.begin() + static_cast<std::ptrdiff_t>(seen), all.end()};
    }
    std::vector<KivoTestHTTP::RecordedRequest> trustedRequests() const {
        return newRequests(*servers->trusted, trustedSeen_);
    }
    std::vector<KivoTestHTTP::RecordedRequest> otherRequests() const {
        return newRequests(*servers->other, otherSeen_);
    }

    // Sends the request and waits for its answer; returns the statuses received.
    std::vector<std::string> provision(Rig& rig, Phone& phone, const Json& request) {
        phone.sendEncrypted(request);
        rig.queue.runUntilIdle();
        // EXPECT, not ASSERT: a failing ASSERT returns without a value, which does not compile in
        // a function that returns one.
        EXPECT_TRUE(rig.waitForVerification());
        // Taken before the flush, so it marks the arrival of the answer even if sending the
        // statuses moves the queue's clock. The 1.5 s delays are measured from here.
        authTime = rig.queue.now();
        rig.flush();
        return phone.takeStatuses();
    }

    // Everything written must be free of the credentials.
    static void expectNoSecrets(const Rig& rig) {
        const std::string all = rig.console.all();
        for (const std::string& secret : {kAccess, kRefresh, kSdkToken}) {
            EXPECT_EQ(all.find(secret), std::string::npos) << secret;
        }
    }

    double authTime = 0;
    std::size_t trustedSeen_ = 0;
    std::size_t otherSeen_ = 0;
};

// Both Wi-Fi statuses come before the server's answer, so success and rejection differ only in the
// last entry.
const std::vector<std::string> kSuccess = {"wifi_connecting", "wifi_connected", "auth_ok"};
const std::vector<std::string> kFailed = {"wifi_connecting", "wifi_connected", "auth_failed"};

TEST_F(Provisioning, FullPairingSavesTheRecordPrintsPairedOKAndExits) {
    Rig rig;
    rig.powerOn();
    Phone phone(rig);
    phone.pair();
    // The saved time is wall-clock time, not queue time, so it is bracketed with system_clock.
    const auto before = std::chrono::system_clock::now();
    EXPECT_EQ(provision(rig, phone, provisionRequest()), kSuccess);
    const auto after = std::chrono::system_clock::now();

    // The request.
    const auto requests = trustedRequests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].path, "/fetch_vms");
    EXPECT_EQ(requests[0].query, "");
    EXPECT_EQ(requests[0].body, "");
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer " + kAccess);
    EXPECT_EQ(requests[0].header("X-API-Version"), "1.0.0");
    EXPECT_EQ(requests[0].header("User-Agent"), "kivo-pindo/0.1.0");

    // The files.
    EXPECT_EQ(Json::parse(readFile(rig.stateDir / "identity.json")),
              Json({{"mac", "ae:1f:c2:f0:a0:cf"}}));
    const Json record = Json::parse(readFile(rig.stateDir / "pairing.json"));
    std::set<std::string> keys;
    for (const auto& [key, value] : record.items()) keys.insert(key);
    // Compared as a whole set, so an extra key fails as well as a missing one. preferred_vm_id is
    // absent here; it is saved only when the request brings a usable one.
    EXPECT_EQ(keys, (std::set<std::string>{"access_token", "refresh_token", "token_type",
                                           "username", "api_url", "api_url_v2", "noise_host",
                                           "access_token_saved_at", "sdk_token_hint", "node_id",
                                           "pairing_id", "model_id", "display_name"}));
    EXPECT_EQ(record["access_token"], kAccess);
    EXPECT_EQ(record["refresh_token"], kRefresh);
    EXPECT_EQ(record["token_type"], "device");
    EXPECT_EQ(record["username"], "alice");
    EXPECT_EQ(record["api_url"], "");
    EXPECT_EQ(record["api_url_v2"], "");
    EXPECT_EQ(record["noise_host"], "");
    ASSERT_TRUE(record["access_token_saved_at"].is_number_integer());
    const auto savedAt = record["access_token_saved_at"].get<std::int64_t>();
    // The saved value has whole seconds, so the bounds are cut the same way: a start at 100.9 s
    // gives 100, and a record saved within that second, also 100, still passes.
    EXPECT_GE(savedAt,
              std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count());
    EXPECT_LE(savedAt,
              std::chrono::duration_cast<std::chrono::seconds>(after.time_since_epoch()).count());
    EXPECT_EQ(record["sdk_token_hint"], kSdkToken.substr(0, 12));
    // The last three bytes of the mac in identity.json: ae:1f:c2:f0:a0:cf ends in f0a0cf.
    EXPECT_EQ(record["node_id"], "brick-f0a0cf");
    const std::string pairingId = record["pairing_id"];
    EXPECT_EQ(pairingId.size(), 32u);
    EXPECT_EQ(pairingId.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(record["model_id"], "kivo-nimbo");
    EXPECT_EQ(record["display_name"], "KIVO NIMBO");
    struct stat info {};
    ASSERT_EQ(::stat((rig.stateDir / "pairing.json").c_str(), &info), 0);
    // The mask drops the file-type bits. Only the owner may read or write, because the record
    // holds both tokens.
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // The success line and the exit 1.5 s after "auth_ok".
    const std::string paired = "PAIRED_OK state_dir=" + rig.stateDir.string() +
                               " node_id=brick-f0a0cf model_id=kivo-nimbo";
    EXPECT_EQ(rig.console.count(paired), 1);
    EXPECT_TRUE(rig.console.find("PAIRED_OK")->flushed);
    // The line is printed when the answer arrives, not at the exit, and it is flushed, so a
    // program reading through a pipe gets it at once.
    EXPECT_DOUBLE_EQ(rig.console.find("PAIRED_OK")->time, authTime);
    EXPECT_TRUE(rig.exits.empty());
    rig.queue.advance(30);
    ASSERT_EQ(rig.exits.size(), 1u);
    EXPECT_EQ(rig.exits[0].status, 0);
    EXPECT_NEAR(rig.exits[0].time - authTime, 1.5, 1e-9);
    EXPECT_FALSE(rig.exits[0].advertising);
    EXPECT_EQ(rig.peripheral.stopAdvertisingCalls(), 1);
    EXPECT_TRUE(rig.pairer->completed());
    EXPECT_TRUE(rig.console.errLines().empty());
    expectNoSecrets(rig);
}

TEST_F(Provisioning, WithOnPairedTheCallbackRunsInsteadOfTheExit) {
    RigOptions options;
    options.withOnPaired = true;
    options.isCloudMode = true;
    Rig rig(options);
    rig.powerOn();
    Phone phone(rig);
    phone.pair();
    EXPECT_EQ(provision(rig, phone, provisionRequest()), kSuccess);
    rig.queue.advance(30);
    ASSERT_EQ(rig.pairedCalls.size(), 1u);
    EXPECT_NEAR(rig.pairedCalls[0] - authTime, 1.5, 1e-9);
    // Both flags describe the moment of the callback, so they prove that saving and the end of
    // advertising come before the hand-over.
    EXPECT_FALSE(rig.advertisingWhenPaired);
    EXPECT_TRUE(rig.stateSavedWhenPaired);
    EXPECT_TRUE(rig.exits.empty());
    EXPECT_EQ(rig.console.find("PAIRED_OK"), std::nullopt);
    expectNoSecrets(rig);
}

// After the hand-over the submission runs on; Bluetooth can no longer end the run.
TEST_F(Provisioning, BluetoothChangesAfterTheHandOverEndNothing) {
    RigOptions options;
    options.withOnPaired = true;
    options.isCloudMode = true;
    Rig rig(options);
    rig.powerOn();
    Phone phone(rig);
    phone.pair();
    EXPECT_EQ(provision(rig, phone, provisionRequest()), kSuccess);
    rig.queue.advance(30);
    ASSERT_EQ(rig.pairedCalls.size(), 1u);
    rig.peripheral.reportState(PeripheralState::poweredOff);
    rig.peripheral.powerOn();
    rig.queue.advance(30);
    EXPECT_TRUE(rig.exits.empty());
    EXPECT_TRUE(rig.console.errLines().empty());
    EXPECT_FALSE(rig.peripheral.advertising());
    // The one READY line comes from the first powerOn(); a restart after the second would make it
    // two.
    EXPECT_EQ(rig.console.count("READY ble_name=KB-test node_id=brick-f0a0cf model_id=kivo-nimbo "
                                "display_name=\"KIVO NIMBO\""),
              1);
}

TEST_F(Provisioning, RecordFollowsTheRequest) {
    // `change` edits a valid request and `check` looks at the saved record. sdkToken defaults to
    // the usual token, so only the last two rows name one. The hint keeps at most 12 characters:
    // "kbst_abc" has 8 and is saved whole, and no token gives an empty hint.
    struct Row {
        std::string name;
        std::function<void(Json&)> change;
        std::function<void(const Json& record)> check;
        std::string sdkToken = kSdkToken;
    };
    // An unusable vm id does not fail the pairing: the key is left out and the phone still gets
    // "auth_ok".
    const std::vector<Row> rows = {
        {"plain vm id kept", [](Json& r) { r["preferred_vm_id"] = "vm-01_A.b"; },
         [](const Json& rec) { EXPECT_EQ(rec.value("preferred_vm_id", ""), "vm-01_A.b"); }},
        {"vm id with space left out", [](Json& r) { r["preferred_vm_id"] = "vm 01"; },
         [](const Json& rec) { EXPECT_FALSE(rec.contains("preferred_vm_id")); }},
        {"numeric vm id left out", [](Json& r) { r["preferred_vm_id"] = 5; },
         [](const Json& rec) { EXPECT_FALSE(rec.contains("preferred_vm_id")); }},
        {"no username", [](Json& r) { r.erase("username"); },
         [](const Json& rec) { EXPECT_EQ(rec["username"], ""); }},
        {"empty ssid and password",
         [](Json& r) {
             r["ssid"] = "";
             r["password"] = "";
         },
         [](const Json& rec) { EXPECT_EQ(rec["token_type"], "device"); }},
        {"listed servers kept",
         [](Json& r) {
             r["api_url"] = servers->defaultOrigin;
             r["noise_host"] = KivoPindoConstants::defaultNoiseHost();
         },
         [](const Json& rec) {
             EXPECT_EQ(rec["api_url"], servers->defaultOrigin);
             EXPECT_EQ(rec["noise_host"], KivoPindoConstants::defaultNoiseHost());
         }},
        {"no sdk token", [](Json&) {},
         [](const Json& rec) { EXPECT_EQ(rec["sdk_token_hint"], ""); }, ""},
        {"short sdk token", [](Json&) {},
         [](const Json& rec) { EXPECT_EQ(rec["sdk_token_hint"], "kbst_abc"); }, "kbst_abc"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        RigOptions options;
        options.sdkToken = row.sdkToken;
        // A new rig for each row, because a run that has succeeded refuses further requests.
        Rig rig(options);
        rig.powerOn();
        Phone phone(rig);
        phone.pair();
        Json request = provisionRequest();
        row.change(request);
        ASSERT_EQ(provision(rig, phone, request), kSuccess);
        row.check(Json::parse(readFile(rig.stateDir / "pairing.json")));
    }
    EXPECT_TRUE(otherRequests().empty());
}

TEST_F(Provisioning, AlternativeOriginReceivesTheVerification) {
    Rig rig;
    rig.powerOn();
    Phone phone(rig);
    phone.pair();
    Json request = provisionRequest();
    // api_url_v2 decides where the verification goes: the other server gets the one request and
    // the trusted server none.
    request["api_url_v2"] = servers->alternativeOrigin;
    EXPECT_EQ(provision(rig, phone, request), kSuccess);
    EXPECT_TRUE(trustedRequests().empty());
    ASSERT_EQ(otherRequests().size(), 1u);
    EXPECT_EQ(otherRequests()[0].path, "/fetch_vms");
    EXPECT_EQ(Json::parse(readFile(rig.stateDir / "pairing.json"))["api_url_v2"],
              servers->alternativeOrigin);
}

TEST_F(Provisioning, RejectedAnswersAreReportedAndCanBeRetried) {
    struct Row {
        Reply reply;
        long status;
    };
    // A 200 status alone is not enough: with an empty body it is rejected like 401, 500 and 204,
    // while a 200 with a JSON body such as [] is accepted below.
    for (const Row& row :
         {Row{Reply(401, R"({"error":"unauthorized"})"), 401}, Row{Reply(200, ""), 200},
          Row{Reply(500, "oops"), 500}, Row{Reply(204, ""), 204}}) {
        SCOPED_TRACE(row.status);
        servers->trusted->setReply(row.reply);
        Rig rig;
        rig.powerOn();
        Phone phone(rig);
        phone.pair();
        EXPECT_EQ(provision(rig, phone, provisionRequest()), kFailed);
        EXPECT_THAT(rig.console.errLines(),
                    ElementsAre("ERROR: Device token verification rejected (HTTP " +
                                std::to_string(row.status) + ").\n"));
        // Nothing is written before an accepted answer, not even the state folder.
        EXPECT_FALSE(std::filesystem::exists(rig.stateDir));
        EXPECT_FALSE(rig.pairer->completed());
        // The running flag is clear and the session is still in its provisioning state; together
        // they let the phone send again without a new handshake.
        EXPECT_FALSE(rig.pairer->provisioning());
        EXPECT_EQ(rig.pairer->session().state(), KivoPairingSession::State::provisioning);
        rig.queue.advance(30);
        EXPECT_TRUE(rig.exits.empty());

        // The same session may try again.
        servers->trusted->setReply(Reply(200, "[]"));
        EXPECT_EQ(provision(rig, phone, provisionRequest()), kSuccess);
        EXPECT_TRUE(std::filesystem::exists(rig.stateDir / "pairing.json"));
        expectNoSecrets(rig);
    }
}

TEST_F(Provisioning, TimeOutIsATransportFailure) {
    // The server never answers, so only the 300 ms limit set below ends the check and keeps the
    // test short.
    servers->trusted->setReply(Reply::never());
    RigOptions options;
    options.verificationTimeout = std::chrono::milliseconds(300);
    Rig rig(options);
    rig.powerOn();
    Phone phone(rig);
    phone.pair();
    EXPECT_EQ(provision(rig, phone, provisionRequest()), kFailed);
    const auto errors = rig.console.errLines();
    ASSERT_EQ(errors.size(), 1u);
    // Worded "failed", whereas an HTTP answer that is turned down says "rejected"; the phone sees
    // "auth_failed" in both cases. Only the start is compared, since the cause after it can vary.
    EXPECT_THAT(errors[0], StartsWith("ERROR: Device token verification failed: "));
    EXPECT_EQ(errors[0].back(), '\n');
    EXPECT_FALSE(std::filesystem::exists(rig.stateDir));
    expectNoSecrets(rig);
}

TEST_F(Provisioning, SecondRequestWhileOneRunsIsRefused) {
    // The 300 ms delay keeps the first check running while the second request comes in.
    servers->trusted->setReply(Reply(401, "no").after(std::chrono::milliseconds(300)));
    Rig rig;
    rig.powerOn();
    Phone phone(rig);
    phone.pair();
    phone.sendEncrypted(provisionRequest());
    rig.queue.runUntilIdle();
    ASSERT_TRUE(rig.pairer->provisioning());
    phone.sendEncrypted(provisionRequest());
    rig.queue.runUntilIdle();
    ASSERT_TRUE(rig.waitForVerification());
    rig.flush();
    // The refusal is sent at once and without Wi-Fi statuses of its own; the "auth_failed" after
    // it belongs to the first request.
    EXPECT_EQ(phone.takeStatuses(),
              (std::vector<std::string>{"wifi_connecting", "wifi_connected",
                                        "error_operation_in_progress", "auth_failed"}));
    ASSERT_TRUE(servers->trusted->waitForRequests(trustedSeen_ + 1, std::chrono::seconds(5)));
    // One recorded request shows that the refused one never reached the server.
    EXPECT_EQ(trustedRequests().size(), 1u);
    // After the running one ended a new one is accepted.
    servers->trusted->setReply(Reply(200, "[]"));
    EXPECT_EQ(provision(rig, phone, provisionRequest()), kSuccess);
}

TEST_F(Provisioning, StorageFailureIsReportedAndNothingEnds) {
    TempDir blocker;
    const auto file = blocker.path() / "a-file";
    // A plain file stands where a folder is needed, so creating "a-file/state" fails for every
    // user, root included, which file permissions would not ensure.
    std::ofstream(file) << "x";
    RigOptions options;
    options.stateDir = file / "state";
    Rig rig(options);
    rig.powerOn();
    Phone phone(rig);
    phone.pair();
    // "error_storage" takes the place of "auth_ok": the token was accepted, but without a record
    // the pairing does not count as completed.
    EXPECT_EQ(provision(rig, phone, provisionRequest()),
              (std::vector<std::string>{"wifi_connecting", "wifi_connected", "error_storage"}));
    const auto errors = rig.console.errLines();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_THAT(errors[0], StartsWith("ERROR: Failed to save pairing state: "));
    EXPECT_FALSE(rig.pairer->completed());
    EXPECT_EQ(rig.console.find("PAIRED_OK"), std::nullopt);
    rig.queue.advance(30);
    EXPECT_TRUE(rig.exits.empty());
    EXPECT_TRUE(rig.peripheral.advertising());
    expectNoSecrets(rig);
}

TEST_F(Provisioning, AnswerAfterADisconnectIsStillHandled) {
    // Late enough for the phone to leave while the check is running.
    servers->trusted->setReply(Reply(200, "[]").after(std::chrono::milliseconds(200)));
    Rig rig;
    rig.powerOn();
    Phone phone(rig);
    phone.pair();
    phone.sendEncrypted(provisionRequest());
    rig.queue.runUntilIdle();
    phone.unsubscribe();
    EXPECT_EQ(rig.console.count("BLE central disconnected before completion; still advertising..."),
              1);
    // provisioning() is false from the disconnect on although the request is still running, so the
    // test waits for completed() instead.
    EXPECT_FALSE(rig.pairer->provisioning());
    // The answer still arrives and is handled.
    ASSERT_TRUE(servers->trusted->waitForRequests(trustedSeen_ + 1, std::chrono::seconds(5)));
    ASSERT_TRUE(
        rig.queue.runUntil([&] { return rig.pairer->completed(); }, std::chrono::seconds(10)));
    const double done = rig.queue.now();
    EXPECT_TRUE(std::filesystem::exists(rig.stateDir / "pairing.json"));
    rig.queue.advance(30);
    ASSERT_EQ(rig.exits.size(), 1u);
    EXPECT_NEAR(rig.exits[0].time - done, 1.5, 1e-9);
}

TEST_F(Provisioning, DisconnectAfterCompletionChangesOnlyTheTransmitState) {
    // By the time the phone leaves the record is saved, so there is no "still advertising"
    // message, the session state stays, and the planned exit keeps its time.
    Rig rig;
    rig.powerOn();
    Phone phone(rig);
    phone.pair();
    EXPECT_EQ(provision(rig, phone, provisionRequest()), kSuccess);
    phone.unsubscribe();
    EXPECT_EQ(rig.console.count("BLE central disconnected before completion; still advertising..."),
              0);
    EXPECT_EQ(rig.pairer->session().state(), KivoPairingSession::State::provisioning);
    EXPECT_FALSE(rig.pairer->servedCentral());
    rig.queue.advance(30);
    ASSERT_EQ(rig.exits.size(), 1u);
    EXPECT_NEAR(rig.exits[0].time - authTime, 1.5, 1e-9);
}

// "auth_ok" must reach the phone before the process ends, however slow the link.
TEST_F(Provisioning, AuthOKReachesATwentyByteCentralBeforeTheExit) {
    Rig rig;
    rig.powerOn();
    Phone phone(rig, "phone-1", 20);
    phone.pair();
    phone.sendEncrypted(provisionRequest());
    rig.queue.runUntilIdle();
    ASSERT_TRUE(rig.waitForVerification());
    // provision() is not used here, since its flush would empty the queue that this test measures.
    // At 0.05 s for each queued value, more than 30 values are needed to outlast 1.5 s.
    authTime = rig.queue.now();
    // The Wi-Fi statuses and "auth_ok" need longer than 1.5 s at 20 bytes each.
    ASSERT_GT(static_cast<double>(rig.pairer->transmitQueue().size()) * 0.05, 1.5);
    rig.queue.advance(30);
    const auto got = phone.take();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[2].status(), "auth_ok");
    ASSERT_EQ(rig.exits.size(), 1u);
    // The exit waits for two things, the 1.5 s and the last value sent; here the second comes
    // later. The wait for the queue has its own limit of 10 s more.
    EXPECT_GE(rig.exits[0].time, got[2].time);
    EXPECT_NEAR(rig.exits[0].time, got[2].time, 1e-9);  // at once after the last value
    EXPECT_GT(rig.exits[0].time - authTime, 1.5);
    EXPECT_LE(rig.exits[0].time - authTime, 1.5 + 10);
}

TEST_F(Provisioning, WaitForTheDrainIsBoundedAndEndsWithTheCentral) {
    struct Row {
        std::string name;
        bool unsubscribeAt3;
        // Seconds from the answer to the callback. A stack that never gets ready uses up the whole
        // limit, 1.5 + 10 = 11.5; a phone that leaves at 3 s, after the 1.5 s are over, ends the
        // wait at once.
        double expectedDelay;
    };
    for (const Row& row : {Row{"stack never ready", false, 11.5}, Row{"phone leaves", true, 3.0}}) {
        SCOPED_TRACE(row.name);
        RigOptions options;
        options.withOnPaired = true;
        Rig rig(options);
        rig.powerOn();
        Phone phone(rig, "phone-1", 20);
        phone.pair();
        phone.sendEncrypted(provisionRequest());
        rig.queue.runUntilIdle();
        // Set before the answer is handled, so "auth_ok" stays stuck in the queue.
        rig.peripheral.refuseUntilReady();
        ASSERT_TRUE(rig.waitForVerification());
        authTime = rig.queue.now();
        if (row.unsubscribeAt3) {
            rig.queue.advance(3);
            phone.unsubscribe();
        }
        rig.queue.advance(30);
        ASSERT_EQ(rig.pairedCalls.size(), 1u);
        EXPECT_NEAR(rig.pairedCalls[0] - authTime, row.expectedDelay, 1e-9);
        EXPECT_FALSE(rig.advertisingWhenPaired);
    }
}

TEST_F(Provisioning, ExitComesAfterExactlyOneAndAHalfSecondsWhenTheQueueIsEmpty) {
    // With values this long the flush in provision() empties the queue, leaving 1.5 s as the only
    // wait.
    for (int length : {182, 512}) {
        SCOPED_TRACE(length);
        Rig rig;
        rig.powerOn();
        Phone phone(rig, "phone-1", length);
        phone.pair();
        EXPECT_EQ(provision(rig, phone, provisionRequest()), kSuccess);
        EXPECT_EQ(rig.pairer->transmitQueue().size(), 0u);
        rig.queue.advance(30);
        ASSERT_EQ(rig.exits.size(), 1u);
        EXPECT_NEAR(rig.exits[0].time - authTime, 1.5, 1e-9);
    }
}

// ---- one record per run ----------------------------------------------------------

Json otherCredentials() {
    // The same request with different tokens, so the saved record tells whose request won.
    Json request = provisionRequest();
    request["access_token"] = "attacker_access_token_0003";
    request["refresh_token"] = "attacker_refresh_token_0004";
    return request;
}

// Fixture for the rule that one run saves one record. succeed() leaves the run between "auth_ok"
// and the delayed callback, the window in which a second request or phone must change nothing;
// expectFirstRecordAndOneCallback() then lets the callback happen and compares.
class AfterSuccess : public Provisioning {
  protected:
    // A pairing whose provisioning succeeded; the step after "auth_ok" is pending.
    void succeed(Rig& rig, Phone& phone) {
        rig.powerOn();
        phone.pair();
        ASSERT_EQ(provision(rig, phone, provisionRequest()), kSuccess);
        savedRecord = readFile(rig.stateDir / "pairing.json");
    }
    void expectFirstRecordAndOneCallback(Rig& rig) {
        rig.queue.advance(30);
        // The whole text is compared, so a rewrite of any field would show, not just of the
        // tokens.
        EXPECT_EQ(readFile(rig.stateDir / "pairing.json"), savedRecord);
        EXPECT_EQ(Json::parse(savedRecord)["access_token"], kAccess);
        EXPECT_EQ(rig.pairedCalls.size(), 1u);
        EXPECT_EQ(trustedRequests().size(), 1u);
    }
    static RigOptions cloudOptions() {
        RigOptions options;
        options.withOnPaired = true;
        options.isCloudMode = true;
        return options;
    }
    std::string savedRecord;
};

TEST_F(AfterSuccess, SecondRequestOfTheSamePhoneIsRefused) {
    Rig rig(cloudOptions());
    Phone phone(rig);
    succeed(rig, phone);
    phone.sendEncrypted(otherCredentials());
    rig.flush();
    EXPECT_EQ(phone.takeStatuses(), std::vector<std::string>{"error_operation_in_progress"});
    EXPECT_FALSE(rig.pairer->provisioning());
    expectFirstRecordAndOneCallback(rig);
}

TEST_F(AfterSuccess, SecondPhoneCannotStartAPairing) {
    Rig rig(cloudOptions());
    Phone phone(rig);
    succeed(rig, phone);
    phone.unsubscribe();
    Phone second(rig, "phone-2");
    second.subscribe();
    EXPECT_FALSE(second.hello());
    rig.flush();
    // Refused in plain text: the newcomer holds none of the session's keys.
    const auto statuses = second.takeStatuses();
    EXPECT_TRUE(statuses.empty());
    // The refusal cannot be decrypted as a status, so it is looked up among the raw values the
    // peripheral sent.
    const auto& sent = rig.peripheral.notifications();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(std::string(sent.back().value.begin(), sent.back().value.end()),
              "error_operation_in_progress");
    EXPECT_EQ(sent.back().centralId, "phone-2");
    expectFirstRecordAndOneCallback(rig);
}

// Two phones' requests in flight at once (the first phone left while its check
// ran): the answer that comes second saves nothing.
TEST_F(AfterSuccess, LateAnswerAfterAnotherSuccessSavesNothing) {
    // The delay depends on the token, which fixes the order of the answers: the first phone's
    // after 200 ms, the newcomer's after 1500 ms.
    servers->trusted->setHandler([](const KivoTestHTTP::RecordedRequest& request) {
        const bool first = request.header("Authorization") == "Bearer " + kAccess;
        return Reply(200, "[]").after(std::chrono::milliseconds(first ? 200 : 1500));
    });
    Rig rig(cloudOptions());
    rig.powerOn();
    Phone phone(rig);
    phone.pair();
    phone.sendEncrypted(provisionRequest());
    rig.queue.runUntilIdle();
    // Leaving clears the running flag, so the second phone's request is accepted while the first
    // is still at the server.
    phone.unsubscribe();
    Phone second(rig, "phone-2");
    second.pair();
    second.sendEncrypted(otherCredentials());
    rig.queue.runUntilIdle();
    ASSERT_TRUE(rig.pairer->provisioning());
    // The first answer saves; the second one, for the newcomer, finds the run done.
    ASSERT_TRUE(rig.waitForVerification());
    rig.queue.advance(30);
    // Both requests did reach the server, so the second was dropped at its answer, not refused
    // beforehand.
    EXPECT_EQ(trustedRequests().size(), 2u);
    const Json saved = Json::parse(readFile(rig.stateDir / "pairing.json"));
    EXPECT_EQ(saved["access_token"], kAccess);
    EXPECT_EQ(rig.pairedCalls.size(), 1u);
    EXPECT_EQ(rig.console.all().find("attacker_"), std::string::npos);
}

}  // namespace
