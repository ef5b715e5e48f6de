#pragma once

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "cloud/cloud_client.h"

// The message of the KivoCloudError that call throws; a test failure when it
// throws none.
inline std::string messageOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const KivoCloudError& error) {
        return error.message();
    }
    ADD_FAILURE() << "no KivoCloudError";
    return "";
}
