// The paced transmit queue: chunk sizes from the phone's update length, 0.05 s
// between notifications, refusals and readiness, and bare status values.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "core/constants.h"
#include "pairer_rig.h"

namespace {

using namespace pairertest;

Bytes message(std::size_t size) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>('a' + i % 26);
    return bytes;
}

std::vector<std::size_t> sizes(const std::vector<FakePeripheral::Notification>& notifications) {
    std::vector<std::size_t> out;
    for (const auto& n : notifications) out.push_back(n.value.size());
    return out;
}

TEST(Pacing, HundredBytesToTwentyByteCentralAreSixNotificationsFiftyMillisecondsApart) {
    Rig rig;
    rig.powerOn();
    const Central central = rig.peripheral.subscribe("a", 20);
    rig.pairer->transmitQueue().enqueueChunked(message(100));
    // The first goes out at once, the rest one per pacing step.
    EXPECT_EQ(rig.peripheral.notifications().size(), 1u);
    rig.queue.advance(0.049);
    EXPECT_EQ(rig.peripheral.notifications().size(), 1u);
    rig.queue.advance(1);
    const auto sent = rig.peripheral.notificationsTo("a");
    EXPECT_THAT(sizes(sent), ::testing::ElementsAre(20, 20, 20, 20, 20, 18));
    for (std::size_t i = 0; i < sent.size(); ++i) {
        EXPECT_NEAR(sent[i].time, 0.05 * static_cast<double>(i), 1e-9);
        EXPECT_EQ(sent[i].characteristicUUID, KivoPindoConstants::txUUID);
    }
    EXPECT_FALSE(rig.pairer->transmitQueue().sending());
    EXPECT_EQ(rig.pairer->transmitQueue().lastValue(), sent.back().value);
    (void)central;
}

TEST(Pacing, ChunkSizeFollowsTheUpdateLengthWithinItsBounds) {
    struct Row {
        int maxUpdateLength;
        std::size_t chunk;  // bytes of a full chunk, header included
    };
    // The MTU is the length + 3, held to 23..185; the framing caps a chunk at 160.
    for (const Row& row : {Row{5, 20}, Row{20, 20}, Row{100, 100}, Row{157, 157}, Row{182, 160},
                           Row{512, 160}, Row{1 << 30, 160}}) {
        SCOPED_TRACE(row.maxUpdateLength);
        Rig rig;
        rig.powerOn();
        rig.peripheral.subscribe("a", row.maxUpdateLength);
        rig.pairer->transmitQueue().enqueueChunked(message(1000));
        rig.flush();
        const auto sent = rig.peripheral.notifications();
        ASSERT_FALSE(sent.empty());
        EXPECT_EQ(sent.front().value.size(), row.chunk);
        std::size_t payload = 0;
        for (const auto& n : sent) payload += n.value.size() - 3;
        EXPECT_EQ(payload, 1000u);
    }
}

TEST(Pacing, WithoutACentralChunksAssumeMTU161) {
    Rig rig;
    rig.powerOn();
    rig.pairer->transmitQueue().enqueueChunked(message(310));
    EXPECT_EQ(rig.pairer->transmitQueue().size(), 2u);  // 155 payload bytes each
    rig.pairer->transmitQueue().enqueueChunked(message(311));
    EXPECT_EQ(rig.pairer->transmitQueue().size(), 5u);
}

TEST(Pacing, ASecondMessageJoinsTheRunningBurst) {
    Rig rig;
    rig.powerOn();
    rig.peripheral.subscribe("a", 20);
    rig.pairer->transmitQueue().enqueueChunked(message(34));  // two chunks
    rig.pairer->transmitQueue().enqueueChunked(message(17));  // one more, not sent at once
    EXPECT_EQ(rig.peripheral.notifications().size(), 1u);
    rig.flush();
    const auto sent = rig.peripheral.notifications();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_NEAR(sent[1].time, 0.05, 1e-9);
    EXPECT_NEAR(sent[2].time, 0.10, 1e-9);
    // After the burst the next message starts at once again.
    rig.queue.advance(1);
    const double before = rig.queue.now();
    rig.pairer->transmitQueue().enqueueChunked(message(5));
    EXPECT_EQ(rig.peripheral.notifications().size(), 4u);
    EXPECT_DOUBLE_EQ(rig.peripheral.notifications().back().time, before);
}

// Values queued while nobody listened were meant for nobody: the phone that
// subscribes next would take them for the start of its own answers.
TEST(Pacing, NothingIsSentWithoutASubscriberAndTheNextSubscriberGetsNoneOfIt) {
    Rig rig;
    rig.powerOn();
    rig.pairer->transmitQueue().enqueueChunked(message(10));
    rig.pairer->transmitQueue().enqueueBare(bytesOf("error_unknown_action"));
    rig.queue.advance(5);
    EXPECT_TRUE(rig.peripheral.offers().empty());
    EXPECT_EQ(rig.pairer->transmitQueue().size(), 2u);
    rig.peripheral.subscribe("a", 20);
    EXPECT_EQ(rig.pairer->transmitQueue().size(), 0u);
    rig.queue.advance(5);
    EXPECT_TRUE(rig.peripheral.offers().empty());
    rig.pairer->transmitQueue().enqueueBare(bytesOf("x"));
    rig.flush();
    const auto sent = rig.peripheral.notifications();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(textOf(sent[0].value), "x");
}

TEST(Pacing, TheServedPhoneKeepsItsValuesUntilAnotherPhoneTakesOver) {
    Rig rig;
    rig.powerOn();
    Phone a(rig, "a", 20);
    a.subscribe();
    rig.peripheral.refuseUntilReady();
    rig.pairer->transmitQueue().enqueueChunked(message(100));
    ASSERT_GT(rig.pairer->transmitQueue().size(), 1u);
    const std::size_t queued = rig.pairer->transmitQueue().size();
    // The same central subscribing again (a replaced notify socket) keeps its
    // answers, and another phone's subscription takes nothing from it.
    rig.peripheral.subscribe("a", 20);
    Phone b(rig, "b", 20);
    b.subscribe();
    EXPECT_EQ(rig.pairer->transmitQueue().size(), queued);
    EXPECT_FALSE(rig.pairer->transmitQueue().lastValue().empty());
    // The other phone's hello does: what was queued for a is dropped.
    b.send(b.session().clientHello());
    EXPECT_EQ(rig.pairer->servedCentral()->id, "b");
    rig.peripheral.signalReady();
    rig.flush();
    // Nor was the newcomer offered anything meant for a: one message, its own.
    EXPECT_TRUE(a.take().empty());
    const auto got = b.take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].body.value("type", ""), "pairing_ready");
}

// A phone that stops taking notifications while it keeps asking must not grow
// the helper without end, in any state.
TEST(Cap, TheQueueIsBoundedInValuesInEveryState) {
    struct Row {
        std::string name;
        std::function<void(Rig&)> setUp;
    };
    const Row rows[] = {
        {"nobody subscribed", [](Rig&) {}},
        {"subscribed, stack refusing",
         [](Rig& rig) {
             rig.peripheral.subscribe("a", 20);
             rig.peripheral.refuseUntilReady();
         }},
        // No refusal at all: the pacing alone is slower than the values come.
        {"subscribed, stack taking all", [](Rig& rig) { rig.peripheral.subscribe("a", 20); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Rig rig;
        rig.powerOn();
        row.setUp(rig);
        KivoTransmitQueue& tx = rig.pairer->transmitQueue();
        std::size_t most = 0;
        for (int i = 0; i < 1000; ++i) {
            tx.enqueueChunked(message(100));  // one value without a phone, six for a
            most = std::max(most, tx.size());
        }
        EXPECT_LE(most, KivoTransmitQueue::kMaxValues);
        EXPECT_GT(most + 6, KivoTransmitQueue::kMaxValues);
        // The value that did not fit emptied and closed the queue.
        EXPECT_TRUE(tx.closed());
        EXPECT_TRUE(tx.empty());
        EXPECT_LE(rig.peripheral.offers().size(), KivoTransmitQueue::kMaxValues);
    }
}

TEST(Cap, TheQueueIsBoundedInBytes) {
    Rig rig;
    rig.powerOn();
    rig.peripheral.subscribe("a", 182);
    rig.peripheral.refuseUntilReady();
    KivoTransmitQueue& tx = rig.pairer->transmitQueue();
    const Bytes big(1000, 'v');
    std::size_t most = 0;
    for (int i = 0; i < 100 && !tx.closed(); ++i) {
        tx.enqueueBare(big);
        most = std::max(most, tx.bytes());
    }
    ASSERT_TRUE(tx.closed());
    EXPECT_LE(most, KivoTransmitQueue::kMaxBytes);
    EXPECT_GT(most + big.size(), KivoTransmitQueue::kMaxBytes);
    EXPECT_EQ(tx.bytes(), 0u);
    // Closed: nothing is taken until it is reopened.
    tx.enqueueBare(bytesOf("x"));
    EXPECT_TRUE(tx.empty());
    tx.reopen();
    tx.enqueueBare(bytesOf("x"));
    EXPECT_EQ(tx.size(), 1u);
}

// A central that writes without ever subscribing, then a real phone: the
// phone's pairing is not disturbed by answers meant for the first.
TEST(Pacing, AnswersToACentralThatNeverSubscribedNeverReachTheNextPhone) {
    Rig rig;
    rig.powerOn();
    const Central ghost{"ghost", 20};
    for (int i = 0; i < 1000; ++i) {
        rig.peripheral.write(ghost, bytesOf(R"({"action":"get_device_info"})"));
    }
    rig.flush();
    EXPECT_LE(rig.pairer->transmitQueue().size(), 256u);
    EXPECT_TRUE(rig.peripheral.offers().empty());
    Phone phone(rig);
    phone.subscribe();
    phone.send(phone.session().clientHello());
    rig.flush();
    const auto got = phone.take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].body.value("type", ""), "pairing_ready");
}

TEST(Refusal, SameValueIsOfferedAgainOnReadinessAndNothingIsLost) {
    Rig rig;
    rig.powerOn();
    Phone phone(rig, "a", 20);
    phone.subscribe();
    rig.peripheral.refuseUntilReady();
    const Bytes text = message(60);
    rig.pairer->transmitQueue().enqueueChunked(text);  // four chunks
    ASSERT_EQ(rig.peripheral.offers().size(), 1u);
    EXPECT_TRUE(rig.peripheral.notifications().empty());
    EXPECT_TRUE(rig.pairer->transmitQueue().sending());
    EXPECT_EQ(rig.pairer->transmitQueue().lastValue(), rig.peripheral.offers()[0].value);
    // No retry on its own, and new messages wait behind the refused one.
    rig.queue.advance(10);
    rig.pairer->transmitQueue().enqueueBare(bytesOf("tail"));
    EXPECT_EQ(rig.peripheral.offers().size(), 1u);

    rig.peripheral.signalReady();
    EXPECT_EQ(rig.peripheral.offers()[1].value, rig.peripheral.offers()[0].value);
    rig.flush();
    const auto got = phone.take();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].text, textOf(text));
    EXPECT_EQ(got[1].text, "tail");
}

TEST(Refusal, RefusalInTheMiddleOfABurst) {
    Rig rig;
    rig.powerOn();
    Phone phone(rig, "a", 20);
    phone.subscribe();
    rig.pairer->transmitQueue().enqueueChunked(message(60));
    rig.peripheral.refuseNext(2);
    rig.queue.advance(0.05);  // second chunk refused
    rig.queue.advance(1);
    EXPECT_EQ(rig.peripheral.notifications().size(), 1u);
    rig.peripheral.refuseNext(1);
    rig.pairer->readyToUpdateSubscribers();  // refused again: still waiting
    EXPECT_EQ(rig.peripheral.notifications().size(), 1u);
    rig.peripheral.signalReady();
    rig.flush();
    const auto got = phone.take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].text, textOf(message(60)));
    EXPECT_EQ(rig.peripheral.refusedCount(), 2);
}

TEST(Refusal, ReadinessWhilePacingDoesNotSendEarly) {
    Rig rig;
    rig.powerOn();
    rig.peripheral.subscribe("a", 20);
    rig.pairer->transmitQueue().enqueueChunked(message(60));
    rig.pairer->readyToUpdateSubscribers();
    rig.pairer->readyToUpdateSubscribers();
    EXPECT_EQ(rig.peripheral.notifications().size(), 1u);
    rig.flush();
    EXPECT_EQ(rig.peripheral.notifications().size(), 4u);
}

TEST(Pacing, MessageBeyond255ChunksIsDroppedSilently) {
    Rig rig;
    rig.powerOn();
    rig.peripheral.subscribe("a", 20);
    rig.pairer->transmitQueue().enqueueChunked(message(255 * 17 + 1));
    EXPECT_EQ(rig.pairer->transmitQueue().size(), 0u);
    EXPECT_TRUE(rig.peripheral.offers().empty());
    rig.pairer->transmitQueue().enqueueChunked(message(255 * 17));
    rig.flush();
    EXPECT_EQ(rig.peripheral.notifications().size(), 255u);
    EXPECT_TRUE(rig.console.errLines().empty());
}

// A bare status longer than the phone's updates would be cut off: it is chunked
// instead, and the phone's receiver joins it back into the same text.
TEST(BareStatus, ChunkedWhenLongerThanTheCentralsUpdates) {
    struct Row {
        int maxUpdateLength;
        std::string status;
        bool chunked;
    };
    for (const Row& row :
         {Row{20, "error_pairing_confirm_required", true},
          Row{185, "error_pairing_confirm_required", false},
          Row{20, "error_unknown_action", false},  // exactly 20 bytes: fits
          Row{20, "error_invalid_command", true}, Row{21, "error_invalid_command", false}}) {
        SCOPED_TRACE(row.status + " at " + std::to_string(row.maxUpdateLength));
        Rig rig;
        rig.powerOn();
        Phone phone(rig, "a", row.maxUpdateLength);
        phone.subscribe();
        rig.pairer->sendStatus(row.status);  // idle session: no keys, so bare
        rig.flush();
        const auto sent = rig.peripheral.notifications();
        ASSERT_FALSE(sent.empty());
        for (const auto& n : sent)
            EXPECT_LE(n.value.size(), static_cast<std::size_t>(row.maxUpdateLength));
        EXPECT_EQ(sent.size() > 1 || sent[0].value[0] == 0xFE, row.chunked);
        if (!row.chunked) {
            EXPECT_EQ(textOf(sent[0].value), row.status);
        }
        const auto got = phone.take();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].status(), row.status);
        EXPECT_FALSE(got[0].encrypted);
    }
}

TEST(BareStatus, OneValueWhenNobodyIsSubscribed) {
    Rig rig;
    rig.powerOn();
    rig.pairer->sendStatus("error_pairing_confirm_required");
    EXPECT_EQ(rig.pairer->transmitQueue().size(), 1u);
    rig.pairer->sendStatus(std::string(300, 'e'));  // longer than any central's updates
    EXPECT_EQ(rig.pairer->transmitQueue().size(), 2u);
}

TEST(BareStatus, RealAnswerToATwentyByteCentral) {
    Rig rig;
    rig.powerOn();
    Phone phone(rig, "a", 20);
    phone.subscribe();
    phone.send(Json{{"action", "wifi_scan"}});
    rig.flush();
    EXPECT_EQ(phone.takeStatuses(), std::vector<std::string>{"error_encryption_required"});
}

TEST(Pacing, TimerOfAReleasedPairerDoesNothing) {
    Rig rig;
    rig.powerOn();
    rig.peripheral.subscribe("a", 20);
    rig.pairer->transmitQueue().enqueueChunked(message(100));
    rig.pairer.reset();
    rig.queue.advance(5);
    EXPECT_EQ(rig.peripheral.notifications().size(), 1u);
}

}  // namespace
