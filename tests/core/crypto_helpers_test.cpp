/*
 * Checks the base64url coder, the random source, the generated device identity and the token
 * fingerprint without a session. Coding is tested both ways, with known pairs and with random
 * bytes of many lengths, and the refusal cases pin one status for malformed text, wrong JSON types
 * and an absent value. The tests share no state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <set>

#include "core/crypto_helpers.h"
#include "core/pairing_error.h"

namespace {

struct CodingCase {
    Bytes bytes;
    std::string text;
};

class Base64URLCoding : public ::testing::TestWithParam<CodingCase> {};

TEST_P(Base64URLCoding, EncodesAndDecodes) {
    EXPECT_EQ(KivoBase64URL::encode(GetParam().bytes), GetParam().text);
    // decode() refuses an empty text, as the "empty" refusal case shows, so the way back is tested
    // only for the other rows.
    if (!GetParam().text.empty()) {
        EXPECT_EQ(KivoBase64URL::decode(GetParam().text), GetParam().bytes);
        const Json value = GetParam().text;
        EXPECT_EQ(KivoBase64URL::decode(&value), GetParam().bytes);
    }
}

// 0xFB 0xFF 0xBF splits into the 6-bit values 62, 63, 62, 63, which covers both characters in
// which the URL alphabet differs from standard base64.
INSTANTIATE_TEST_SUITE_P(Cases, Base64URLCoding,
                         ::testing::Values(CodingCase{{}, ""}, CodingCase{{0x00}, "AA"},
                                           CodingCase{{0xFB, 0xFF, 0xBF}, "-_-_"},
                                           CodingCase{{0xFF, 0xEF}, "_-8"},
                                           CodingCase{bytesOf("hello!"), "aGVsbG8h"},
                                           CodingCase{bytesOf("hello"), "aGVsbG8"}));

TEST(Base64URL, RoundTripsEveryLength) {
    for (long n = 0; n < 70; ++n) {
        const Bytes bytes = KivoCryptoHelpers::randomBytes(n);
        const std::string text = KivoBase64URL::encode(bytes);
        EXPECT_EQ(text.find('='), std::string::npos);
        // A rest of one character cannot occur: it would carry 6 bits, too few for a byte.
        EXPECT_NE(text.size() % 4, 1u);
        if (n > 0) {
            EXPECT_EQ(KivoBase64URL::decode(text), bytes) << n;
        }
    }
}

// The last character's unused bits do not matter; the canonical re-encoding drops them.
TEST(Base64URL, IgnoresUnusedBitsOfTheLastCharacter) {
    // 'B' is 000001. Its first two bits complete the byte and the other four are dropped, so "AB"
    // and "AP" (001111) both give 0x00.
    EXPECT_EQ(KivoBase64URL::decode(std::string("AB")), Bytes{0x00});
    EXPECT_EQ(KivoBase64URL::decode(std::string("AP")), Bytes{0x00});
    EXPECT_EQ(KivoBase64URL::decode(std::string("AAB")), (Bytes{0x00, 0x00}));
    // '9' is 111101. Its last two bits are unused and come back as 00, which is '8'.
    EXPECT_EQ(KivoBase64URL::encode(KivoBase64URL::decode(std::string("_-9"))), "_-8");
}

struct RefusalCase {
    const char* name;
    Json value;
    // Passes a null pointer, as for a field that is not in the object. The "null" case differs:
    // there a JSON value exists and is null.
    bool absent = false;
};

class Base64URLRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(Base64URLRefusal, FailsWithInvalidHello) {
    const Json* value = GetParam().absent ? nullptr : &GetParam().value;
    try {
        KivoBase64URL::decode(value);
        FAIL() << "accepted " << GetParam().name;
    } catch (const KivoPairingError& error) {
        EXPECT_EQ(error.status(), "error_pairing_invalid_hello");
    }
}

// The "nul" row gives its length explicitly, since a plain literal would end at the zero byte and
// test "AA" instead.
INSTANTIATE_TEST_SUITE_P(
    Cases, Base64URLRefusal,
    ::testing::Values(RefusalCase{"empty", ""}, RefusalCase{"one letter", "A"},
                      RefusalCase{"five letters", "AAAAA"}, RefusalCase{"padding", "AA=="},
                      RefusalCase{"one pad", "AAA="}, RefusalCase{"plus", "a+bc"},
                      RefusalCase{"slash", "a/bc"}, RefusalCase{"space", "AA AA"},
                      RefusalCase{"newline", "AAAA\n"}, RefusalCase{"nul", std::string("AA\0A", 4)},
                      RefusalCase{"non-ascii", "AA\xc3\xa9"},
                      RefusalCase{"too long", std::string(4097, 'A')}, RefusalCase{"number", 5},
                      RefusalCase{"boolean", true}, RefusalCase{"null", nullptr},
                      RefusalCase{"array", Json::array({"AA"})},
                      RefusalCase{"object", Json::object({{"a", "AA"}})},
                      RefusalCase{"absent", nullptr, true}),
    [](const auto& info) {
        // GoogleTest takes letters, digits and underscores in parameter names, so "one letter"
        // becomes one_letter. The names must stay distinct after this change.
        std::string name = info.param.name;
        for (char& c : name) {
            if (!std::isalnum(static_cast<unsigned char>(c)))
                c = '_';
        }
        return name;
    });

TEST(Base64URL, MaxCharsIsInclusive) {
    EXPECT_EQ(KivoBase64URL::decode(std::string(4096, 'A')).size(), 3072u);
    EXPECT_EQ(KivoBase64URL::decode(std::string(8, 'A'), 8).size(), 6u);
    // Twelve characters are well formed and would give 9 bytes, so this refusal comes from the
    // limit alone. The limit counts characters of text, not decoded bytes.
    EXPECT_THROW(KivoBase64URL::decode(std::string(12, 'A'), 8), KivoPairingError);
    EXPECT_EQ(KivoBase64URL::decode(std::string(16384, 'A'), 16384).size(), 12288u);
    EXPECT_THROW(KivoBase64URL::decode(std::string(16385, 'A'), 16384), KivoPairingError);
}

TEST(RandomBytes, ExactSizesAndHex) {
    EXPECT_TRUE(KivoCryptoHelpers::randomBytes(0).empty());
    EXPECT_EQ(KivoCryptoHelpers::randomBytes(1).size(), 1u);
    EXPECT_EQ(KivoCryptoHelpers::randomBytes(4099).size(), 4099u);
    const std::string hex = KivoCryptoHelpers::randomHex(16);
    EXPECT_EQ(hex.size(), 32u);
    EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(KivoCryptoHelpers::randomBytes(16), KivoCryptoHelpers::randomBytes(16));
}

// EXPECT_DEATH runs the call in a child process and matches its error output, so an exception
// would not satisfy this test: the process must end.
TEST(RandomBytesDeathTest, NegativeCountIsFatal) {
    EXPECT_DEATH(KivoCryptoHelpers::randomBytes(-1), "negative count");
}

TEST(Identity, FreshIdentityFormat) {
    std::set<std::string> macs;
    for (int i = 0; i < 200; ++i) {
        const KivoIdentity id = KivoCryptoHelpers::generateFreshIdentity();
        // Six pairs and five colons. ASSERT stops the test here, because the code below cuts the
        // text at fixed positions.
        ASSERT_EQ(id.mac.size(), 17u);
        for (std::size_t k = 0; k < id.mac.size(); ++k) {
            if (k % 3 == 2) {
                ASSERT_EQ(id.mac[k], ':') << id.mac;
            } else {
                ASSERT_NE(std::string("0123456789abcdef").find(id.mac[k]), std::string::npos)
                    << id.mac;
            }
        }
        const int first = std::stoi(id.mac.substr(0, 2), nullptr, 16);
        // For a first byte of 0xae (10101110) the mask leaves 10: bit 1 set, bit 0 clear.
        EXPECT_EQ(first & 0x03, 0x02) << id.mac;  // locally administered, unicast
        // The last three pairs start at position 9: ae:1f:c2:f0:a0:cf gives f0:a0:cf, and without
        // the colons the node id is brick-f0a0cf.
        std::string tail = id.mac.substr(9);
        tail.erase(std::remove(tail.begin(), tail.end(), ':'), tail.end());
        EXPECT_EQ(id.nodeId, "brick-" + tail);
        EXPECT_EQ(id.nodeId.size(), 12u);
        EXPECT_EQ(id.deviceId, "ostra-link:" + id.mac);
        EXPECT_EQ(id.deviceId.size(), 28u);
        macs.insert(id.mac);
    }
    // Leaves room for chance repeats, while a generator stuck on a few values fails.
    EXPECT_GT(macs.size(), 190u);
}

TEST(Fingerprint, LengthAndDigestPrefixOnly) {
    const std::string token = "kbst_fe0d365f7c344cad48b5e79c3fc2171a18a1ac47";
    ASSERT_EQ(token.size(), 45u);
    const std::string digest = KivoCryptoHelpers::hex(KivoCryptoHelpers::sha256(bytesOf(token)));
    // The fingerprint shows the length and the first 8 hex digits of the hash, enough to compare
    // two tokens. The last check makes sure that the token's own prefix does not appear in it.
    EXPECT_EQ(KivoCryptoHelpers::sdkTokenFingerprint(token),
              "45 chars, sha256 " + digest.substr(0, 8));
    EXPECT_EQ(KivoCryptoHelpers::sdkTokenFingerprint("abc"), "3 chars, sha256 ba7816bf");
    EXPECT_EQ(KivoCryptoHelpers::sdkTokenFingerprint(token).find("kbst_"), std::string::npos);
}

}  // namespace
