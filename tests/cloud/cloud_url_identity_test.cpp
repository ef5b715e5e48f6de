#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "cloud/cloud_client.h"

using KivoCloudClient::endpointURL;
using KivoCloudClient::isValidMac;
using KivoCloudClient::isValidNodeId;
using KivoCloudClient::resolveIdentity;
using KivoCloudClient::urlHost;
using KivoCloudClient::validateCloudBaseURL;

namespace {

struct BaseURLCase {
    std::string raw;
    bool requireLocalhost;
    std::optional<std::string> expected;
};

const std::optional<std::string> kRejected;

}  // namespace

TEST(CloudBaseURL, ValidationTable) {
    const BaseURLCase cases[] = {
        // Trimming and trailing slashes.
        {"https://example.com", false, "https://example.com"},
        {"  https://example.com///  \n", false, "https://example.com"},
        {"\t\r\nhttps://example.com/\r\n", false, "https://example.com"},
        {"\u00A0\u3000\u2003https://example.com/\u2028\u0085\u202F", false, "https://example.com"},
        {"https://example.com/base/", false, "https://example.com/base"},
        {"https://example.com/base//", false, "https://example.com/base"},
        // Port, path, query and fragment kept; scheme and host as typed.
        {"https://example.com:8443/base/path?x=1&y=2#frag", false,
         "https://example.com:8443/base/path?x=1&y=2#frag"},
        {"https://example.com?x=1", false, "https://example.com?x=1"},
        {"HTTPS://Example.COM/Base", false, "HTTPS://Example.COM/Base"},
        // http only for the two loopback spellings, any case, any port.
        {"http://example.com", false, kRejected},
        {"http://192.168.1.10:8080", false, kRejected},
        {"http://127.0.0.1", false, "http://127.0.0.1"},
        {"http://127.0.0.1:8080/", false, "http://127.0.0.1:8080"},
        {"http://localhost", false, "http://localhost"},
        {"http://LocalHost:3000/x", false, "http://LocalHost:3000/x"},
        {"HTTP://LOCALHOST:1", false, "HTTP://LOCALHOST:1"},
        {"https://localhost:65535", false, "https://localhost:65535"},
        {"https://127.0.0.1", false, "https://127.0.0.1"},
        // Other loopback-looking hosts are not loopback.
        {"http://[::1]:8080", false, kRejected},
        {"http://[::1]", false, kRejected},
        {"http://127.0.0.2", false, kRejected},
        {"http://127.1", false, kRejected},
        {"http://2130706433", false, kRejected},
        {"http://%6Cocalhost", false, kRejected},
        {"http://localhost.", false, kRejected},
        {"http://localhost.example.com", false, kRejected},
        {"http://127.0.0.1.example.com", false, kRejected},
        // Credentials.
        {"https://user@example.com", false, kRejected},
        {"https://user:pw@example.com", false, kRejected},
        {"https://:pw@example.com", false, kRejected},
        {"https://@example.com", false, kRejected},
        {"http://user:pw@127.0.0.1:8080", false, kRejected},
        // No scheme, another scheme, no host, nothing at all.
        {"example.com", false, kRejected},
        {"example.com/path", false, kRejected},
        {"//example.com", false, kRejected},
        {"ftp://example.com", false, kRejected},
        {"file:///etc/passwd", false, kRejected},
        {"javascript:alert(1)", false, kRejected},
        {"wss://example.com", false, kRejected},
        {"https://", false, kRejected},
        {"https:///example.com", false, kRejected},
        {"https:/example.com", false, kRejected},
        {"https:example.com", false, kRejected},
        {"", false, kRejected},
        {"   \n", false, kRejected},
        {"////", false, kRejected},
        // Unparsable.
        {"https://exa mple.com", false, kRejected},
        {"https://example.com/a b", false, kRejected},
        {"https://example.com/a\nb", false, kRejected},
        {"https://localhost:99999", false, kRejected},
        // requireLocalhost: only the loopback hosts, whatever the scheme.
        {"https://example.com", true, kRejected},
        {"https://[::1]:8080", true, kRejected},
        {"https://127.0.0.2", true, kRejected},
        {"http://127.0.0.1:9", true, "http://127.0.0.1:9"},
        {"https://localhost/", true, "https://localhost"},
        {"http://LOCALHOST:8080/base", true, "http://LOCALHOST:8080/base"},
        {"http://example.com", true, kRejected},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("raw=" + c.raw + " requireLocalhost=" + std::to_string(c.requireLocalhost));
        EXPECT_EQ(validateCloudBaseURL(c.raw, c.requireLocalhost), c.expected);
    }
}

TEST(CloudBaseURL, ValidatedURLIsStableUnderRevalidation) {
    for (const std::string raw :
         {"  https://example.com:8443/a/b?x=1#f/ ", "http://localhost:1/"}) {
        const auto once = validateCloudBaseURL(raw, false);
        ASSERT_TRUE(once.has_value()) << raw;
        EXPECT_EQ(validateCloudBaseURL(*once, false), once);
    }
}

TEST(CloudBaseURL, HostForTheConnectingLine) {
    EXPECT_EQ(urlHost("https://Example.com:8443/base?x=1"), "Example.com");
    EXPECT_EQ(urlHost("http://127.0.0.1:8080"), "127.0.0.1");
    EXPECT_EQ(urlHost("not a url"), "");
}

TEST(CloudBaseURL, EndpointPathIsAppendedAfterTheBasePath) {
    const struct {
        std::string base;
        std::string expected;
    } cases[] = {
        {"https://example.com", "https://example.com/api/kivo/pair/ticket"},
        {"https://example.com:8443/kivo", "https://example.com:8443/kivo/api/kivo/pair/ticket"},
        {"https://example.com/a/b?tenant=1",
         "https://example.com/a/b/api/kivo/pair/ticket?tenant=1"},
        {"https://example.com/a/?q", "https://example.com/a/api/kivo/pair/ticket?q"},
        {"http://127.0.0.1:9000", "http://127.0.0.1:9000/api/kivo/pair/ticket"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(endpointURL(c.base, "api/kivo/pair/ticket"), c.expected) << c.base;
    }
    EXPECT_EQ(endpointURL("::", "api/kivo/pair/ticket"), std::nullopt);
}

TEST(CloudIdentity, MacAndNodeIdChecks) {
    const struct {
        std::string text;
        bool mac;
        bool nodeId;
    } cases[] = {
        {"02:4b:53:aa:bb:cc", true, false},     {"02:4B:53:AA:bb:Cc", true, false},
        {"02:4b:53:aa:bb:cc\n", false, false},  {" 02:4b:53:aa:bb:cc", false, false},
        {"02-4b-53-aa-bb-cc", false, false},    {"02:4b:53:aa:bb", false, false},
        {"02:4b:53:aa:bb:cc:dd", false, false}, {"02:4b:53:aa:bb:cg", false, false},
        {"024b:53:aa:bb:cc:", false, false},    {"", false, false},
        {"brick-0a1b2c", false, true},          {"x-abcdef", false, true},
        {"brick-0A1B2C", false, false},         {"Brick-0a1b2c", false, false},
        {"brick-0a1b2c\n", false, false},       {"brick-0a1b2", false, false},
        {"brick-0a1b2c3", false, false},        {"-0a1b2c", false, false},
        {"brick0a1b2c", false, false},          {"bri-ck-0a1b2c", false, false},
        {"brick_0a1b2c", false, false},         {"brick-0a1b2g", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isValidMac(c.text), c.mac) << c.text;
        EXPECT_EQ(isValidNodeId(c.text), c.nodeId) << c.text;
    }
}

TEST(CloudIdentity, ResolveTable) {
    const struct {
        std::optional<std::string> mac;
        std::optional<std::string> nodeId;
        KivoIdentity expected;
    } cases[] = {
        {"02:AB:CD:12:34:5F",
         "brick-999999",
         {"02:ab:cd:12:34:5f", "brick-999999", "ostra-link:02:ab:cd:12:34:5f"}},
        {"06:AA:BB:CC:DD:EE",
         std::nullopt,
         {"06:aa:bb:cc:dd:ee", "brick-ccddee", "ostra-link:06:aa:bb:cc:dd:ee"}},
        {"06:aa:bb:cc:dd:ee",
         "Brick-123456",  // invalid node id ignored
         {"06:aa:bb:cc:dd:ee", "brick-ccddee", "ostra-link:06:aa:bb:cc:dd:ee"}},
        {std::nullopt,
         "kivo-a1b2c3",
         {"02:4b:53:a1:b2:c3", "kivo-a1b2c3", "ostra-link:02:4b:53:a1:b2:c3"}},
        {"zz:zz:zz:zz:zz:zz",
         "brick-00ff10",  // invalid MAC ignored
         {"02:4b:53:00:ff:10", "brick-00ff10", "ostra-link:02:4b:53:00:ff:10"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mac.value_or("-") + " / " + c.nodeId.value_or("-"));
        EXPECT_EQ(resolveIdentity(c.mac, c.nodeId), c.expected);
    }
}

TEST(CloudIdentity, NeitherValidGivesFreshIdentities) {
    const std::optional<std::string> badPairs[][2] = {
        {std::nullopt, std::nullopt},
        {"02:4b:53:aa:bb:cc ", "brick-12345"},
        {"", ""},
    };
    for (const auto& pair : badPairs) {
        const KivoIdentity a = resolveIdentity(pair[0], pair[1]);
        const KivoIdentity b = resolveIdentity(pair[0], pair[1]);
        EXPECT_TRUE(isValidMac(a.mac)) << a.mac;
        EXPECT_TRUE(isValidNodeId(a.nodeId)) << a.nodeId;
        EXPECT_EQ(a.deviceId, "ostra-link:" + a.mac);
        EXPECT_NE(a.mac, b.mac);  // 46 random bits: a collision is not a real outcome
    }
}
