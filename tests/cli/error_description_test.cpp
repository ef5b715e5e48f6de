// What follows a failure line's prefix: the helper's own texts pass, the
// system's text for a code passes without the paths, and a library's message,
// which may quote the input, never does.
#include "cli/error_description.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "cloud/cloud_client.h"
#include "core/json.h"
#include "state/state_store.h"

namespace {

using KivoSeltraPairCLI::describeError;

std::string describeThrown(const std::function<void()>& thrower) {
    try {
        thrower();
    } catch (const std::exception& error) {
        return describeError(error);
    }
    ADD_FAILURE() << "nothing thrown";
    return "";
}

TEST(ErrorDescription, OwnTextsPassLibraryTextsDoNot) {
    const std::string secretByte = "secret\xff";
    struct Row {
        const char* what;
        std::function<void()> thrower;
        std::string expected;
    };
    const std::vector<Row> rows{
        {"state store",
         [] {
             throw KivoStateStoreError(KivoStateStoreError::kDomain, 1,
                                       "Could not create temporary file in /x");
         },
         "Could not create temporary file in /x"},
        {"cloud client", [] { throw KivoCloudError("一時ディレクトリから pairing.json を"); },
         "一時ディレクトリから pairing.json を"},
        {"filesystem",
         [] {
             throw std::filesystem::filesystem_error(
                 "cannot make absolute path", std::filesystem::path("/secret/place"),
                 std::make_error_code(std::errc::no_such_file_or_directory));
         },
         "No such file or directory"},
        // The JSON library quotes the offending byte of what it was given.
        {"JSON", [&] { (void)Json(secretByte).dump(); }, "invalid JSON text"},
        {"JSON parse", [] { const Json parsed = Json::parse("{\"pairSecret\": secret"); },
         "invalid JSON text"},
        {"other", [&] { throw std::runtime_error("bad value " + secretByte); },
         "unexpected internal error"},
        {"allocation", [] { throw std::bad_alloc(); }, "out of memory"},
    };
    for (const Row& row : rows) {
        const std::string description = describeThrown(row.thrower);
        EXPECT_EQ(description, row.expected) << row.what;
        EXPECT_EQ(description.find("secret"), std::string::npos) << row.what;
    }
}

}  // namespace
