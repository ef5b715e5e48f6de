#pragma once

// A pairer on a fake peripheral and virtual time, with a recording console and
// exit, and a phone (the simulator's own protocol code) acting as a central.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "ble/ble_pairer.h"
#include "core/console.h"
#include "core/json.h"
#include "core/token_check.h"
#include "phone_protocol.h"
#include "support/fake_peripheral.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "support/virtual_main_queue.h"

namespace pairertest {

inline const std::string kSdkToken = "kbst_0123456789abcdefABCDEF_-.xyz";

struct Line {
    bool error = false;  // standard error
    std::string text;
    bool flushed = false;
    double time = 0;
};

class RecordingConsole final : public Console {
  public:
    explicit RecordingConsole(MainQueue& queue) : queue_(queue) {}
    void out(std::string_view line, bool flush) override {
        lines.push_back({false, std::string(line), flush, queue_.now()});
    }
    void err(std::string_view text) override {
        lines.push_back({true, std::string(text), true, queue_.now()});
    }
    std::vector<std::string> outLines() const {
        std::vector<std::string> out;
        for (const Line& line : lines) {
            if (!line.error)
                out.push_back(line.text);
        }
        return out;
    }
    std::vector<std::string> errLines() const {
        std::vector<std::string> out;
        for (const Line& line : lines) {
            if (line.error)
                out.push_back(line.text);
        }
        return out;
    }
    int count(const std::string& text) const {
        int n = 0;
        for (const Line& line : lines) n += line.text == text ? 1 : 0;
        return n;
    }
    std::optional<Line> find(const std::string& prefix) const {
        for (const Line& line : lines) {
            if (line.text.rfind(prefix, 0) == 0)
                return line;
        }
        return std::nullopt;
    }
    // Everything written, for checks that no secret appears.
    std::string all() const {
        std::string text;
        for (const Line& line : lines) text += line.text + "\n";
        return text;
    }
    std::vector<Line> lines;

  private:
    MainQueue& queue_;
};

// A token check that answers on the queue with a set outcome (by default a
// good token) and keeps what it was asked.
class AnsweringTokenCheck final : public KivoTokenCheck {
  public:
    explicit AnsweringTokenCheck(MainQueue& queue) : queue_(queue) {
        outcome.status = 200;
        outcome.hasBody = true;
    }
    void check(const Request& request, Completion done) override {
        requests.push_back(request);
        queue_.post([outcome = outcome, done = std::move(done)] { done(outcome); });
    }
    Outcome outcome;
    std::vector<Request> requests;

  private:
    MainQueue& queue_;
};

using TokenCheckFactory =
    std::function<std::shared_ptr<KivoTokenCheck>(MainQueue&, std::chrono::milliseconds)>;

// What a rig checks tokens with unless its options say otherwise.
inline TokenCheckFactory& defaultTokenCheck() {
    static TokenCheckFactory factory = [](MainQueue& queue, std::chrono::milliseconds) {
        return std::make_shared<AnsweringTokenCheck>(queue);
    };
    return factory;
}

struct Exit {
    int status = 0;
    double time = 0;
    bool advertising = false;  // still advertising when the exit came
};

struct RigOptions {
    std::string sdkToken = kSdkToken;
    std::string localName = "KB-test";
    bool isCloudMode = false;
    bool withOnPaired = false;
    std::optional<std::filesystem::path> stateDir;  // default: a fresh temporary one
    std::chrono::milliseconds verificationTimeout{15000};
    TokenCheckFactory tokenCheck;  // default: defaultTokenCheck()
};

class Rig {
  public:
    explicit Rig(RigOptions options = {}) : options_(std::move(options)) {
        stateDir = options_.stateDir.value_or(temp.path() / "state");
        KivoPairerArguments arguments;
        arguments.sdkToken = options_.sdkToken;
        arguments.stateDir = stateDir;
        arguments.localName = options_.localName;
        arguments.identity =
            KivoIdentity{"ae:1f:c2:f0:a0:cf", "brick-f0a0cf", "ostra-link:ae:1f:c2:f0:a0:cf"};
        arguments.isCloudMode = options_.isCloudMode;
        if (options_.withOnPaired) {
            arguments.onPaired = [this] {
                pairedCalls.push_back(queue.now());
                advertisingWhenPaired = peripheral.advertising();
                stateSavedWhenPaired = std::filesystem::exists(stateDir / "pairing.json") &&
                                       std::filesystem::exists(stateDir / "identity.json");
            };
        }
        KivoPairerSeams seams;
        seams.exit = [this](int status) {
            exits.push_back({status, queue.now(), peripheral.advertising()});
        };
        const TokenCheckFactory& makeCheck =
            options_.tokenCheck ? options_.tokenCheck : defaultTokenCheck();
        seams.tokenCheck = makeCheck(queue, options_.verificationTimeout);
        pairer = KivoSeltraBLEPairer::create(queue, peripheral, console, std::move(arguments),
                                             std::move(seams));
    }

    // Powers on and lets registration and advertising complete.
    void powerOn() {
        peripheral.powerOn();
        queue.runUntilIdle();
    }

    // Runs the queue, moving the clock along the pacing steps, until the pairer
    // has nothing more to send now (or the stack is refusing).
    void flush() {
        queue.runUntilIdle();
        while (pairer->transmitQueue().timerPending()) {
            queue.advance(0.05);
        }
        queue.runUntilIdle();
    }

    // Waits (in real time) for the running verification's answer and handles it.
    bool waitForVerification(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        return queue.runUntil([this] { return !pairer->provisioning(); }, limit);
    }

    TempDir temp;
    std::filesystem::path stateDir;
    VirtualMainQueue queue;
    FakePeripheral peripheral{queue};
    RecordingConsole console{queue};
    std::vector<Exit> exits;
    std::vector<double> pairedCalls;
    bool advertisingWhenPaired = true;
    bool stateSavedWhenPaired = false;
    // Declared last: destroyed first, while the queue it posts to still exists.
    std::shared_ptr<KivoSeltraBLEPairer> pairer;

  private:
    RigOptions options_;
};

// One message the phone received.
struct Incoming {
    double time = 0;   // when its last value arrived
    std::string text;  // the message as sent
    bool encrypted = false;
    Json body;  // the parsed object (the inner one of a record); null otherwise
    // The status code: of a status record, or the bare text.
    std::string status() const {
        if (body.is_object()) {
            if (body.value("type", std::string()) == "status")
                return body.value("status", "");
            return {};
        }
        return text;
    }
};

// A phone as a central: writes chunked messages, joins notifications and opens
// records with its own session.
class Phone {
  public:
    Phone(Rig& rig, std::string id = "phone-1", int maximumUpdateValueLength = 182)
        : rig_(rig),
          central_{std::move(id), maximumUpdateValueLength},
          seen_(rig.peripheral.notifications().size()) {}

    const Central& central() const { return central_; }
    SimPhone::Session& session() { return session_; }

    void subscribe() {
        central_ = rig_.peripheral.subscribe(central_.id, central_.maximumUpdateValueLength);
    }
    void unsubscribe() { rig_.peripheral.unsubscribe(central_); }

    // Writes text as chunks sized for this phone's MTU, one write each.
    void sendText(const std::string& text) {
        const SimPhone::Bytes bytes(text.begin(), text.end());
        for (const auto& chunk :
             SimPhone::Framing::encode(bytes, central_.maximumUpdateValueLength + 3)) {
            rig_.peripheral.write(central_, Bytes(chunk.begin(), chunk.end()));
        }
    }
    void send(const Json& message) { sendText(message.dump()); }
    void sendEncrypted(const Json& inner) { send(session_.encrypt(inner.dump())); }

    // New messages since the last call.
    std::vector<Incoming> take() {
        std::vector<Incoming> out;
        const auto& all = rig_.peripheral.notifications();
        for (; seen_ < all.size(); ++seen_) {
            const auto& n = all[seen_];
            if (n.centralId != central_.id)
                continue;
            auto message = joiner_.feed(SimPhone::Bytes(n.value.begin(), n.value.end()));
            if (!message)
                continue;
            out.push_back(decode(n.time, std::string(message->begin(), message->end())));
        }
        return out;
    }
    std::vector<std::string> takeStatuses() {
        std::vector<std::string> out;
        for (const Incoming& m : take()) out.push_back(m.status());
        return out;
    }

    // Hello and server hello; true when the phone accepted the device's answer.
    bool hello() {
        send(session_.clientHello());
        rig_.flush();
        for (const Incoming& m : take()) {
            if (m.body.is_object() && m.body.value("type", "") == "pairing_ready") {
                session_.acceptServerHello(m.body);
                return true;
            }
        }
        return false;
    }

    // Sends the client finished after a hello; the device must confirm.
    void confirm() {
        sendEncrypted(Json{{"action", "pairing_client_finished"}});
        rig_.flush();
        const auto statuses = takeStatuses();
        ASSERT_EQ(statuses, std::vector<std::string>{"pairing_confirmed"});
    }

    // Subscribes, says hello and confirms: the session is ready afterwards.
    void pair() {
        subscribe();
        ASSERT_TRUE(hello());
        confirm();
    }

  private:
    Incoming decode(double time, std::string text) {
        Incoming m;
        m.time = time;
        m.text = std::move(text);
        Json parsed = Json::parse(m.text, nullptr, false);
        if (parsed.is_discarded())
            return m;
        if (parsed.is_object() && parsed.value("type", "") == "pairing_encrypted" &&
            session_.established()) {
            m.encrypted = true;
            m.body = Json::parse(session_.decrypt(parsed));
            return m;
        }
        m.body = std::move(parsed);
        return m;
    }

    Rig& rig_;
    Central central_;
    SimPhone::Session session_;
    std::size_t seen_;  // notifications before this phone came are not its own
    SimPhone::Assembler joiner_;
};

inline Json provisionRequest() {
    return Json{{"action", "provision_v2"},
                {"access_token", "acc_SECRET_access_token_value_0001"},
                {"refresh_token", "ref_SECRET_refresh_token_value_0002"},
                {"token_type", "device"},
                {"ssid", "Home"},
                {"password", "wifi-pass"},
                {"username", "alice"}};
}

}  // namespace pairertest
