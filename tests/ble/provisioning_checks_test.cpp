// Provisioning requests refused before any network traffic: each gets exactly
// its status, no Wi-Fi statuses, no state change and nothing on disk.
#include <gtest/gtest.h>

#include <functional>

#include "core/constants.h"
#include "pairer_rig.h"

namespace {

using namespace pairertest;

struct CheckRow {
    std::string name;
    std::function<void(Json&)> change;
    std::string status;
};

void PrintTo(const CheckRow& row, std::ostream* os) {
    *os << row.name;
}

class RefusedRequest : public ::testing::TestWithParam<CheckRow> {};

TEST_P(RefusedRequest, GetsItsStatusAndChangesNothing) {
    Rig rig;
    rig.powerOn();
    Phone phone(rig);
    phone.pair();
    Json request = provisionRequest();
    GetParam().change(request);
    phone.sendEncrypted(request);
    rig.flush();
    const auto got = phone.take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].status(), GetParam().status);
    EXPECT_TRUE(got[0].encrypted);
    EXPECT_FALSE(rig.pairer->provisioning());
    EXPECT_FALSE(rig.pairer->completed());
    EXPECT_EQ(rig.pairer->session().state(), KivoPairingSession::State::ready);
    EXPECT_FALSE(std::filesystem::exists(rig.stateDir));
    EXPECT_TRUE(rig.console.errLines().empty());
    EXPECT_TRUE(rig.exits.empty());
    // Refusals can be retried: a later request is checked afresh.
    phone.sendEncrypted(Json{{"action", "provision_v2"}});
    rig.flush();
    EXPECT_EQ(phone.takeStatuses(), std::vector<std::string>{"error_missing_credentials"});
}

std::function<void(Json&)> erase(const char* key) {
    return [key](Json& r) { r.erase(key); };
}
std::function<void(Json&)> set(const char* key, Json value) {
    return [key, value](Json& r) { r[key] = value; };
}

std::vector<CheckRow> checkRows() {
    const std::string api = KivoPindoConstants::defaultAPIBase();
    std::string upper = api;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return {
        {"no_ssid", erase("ssid"), "error_missing_credentials"},
        {"ssid_not_string", set("ssid", 5), "error_missing_credentials"},
        {"no_password", erase("password"), "error_missing_credentials"},
        {"password_null", set("password", nullptr), "error_missing_credentials"},
        {"no_access_token", erase("access_token"), "error_missing_credentials"},
        {"empty_access_token", set("access_token", ""), "error_missing_credentials"},
        {"access_token_number", set("access_token", 12345), "error_missing_credentials"},
        {"empty_refresh_token", set("refresh_token", ""), "error_missing_credentials"},
        {"refresh_token_array", set("refresh_token", Json::array({"x"})),
         "error_missing_credentials"},
        // A token goes into a header: nothing in it may end or split that header.
        {"access_token_crlf", set("access_token", "good-token\r\nX-Smuggled: 1"),
         "error_missing_credentials"},
        {"access_token_lf", set("access_token", "good-token\nGET / HTTP/1.1"),
         "error_missing_credentials"},
        {"access_token_nul", set("access_token", std::string("good-token\0tail", 15)),
         "error_missing_credentials"},
        {"access_token_space", set("access_token", "good token"), "error_missing_credentials"},
        {"access_token_tab", set("access_token", "good\ttoken"), "error_missing_credentials"},
        {"access_token_del", set("access_token", "good-token\x7f"), "error_missing_credentials"},
        {"refresh_token_cr", set("refresh_token", "ref\rtoken"), "error_missing_credentials"},
        {"refresh_token_nul", set("refresh_token", std::string("ref\0", 4)),
         "error_missing_credentials"},
        {"token_type_capital", set("token_type", "Device"), "error_missing_credentials"},
        {"token_type_user", set("token_type", "user"), "error_missing_credentials"},
        {"no_token_type", erase("token_type"), "error_missing_credentials"},
        {"missing_beats_bad_host",
         [](Json& r) {
             r.erase("password");
             r["api_url"] = "https://evil.example";
         },
         "error_missing_credentials"},
        {"api_url_unlisted", set("api_url", "https://evil.example"), "error_invalid_host"},
        {"api_url_v2_unlisted", set("api_url_v2", "https://evil.example"), "error_invalid_host"},
        {"api_url_v2_trailing_slash", set("api_url_v2", api + "/"), "error_invalid_host"},
        {"api_url_upper_case", set("api_url", upper), "error_invalid_host"},
        {"api_url_http", set("api_url", "http://" + api.substr(8)), "error_invalid_host"},
        {"noise_host_unlisted", set("noise_host", "evil.example"), "error_invalid_host"},
        {"noise_host_with_scheme",
         set("noise_host", "https://" + KivoPindoConstants::defaultNoiseHost()),
         "error_invalid_host"},
    };
}

INSTANTIATE_TEST_SUITE_P(Rows, RefusedRequest, ::testing::ValuesIn(checkRows()),
                         [](const auto& info) { return info.param.name; });

TEST(ProvisioningChecks, UnconfirmedSessionIsRefused) {
    Rig rig;
    rig.powerOn();
    Phone phone(rig);
    phone.subscribe();
    // Reached only through the dispatcher's own check in practice; the
    // provisioning step checks the session again by itself.
    rig.pairer->handleProvision(provisionRequest());
    rig.flush();
    EXPECT_EQ(phone.takeStatuses(), std::vector<std::string>{"error_pairing_confirm_required"});
    EXPECT_FALSE(rig.pairer->provisioning());
    EXPECT_EQ(rig.pairer->session().state(), KivoPairingSession::State::idle);
}

TEST(ProvisioningChecks, PlainRequestNeverReachesProvisioning) {
    Rig rig;
    rig.powerOn();
    Phone phone(rig);
    phone.subscribe();
    phone.send(provisionRequest());
    rig.flush();
    EXPECT_EQ(phone.takeStatuses(), std::vector<std::string>{"error_encryption_required"});
    EXPECT_FALSE(rig.pairer->provisioning());
    EXPECT_EQ(rig.console.all().find("SECRET"), std::string::npos);
}

}  // namespace
