// A stalled phone's flood of hellos against the real helper. Its tests run
// alone: the flood keeps the helper, the simulator and the bus busy, and would
// starve the timing of whatever runs beside it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <optional>
#include <regex>
#include <string>

#include "helper_under_sim.h"

namespace {

using namespace helpertest;

class HelperFloodTest : public HelperUnderSim {};

const std::string kHello = "RX action=pairing_client_hello decrypted=false";

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KIVO_TEST_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define KIVO_TEST_ASAN 1
#endif

// A subscribed phone stops taking notifications and sends 20,000 hellos: the
// helper's transmit queue is capped, so its resident memory (read by the
// simulator) stays within 1 MiB of what it was when the phone subscribed, and
// it pairs once the phone comes back.
TEST_F(HelperFloodTest, AStalledPhoneFloodingHellosDoesNotGrowTheHelper) {
    std::string growthKiB = "1024";
    std::map<std::string, std::optional<std::string>> environment;
#ifdef KIVO_TEST_ASAN
    // AddressSanitizer holds freed memory in quarantine and keeps books of its
    // own: without the quarantine the helper still grows some 3 MiB, far from
    // what a queue without a cap adds (over 13 MiB).
    const char* asan = std::getenv("ASAN_OPTIONS");
    environment["ASAN_OPTIONS"] =
        std::string(asan ? asan : "") + ":quarantine_size_mb=0:thread_local_quarantine_size_kb=0";
    growthKiB = "8192";
#endif
    const ProcessResult r =
        run({"--scenario", "hello-flood", "--flood-growth-kib", growthKiB, "--expect-exit", "0"},
            {}, environment);
    EXPECT_EQ(r.exitStatus, 0) << describe(r);
    EXPECT_EQ(countLines(r.out, kHello), 20000 + 1) << describe(r);
    const std::regex memory(
        "ble-sim: helper resident memory [0-9]+ KiB before and [0-9]+ KiB after 20000 hellos on "
        "a stalled link");
    const auto lines = linesOf(r.out);
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
        return std::regex_match(l, memory);
    })) << describe(r);
    EXPECT_TRUE(fs::exists(stateDir() / "pairing.json"));
}

}  // namespace
