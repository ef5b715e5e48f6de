/*
 * Checks how a message is cut into chunks for a given MTU and how received chunks are joined
 * again. A chunk is the byte 0xFE, its index, the number of chunks and then the payload, so a
 * message has at most 255 of them. Expected chunks are built by hand here, so the encoder and the
 * assembler are each checked against the byte layout as well as against each other. The assembler
 * tests feed values one at a time and look at what each feed returns and whether a message is left
 * unfinished.
 */
#include <gtest/gtest.h>

#include <climits>

#include "core/chunk_framing.h"
#include "core/pairing_error.h"

namespace {

// Takes any index and total, also pairs the encoder would not make, such as index 3 of 3 or a
// total of 0. Both are cut to one byte.
Bytes chunk(int index, int total, const Bytes& payload = {}) {
    Bytes value{0xFE, static_cast<std::uint8_t>(index), static_cast<std::uint8_t>(total)};
    value.insert(value.end(), payload.begin(), payload.end());
    return value;
}

// Byte i is seed + 7 * i modulo 256, so seed 1 gives 1, 8, 15 and so on. Neighbouring bytes differ
// and the pattern repeats only after 256 bytes, so a lost or shifted byte shows in a comparison.
Bytes filled(std::size_t n, std::uint8_t seed = 1) {
    Bytes out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(seed + i * 7);
    return out;
}

struct PayloadCase {
    int mtu;
    int size;
};

class PayloadSize : public ::testing::TestWithParam<PayloadCase> {};

TEST_P(PayloadSize, FollowsTheMtuRule) {
    // GetParam().size is the payload alone, without the 3 header bytes.
    EXPECT_EQ(KivoBLEFraming::payloadSize(GetParam().mtu), GetParam().size);
    // Every chunk fits in one notification of that MTU and in maxPacketBytes.
    const auto chunks = KivoBLEFraming::encodeChunks(
        filled(static_cast<std::size_t>(255 * GetParam().size)), GetParam().mtu);
    // 255 times the payload size fills the largest allowed number of chunks exactly, so each of
    // them is full and the size checks below see the largest case.
    EXPECT_EQ(chunks.size(), 255u);
    for (const Bytes& c : chunks) {
        EXPECT_LE(c.size(), static_cast<std::size_t>(KivoBLEFraming::maxPacketBytes));
        EXPECT_LE(c.size(), static_cast<std::size_t>(GetParam().size + 3));
    }
}

// The values follow MTU - 6, kept between 1 and 157: 23 gives 17, 163 gives 157 and 164 still 157,
// while 4, 5 and 7 all give 1. An MTU of 3 or less gives 17, the same as 23. The two int limits
// show that the subtraction doesn't overflow.
INSTANTIATE_TEST_SUITE_P(Cases, PayloadSize,
                         ::testing::Values(PayloadCase{INT_MIN, 17}, PayloadCase{-1, 17},
                                           PayloadCase{0, 17}, PayloadCase{2, 17},
                                           PayloadCase{3, 17}, PayloadCase{4, 1}, PayloadCase{5, 1},
                                           PayloadCase{7, 1}, PayloadCase{8, 2},
                                           PayloadCase{23, 17}, PayloadCase{163, 157},
                                           PayloadCase{164, 157}, PayloadCase{185, 157},
                                           PayloadCase{517, 157}, PayloadCase{INT_MAX, 157}));

// The receiver must still learn that a message came, so no bytes make one chunk with total 1, not
// an empty list.
TEST(EncodeChunks, EmptyMessageIsOneHeaderOnlyChunk) {
    EXPECT_EQ(KivoBLEFraming::encodeChunks({}), std::vector<Bytes>{chunk(0, 1)});
    EXPECT_EQ(KivoBLEFraming::encodeChunks({}, 185), std::vector<Bytes>{chunk(0, 1)});
}

TEST(EncodeChunks, SplitsIntoFullChunksAndAShortLastOne) {
    // Without an MTU argument the payload is 17 bytes, so 35 bytes split into 17 + 17 + 1.
    const Bytes data = filled(35);
    const auto chunks = KivoBLEFraming::encodeChunks(data);
    ASSERT_EQ(chunks.size(), 3u);
    EXPECT_EQ(chunks[0], chunk(0, 3, Bytes(data.begin(), data.begin() + 17)));
    EXPECT_EQ(chunks[1], chunk(1, 3, Bytes(data.begin() + 17, data.begin() + 34)));
    EXPECT_EQ(chunks[2], chunk(2, 3, Bytes(data.begin() + 34, data.end())));

    // 34 is exactly 2 * 17: the last chunk is full, 3 + 17 = 20 bytes, and no empty third one
    // follows.
    const auto exact = KivoBLEFraming::encodeChunks(filled(34));
    ASSERT_EQ(exact.size(), 2u);
    EXPECT_EQ(exact[1].size(), 20u);
}

// 255 * 17 = 4335 bytes is the most this MTU can carry. One byte more would need a 256th chunk,
// which the one-byte total can't express.
TEST(EncodeChunks, At255ChunksTheLimitHolds) {
    EXPECT_EQ(KivoBLEFraming::encodeChunks(filled(255 * 17), 23).size(), 255u);
    // Caught by hand because the status text is checked too, not just the type.
    try {
        KivoBLEFraming::encodeChunks(filled(255 * 17 + 1), 23);
        FAIL() << "256 chunks accepted";
    } catch (const KivoPairingError& error) {
        EXPECT_EQ(error.status(), "error_payload_too_large");
    }
    // The limit counts chunks, not bytes: with 157 bytes in each, 40035 bytes still fit.
    EXPECT_EQ(KivoBLEFraming::encodeChunks(filled(255 * 157), 185).size(), 255u);
    EXPECT_THROW(KivoBLEFraming::encodeChunks(filled(255 * 157 + 1), 185), KivoPairingError);
}

TEST(EncodeChunks, RoundTripsThroughTheAssembler) {
    // One assembler serves all messages, so anything left over from one would spoil the next.
    KivoBLEChunkAssembler assembler;
    for (int mtu : {2, 5, 23, 100, 185}) {
        for (std::size_t size : {0u, 1u, 16u, 17u, 18u, 156u, 157u, 158u, 1000u, 4000u}) {
            const auto per = static_cast<std::size_t>(KivoBLEFraming::payloadSize(mtu));
            // Rounded up, this is the number of chunks needed. It leaves out just the sizes 1000
            // and 4000 at MTU 5, where a chunk carries a single byte.
            if ((size + per - 1) / per > 255) {
                continue;
            }
            const Bytes data = filled(size, static_cast<std::uint8_t>(mtu));
            const auto chunks = KivoBLEFraming::encodeChunks(data, mtu);
            std::optional<Bytes> out;
            for (std::size_t i = 0; i < chunks.size(); ++i) {
                out = assembler.feed(chunks[i]);
                // A message may come out with its last chunk and not before.
                if (i + 1 < chunks.size()) {
                    ASSERT_FALSE(out.has_value());
                }
            }
            ASSERT_TRUE(out.has_value()) << mtu << " " << size;
            EXPECT_EQ(*out, data);
            EXPECT_TRUE(assembler.idle());
        }
    }
}

// One row per sequence of received values and what each feed returns.
struct FeedCase {
    // Also becomes the test's name, so it has to be unique and made of letters, digits and
    // underscores.
    const char* name;
    int maxBytes;
    std::vector<Bytes> feeds;
    // nullopt means the feed gave nothing; empty Bytes is a real result, namely a finished empty
    // message or an empty value handed through.
    std::vector<std::optional<Bytes>> outputs;
    bool idleAfter = true;
};

class Assembler : public ::testing::TestWithParam<FeedCase> {};

TEST_P(Assembler, Feeds) {
    const FeedCase& c = GetParam();
    // The loop reads outputs by the index of feeds, so a row with too few outputs must stop here.
    ASSERT_EQ(c.feeds.size(), c.outputs.size());
    KivoBLEChunkAssembler assembler(c.maxBytes);
    for (std::size_t i = 0; i < c.feeds.size(); ++i) {
        EXPECT_EQ(assembler.feed(c.feeds[i]), c.outputs[i]) << "feed " << i;
    }
    EXPECT_EQ(assembler.idle(), c.idleAfter);
}

// The lengths fit a message of 35 bytes in chunks of 17, 17 and 1, and the different seeds make a
// wrong order visible. ABC, json and the rows below are built from constants above them in this
// file, so the order of these definitions matters.
const Bytes A = filled(17, 1), B = filled(17, 50), C = filled(1, 99);
const Bytes ABC = [] {
    Bytes out = A;
    out.insert(out.end(), B.begin(), B.end());
    out.insert(out.end(), C.begin(), C.end());
    return out;
}();
const Bytes json = bytesOf("{\"action\":\"get_device_info\"}");
const std::optional<Bytes> none = std::nullopt;

// A value shorter than 3 bytes, or not starting with 0xFE, is returned unchanged and doesn't
// disturb a message in progress. A repeated, skipped or contradictory chunk drops the message, and
// later chunks give nothing until one with index 0 starts anew. The limit counts payload bytes: 17
// + 17 + 1 passes with 35 and is dropped with 34.
INSTANTIATE_TEST_SUITE_P(
    Cases, Assembler,
    ::testing::Values(
        FeedCase{"empty_message", 8192, {chunk(0, 1)}, {Bytes{}}},
        FeedCase{"json_passes_through", 8192, {json}, {json}},
        FeedCase{"two_bytes_pass_through", 8192, {Bytes{0xFE, 0x00}}, {Bytes{0xFE, 0x00}}},
        FeedCase{"empty_value_passes_through", 8192, {Bytes{}}, {Bytes{}}},
        FeedCase{"other_magic_passes_through", 8192, {Bytes{0xFD, 0, 1, 7}},
                 {Bytes{0xFD, 0, 1, 7}}},
        FeedCase{"in_order", 8192, {chunk(0, 3, A), chunk(1, 3, B), chunk(2, 3, C)},
                 {none, none, ABC}},
        FeedCase{"unframed_value_leaves_message_alone",
                 8192,
                 {chunk(0, 3, A), json, chunk(1, 3, B), Bytes{0xFE}, chunk(2, 3, C)},
                 {none, json, none, Bytes{0xFE}, ABC}},
        FeedCase{"repeated_chunk_drops_and_rest_is_dropped",
                 8192,
                 {chunk(0, 3, A), chunk(1, 3, B), chunk(1, 3, B), chunk(2, 3, C)},
                 {none, none, none, none}},
        FeedCase{"skipped_chunk_drops",
                 8192,
                 {chunk(0, 3, A), chunk(2, 3, C), chunk(1, 3, B)},
                 {none, none, none}},
        FeedCase{"index_0_restarts",
                 8192,
                 {chunk(0, 3, A), chunk(1, 3, B), chunk(0, 2, C), chunk(1, 2, A)},
                 {none, none, none, [] {
                      // Index 0 came while A and B were held. Both are dropped, so the result is C
                      // and A, 18 bytes, under the new total of 2.
                      Bytes out = C;
                      out.insert(out.end(), A.begin(), A.end());
                      return std::optional<Bytes>(out);
                  }()}},
        FeedCase{"repeated_index_0_restarts", 8192,
                 {chunk(0, 2, A), chunk(0, 2, B), chunk(1, 2, C)},
                 {none, none, [] {
                      // The second index 0 replaces A although it has the same total, so the
                      // message is B and C.
                      Bytes out = B;
                      out.insert(out.end(), C.begin(), C.end());
                      return std::optional<Bytes>(out);
                  }()}},
        FeedCase{"total_0_resets",
                 8192,
                 {chunk(0, 3, A), chunk(1, 0), chunk(1, 3, B), chunk(2, 3, C)},
                 {none, none, none, none}},
        FeedCase{"total_changes_mid_message",
                 8192,
                 {chunk(0, 3, A), chunk(1, 4, B), chunk(2, 3, C)},
                 {none, none, none}},
        FeedCase{"index_beyond_total", 8192, {chunk(3, 3, A), chunk(5, 2)}, {none, none}},
        FeedCase{"unfinished_message_stays", 8192, {chunk(0, 3, A)}, {none}, false},
        FeedCase{"limit_exactly_reached",
                 35,
                 {chunk(0, 3, A), chunk(1, 3, B), chunk(2, 3, C)},
                 {none, none, ABC}},
        FeedCase{"limit_exceeded_by_one",
                 34,
                 {chunk(0, 3, A), chunk(1, 3, B), chunk(2, 3, C)},
                 {none, none, none}},
        FeedCase{"zero_limit_takes_only_empty", 0, {chunk(0, 1), chunk(0, 1, C)},
                 {Bytes{}, none}}),
    [](const auto& info) { return std::string(info.param.name); });

// Uses the default limit, which must be exactly 8192 bytes. Both sizes take 53 chunks at 157 bytes
// each (52 * 157 = 8164), so the number of chunks can't be what tells them apart.
TEST(Assembler, MessageOfExactlyMaxBytesAndOneMore) {
    for (std::size_t size : {8192u, 8193u}) {
        const Bytes data = filled(size);
        const auto chunks = KivoBLEFraming::encodeChunks(data, 185);
        KivoBLEChunkAssembler assembler;
        std::optional<Bytes> out;
        // Keeps the result of the last feed only, where a complete message would come out.
        for (const Bytes& c : chunks) out = assembler.feed(c);
        if (size == 8192) {
            ASSERT_TRUE(out.has_value());
            EXPECT_EQ(*out, data);
        } else {
            EXPECT_FALSE(out.has_value());
        }
        // A message that was too long leaves nothing behind either.
        EXPECT_TRUE(assembler.idle());
    }
}

TEST(Assembler, ResetDropsTheMessageBeingBuilt) {
    KivoBLEChunkAssembler assembler;
    EXPECT_FALSE(assembler.feed(chunk(0, 2, A)).has_value());
    EXPECT_FALSE(assembler.idle());
    assembler.reset();
    EXPECT_TRUE(assembler.idle());
    // Chunk 1 would have completed the message before the reset. Now it has no beginning, so it is
    // dropped and doesn't start a message of its own.
    EXPECT_FALSE(assembler.feed(chunk(1, 2, B)).has_value());
    EXPECT_TRUE(assembler.idle());
}

}  // namespace
