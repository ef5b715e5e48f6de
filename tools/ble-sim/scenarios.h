#pragma once

#include <string>
#include <vector>

#include "fake_bluez.h"
#include "phone.h"
#include "sim_loop.h"

// What the phone sends when it provisions, and what it expects back.
struct ProvisionRequest {
    std::string accessToken = "sim-access-token";
    std::string refreshToken = "sim-refresh-token";
    std::string tokenType = "device";
    std::string apiURL;
    std::string apiURLv2;
    std::string noiseHost;
    std::string username = "sim-user";
    std::string ssid = "sim-network";
    std::string password = "";
    std::string preferredVM;
    std::string expectStatus = "auth_ok";
};

struct ScenarioSettings {
    std::string name = "provision";
    Phone::Options phone;
    bool mtuGiven = false;  // --mtu was given: scenarios keep to it
    ProvisionRequest provision;
    double waitSeconds = 0;      // before the phone connects
    double messageTimeout = 10;  // for each answer the phone waits for
    double stallSeconds = 3;     // slow-stack: how long the phone stops reading
    std::vector<std::string> echoSizes = {"1", "17", "100", "600"};
    int floodHellos = 20000;     // hello-flood: hellos on the stalled link
    long floodGrowthKiB = 1024;  // and how far the command may grow (-1: any)
};

const std::vector<std::string>& scenarioNames();

// Runs one scenario once the helper has registered and advertises; true when
// every expectation held.
bool runScenario(SimLoop& loop, sd_bus* bus, FakeBlueZ& bluez, const ScenarioSettings& settings);
