// Verification requests that get no HTTP answer at all: a refused connection
// and a server whose certificate is not trusted (TLS verification stays on).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../ble/pairer_rig.h"
#include "verification_servers.h"

namespace {

using namespace pairertest;
using ::testing::StartsWith;

auto* const servers = static_cast<VerificationServers*>(::testing::AddGlobalTestEnvironment(
    new VerificationServers(VerificationServers::Layout::refusedAndUntrusted)));

struct Row {
    std::string name;
    bool alternative;  // send the request to the alternative origin
};

void PrintTo(const Row& row, std::ostream* os) {
    *os << row.name;
}

class TransportFailure : public ::testing::TestWithParam<Row> {};

TEST_P(TransportFailure, IsReportedAndAnsweredWithAuthFailed) {
    servers->other->setReply(KivoTestHTTP::Reply(200, "[]"));
    const std::size_t seen = servers->other->requests().size();
    Rig rig;
    rig.powerOn();
    Phone phone(rig);
    phone.pair();
    Json request = provisionRequest();
    if (GetParam().alternative)
        request["api_url_v2"] = servers->alternativeOrigin;
    phone.sendEncrypted(request);
    rig.queue.runUntilIdle();
    ASSERT_TRUE(rig.waitForVerification());
    rig.flush();
    EXPECT_EQ(phone.takeStatuses(),
              (std::vector<std::string>{"wifi_connecting", "wifi_connected", "auth_failed"}));
    const auto errors = rig.console.errLines();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_THAT(errors[0], StartsWith("ERROR: Device token verification failed: "));
    EXPECT_EQ(errors[0].back(), '\n');
    // The untrusted server never saw a request: the TLS handshake failed first.
    EXPECT_EQ(servers->other->requests().size(), seen);
    EXPECT_FALSE(std::filesystem::exists(rig.stateDir));
    EXPECT_FALSE(rig.pairer->completed());
    EXPECT_FALSE(rig.pairer->provisioning());
    EXPECT_EQ(rig.console.all().find("SECRET"), std::string::npos);
    rig.queue.advance(30);
    EXPECT_TRUE(rig.exits.empty());
}

INSTANTIATE_TEST_SUITE_P(Origins, TransportFailure,
                         ::testing::Values(Row{"refused", false}, Row{"untrusted", true}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
