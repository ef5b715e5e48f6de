// Who is served when several phones are in reach: the subscribed phone that
// most recently sent a complete client hello. Answers that wait for their
// phone, and a phone that lets its answers pile up.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "pairer_rig.h"

namespace {

using namespace pairertest;

const std::string kDisconnected =
    "BLE central disconnected before completion; still advertising...";
const std::string kHelloLine = "RX action=pairing_client_hello decrypted=false";

std::vector<std::string> typesOf(const std::vector<Incoming>& messages) {
    std::vector<std::string> out;
    for (const Incoming& m : messages)
        out.push_back(m.body.is_object() ? m.body.value("type", "") : m.status());
    return out;
}

TEST(ServedPhone, AHelloFromAnotherSubscribedPhoneTakesOverWithAFreshSession) {
    Rig rig;
    rig.powerOn();
    Phone first(rig, "phone-1");
    first.subscribe();
    ASSERT_TRUE(first.hello());
    const std::string firstSession = rig.pairer->session().sessionIdB64();
    // The first phone stays connected and idle; a second one subscribes: that
    // alone takes nothing from the first.
    Phone second(rig, "phone-2");
    second.subscribe();
    EXPECT_EQ(rig.pairer->servedCentral()->id, "phone-1");
    EXPECT_EQ(rig.pairer->session().state(), KivoPairingSession::State::waitClientFinished);

    ASSERT_TRUE(second.hello());
    second.confirm();
    EXPECT_EQ(rig.pairer->servedCentral()->id, "phone-2");
    EXPECT_NE(rig.pairer->session().sessionIdB64(), firstSession);
    EXPECT_EQ(rig.pairer->session().state(), KivoPairingSession::State::ready);
    EXPECT_TRUE(first.take().empty());
    // The first phone's own session is gone: its finished is refused unread.
    const std::size_t lines = rig.console.lines.size();
    first.sendEncrypted(Json{{"action", "pairing_client_finished"}});
    rig.flush();
    EXPECT_EQ(rig.peripheral.answers().back().result, AttResult::writeNotPermitted);
    EXPECT_EQ(rig.console.lines.size(), lines);
    EXPECT_TRUE(first.take().empty());
    EXPECT_EQ(rig.pairer->session().state(), KivoPairingSession::State::ready);
    // Neither phone left: no disconnect line, one subscription line each.
    EXPECT_EQ(rig.console.count(kDisconnected), 0);
    EXPECT_EQ(rig.console.count("BLE central subscribed (maxUpdateValueLength=182)"), 2);
}

// Anything but a complete plain hello from a phone that is not served is
// refused: no line, no answer, and the served phone's pairing goes on.
TEST(ServedPhone, OtherWritesOfAPhoneThatIsNotServedAreRefused) {
    struct Row {
        std::string name;
        std::function<void(Phone&)> write;
    };
    const Row rows[] = {
        {"device information",
         [](Phone& p) {
             p.send(Json{{"action", "get_device_info"}});
         }},
        {"plain scan",
         [](Phone& p) {
             p.send(Json{{"action", "wifi_scan"}});
         }},
        {"not JSON", [](Phone& p) { p.sendText("hello?"); }},
        {"a record",
         [](Phone& p) {
             p.send(Json{{"type", "pairing_encrypted"}, {"action", "pairing_encrypted"}});
         }},
        {"a hello inside a record",
         [](Phone& p) {
             p.send(Json{{"action", "pairing_encrypted"},
                         {"inner", Json{{"action", "pairing_client_hello"}}}});
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Rig rig;
        rig.powerOn();
        Phone first(rig, "phone-1");
        first.subscribe();
        ASSERT_TRUE(first.hello());
        Phone second(rig, "phone-2");
        second.subscribe();
        const std::size_t lines = rig.console.lines.size();
        row.write(second);
        rig.flush();
        EXPECT_EQ(rig.peripheral.answers().back().result, AttResult::writeNotPermitted);
        EXPECT_EQ(rig.console.lines.size(), lines);
        EXPECT_TRUE(second.take().empty());
        EXPECT_EQ(rig.pairer->servedCentral()->id, "phone-1");
        EXPECT_TRUE(rig.peripheral.adoptionsAsked().empty());
        // The first phone confirms as if nothing happened.
        first.confirm();
    }
}

TEST(ServedPhone, PartsOfAnotherPhonesMessageWaitApartFromTheServedPhones) {
    Rig rig;
    rig.powerOn();
    Phone first(rig, "phone-1", 20);
    first.subscribe();
    Phone second(rig, "phone-2", 20);
    second.subscribe();
    // The second phone's hello and the first phone's request arrive
    // interleaved, chunk by chunk.
    const std::string hello = second.session().clientHello().dump();
    const std::string request = Json{{"action", "get_device_info"}}.dump();
    const auto helloChunks =
        SimPhone::Framing::encode(SimPhone::Bytes(hello.begin(), hello.end()), 23);
    const auto requestChunks =
        SimPhone::Framing::encode(SimPhone::Bytes(request.begin(), request.end()), 23);
    ASSERT_GT(helloChunks.size(), requestChunks.size());
    for (std::size_t i = 0; i < helloChunks.size(); ++i) {
        if (i < requestChunks.size())
            rig.peripheral.write(first.central(),
                                 Bytes(requestChunks[i].begin(), requestChunks[i].end()));
        const RequestId id = rig.peripheral.write(
            second.central(), Bytes(helloChunks[i].begin(), helloChunks[i].end()));
        EXPECT_EQ(rig.peripheral.answerFor(id)->result, AttResult::success);
    }
    rig.flush();
    // The first phone's request was answered while it held its place; then
    // the hello, whole at last, took over.
    EXPECT_EQ(rig.console.count("RX action=get_device_info decrypted=false"), 1);
    EXPECT_EQ(rig.console.count(kHelloLine), 1);
    EXPECT_EQ(rig.pairer->servedCentral()->id, "phone-2");
    EXPECT_THAT(typesOf(second.take()), ::testing::ElementsAre("pairing_ready"));
}

// A later phone takes over and leaves: the first is still subscribed, with no
// new subscription to come, and must be served again.
TEST(ServedPhone, WhenTheServedPhoneLeavesAnotherSubscribedPhoneStartsWithAHello) {
    Rig rig;
    rig.powerOn();
    Phone first(rig, "phone-1");
    first.subscribe();
    ASSERT_TRUE(first.hello());
    Phone second(rig, "phone-2");
    second.subscribe();
    ASSERT_TRUE(second.hello());
    second.unsubscribe();
    EXPECT_EQ(rig.console.count(kDisconnected), 1);
    EXPECT_FALSE(rig.pairer->servedCentral());
    EXPECT_EQ(rig.pairer->session().state(), KivoPairingSession::State::idle);
    // No new subscription event comes for the first phone: its writes are
    // served again all the same, a plain request first.
    first.send(Json{{"action", "get_device_info"}});
    rig.flush();
    EXPECT_THAT(typesOf(first.take()), ::testing::ElementsAre("device_info"));
    Phone again(rig, "phone-1");
    again.pair();
    EXPECT_EQ(rig.pairer->servedCentral()->id, "phone-1");
}

TEST(ServedPhone, AHelloAdoptsASubscriptionThePlatformKeptUnseen) {
    Rig rig;
    rig.powerOn();
    Phone first(rig, "phone-1");
    first.subscribe();
    ASSERT_TRUE(first.hello());
    // A phone the platform counts as subscribed without having said so, and
    // one it does not.
    rig.peripheral.holdHiddenSubscription("phone-2");
    Phone stranger(rig, "phone-3");
    stranger.send(stranger.session().clientHello());
    rig.flush();
    EXPECT_EQ(rig.peripheral.answers().back().result, AttResult::writeNotPermitted);
    EXPECT_EQ(rig.pairer->servedCentral()->id, "phone-1");

    Phone second(rig, "phone-2");
    second.send(Json{{"action", "get_device_info"}});  // not a hello: no adoption
    rig.flush();
    EXPECT_THAT(rig.peripheral.adoptionsAsked(), ::testing::ElementsAre("phone-3"));
    ASSERT_TRUE(second.hello());
    EXPECT_THAT(rig.peripheral.adoptionsAsked(), ::testing::ElementsAre("phone-3", "phone-2"));
    EXPECT_EQ(rig.pairer->servedCentral()->id, "phone-2");
    EXPECT_TRUE(rig.pairer->isSubscribed("phone-2"));
    EXPECT_EQ(rig.console.count("BLE central subscribed (maxUpdateValueLength=182)"), 2);
}

TEST(ServedPhone, NoTakeOverWhileProvisioningNorAfterCompletion) {
    Rig rig;
    rig.powerOn();
    Phone first(rig, "phone-1");
    first.pair();
    Phone second(rig, "phone-2");
    second.subscribe();
    // The verification's answer is posted, not yet handled.
    first.sendEncrypted(provisionRequest());
    ASSERT_TRUE(rig.pairer->provisioning());
    second.send(second.session().clientHello());
    EXPECT_EQ(rig.peripheral.answers().back().result, AttResult::writeNotPermitted);
    ASSERT_TRUE(rig.waitForVerification());
    ASSERT_TRUE(rig.pairer->completed());
    second.send(second.session().clientHello());
    EXPECT_EQ(rig.peripheral.answers().back().result, AttResult::writeNotPermitted);
    rig.flush();
    EXPECT_EQ(rig.console.count(kHelloLine), 1);
    EXPECT_TRUE(second.take().empty());
    EXPECT_THAT(first.takeStatuses(),
                ::testing::ElementsAre("wifi_connecting", "wifi_connected", "auth_ok"));
}

// With nobody subscribed, queued values stay queued: a phone that says hello
// before it subscribes gets the server hello once it does, chunked for the
// MTU its write reported.
TEST(QueuedValues, WaitForThePhoneTheyAnswer) {
    Rig rig;
    rig.powerOn();
    Phone phone(rig, "phone-1", 20);
    phone.send(phone.session().clientHello());
    rig.queue.advance(5);
    EXPECT_TRUE(rig.peripheral.offers().empty());
    EXPECT_GT(rig.pairer->transmitQueue().size(), 1u);
    phone.subscribe();
    rig.flush();
    const auto sent = rig.peripheral.notificationsTo("phone-1");
    ASSERT_FALSE(sent.empty());
    for (const auto& n : sent) EXPECT_LE(n.value.size(), 20u);
    const auto got = phone.take();
    ASSERT_EQ(got.size(), 1u);
    phone.session().acceptServerHello(got[0].body);
    phone.confirm();
}

TEST(QueuedValues, AreDroppedWhenAnotherPhoneIsServed) {
    Rig rig;
    rig.powerOn();
    Phone early(rig, "phone-1", 20);
    early.send(early.session().clientHello());
    ASSERT_GT(rig.pairer->transmitQueue().size(), 0u);
    // Another phone subscribes and writes: the one that never subscribed held
    // no place, and what was queued for it goes.
    Phone other(rig, "phone-2", 20);
    other.subscribe();
    EXPECT_EQ(rig.pairer->servedCentral()->id, "phone-1");
    other.send(Json{{"action", "get_device_info"}});
    rig.flush();
    EXPECT_EQ(rig.pairer->servedCentral()->id, "phone-2");
    EXPECT_THAT(typesOf(other.take()), ::testing::ElementsAre("device_info"));
    early.subscribe();
    rig.flush();
    EXPECT_TRUE(early.take().empty());
}

// A subscribed phone that takes nothing while it keeps asking: its answers
// overflow the queue, its session ends, and it hears nothing more until its
// next hello. No line is printed for it.
TEST(TransmitCap, AFullQueueEndsThePhonesSessionUntilItsNextHello) {
    Rig rig;
    rig.powerOn();
    Phone phone(rig, "phone-1", 20);
    phone.subscribe();
    rig.peripheral.refuseUntilReady();
    const Json hello = phone.session().clientHello();
    KivoTransmitQueue& tx = rig.pairer->transmitQueue();
    std::size_t most = 0;
    int hellos = 0;
    for (; hellos < 1000 && !tx.closed(); ++hellos) {
        phone.send(hello);
        most = std::max(most, tx.size());
    }
    ASSERT_TRUE(tx.closed()) << "the queue never filled";
    EXPECT_LE(most, KivoTransmitQueue::kMaxValues);
    EXPECT_EQ(rig.pairer->session().state(), KivoPairingSession::State::idle);
    EXPECT_FALSE(rig.pairer->plaintextBlocked());
    EXPECT_EQ(rig.pairer->servedCentral()->id, "phone-1");
    EXPECT_EQ(rig.console.count(kDisconnected), 0);
    // Nothing more is queued for it, whatever it asks.
    phone.send(Json{{"action", "get_device_info"}});
    phone.send(Json{{"action", "wifi_scan"}});
    EXPECT_TRUE(tx.empty());
    // Until its next hello, which is answered in full once the stack takes it.
    phone.take();
    phone.send(hello);
    EXPECT_FALSE(tx.closed());
    rig.peripheral.signalReady();
    rig.flush();
    const auto got = phone.take();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back().body.value("type", ""), "pairing_ready");
}

TEST(Writes, ABatchOfTwoPhonesIsRefused) {
    Rig rig;
    rig.powerOn();
    const Central a = rig.peripheral.subscribe("a", 182);
    const Central b{"b", 182};
    const Bytes request = bytesOf(R"({"action":"get_device_info"})");
    rig.pairer->didReceiveWrites({{900, a, "rx", 0, request}, {901, b, "rx", 0, request}});
    ASSERT_EQ(rig.peripheral.answers().size(), 1u);
    EXPECT_EQ(rig.peripheral.answerFor(900)->result, AttResult::writeNotPermitted);
    EXPECT_EQ(rig.console.find("RX action="), std::nullopt);
}

}  // namespace
