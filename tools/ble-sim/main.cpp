// kivo-ble-sim: stands in for bluetoothd on a private D-Bus daemon and plays a
// phone against the GATT server that registers there.
//
//   kivo-ble-sim [options] [-- command args...]
//
// With a command, the command runs with DBUS_SYSTEM_BUS_ADDRESS pointing at the
// private bus; the exit status is 0 only when the scenario's expectations held
// (and, with --expect-exit, the command ended with that status).
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "fake_bluez.h"
#include "scenarios.h"
#include "sim_loop.h"

namespace {

// The defaults quoted in this text are typed by hand, not derived: the 20 seconds of the ready and
// child timeouts come from the initialisers in Settings, the MTU of 185 from Phone::Options. A
// default changed there has to be changed here too.
const char* kUsage =
    "usage: kivo-ble-sim [options] [-- command args...]\n"
    "  --bus ADDRESS              use this bus instead of starting a private dbus-daemon\n"
    "  --bluez VERSION            the bluetoothd to model: 5.66 (default; one notification\n"
    "                             socket per characteristic), 5.72 (one per phone) or 5.76\n"
    "                             (one per phone, read for that phone only)\n"
    "  --adapter MODE             powered (default), off, none, no-managers, denied, no-bluez\n"
    "  --advertising-error NAME   refuse RegisterAdvertisement: failed, already-exists,\n"
    "                             invalid-args, max\n"
    "  --application-error NAME   refuse RegisterApplication: failed, already-exists, "
    "invalid-args\n"
    "  --advertise-while-connected yes|no\n"
    "                             whether the controller can advertise (connectable) while\n"
    "                             it holds a phone's connection (default yes, as btvirt)\n"
    "  --scenario NAME            what the phone does (default provision)\n"
    "  --mtu N                    the phone's ATT MTU (default 185)\n"
    "  --write-type TYPE          request (default) or command (write without response);\n"
    "                             bluetoothd acknowledges both at once on RX\n"
    "  --notify MODE              acquire (default, when the helper offers it) or start\n"
    "  --wait-seconds S           wait before the phone connects\n"
    "  --stall-seconds S          slow-stack: how long the link stops taking notifications\n"
    "                             (default 3; slow-stack uses MTU 23 unless --mtu is given)\n"
    "  --message-timeout S        how long the phone waits for each answer (default 10)\n"
    "  --ready-timeout S          how long to wait for the helper to advertise (default 20)\n"
    "  --child-timeout S          how long the command may run after the scenario (default 20)\n"
    "  --power-off-after S        power the adapter off S seconds after advertising started\n"
    "  --expect-exit N            the command must end with status N\n"
    "  --access-token T, --refresh-token T, --token-type T, --api-url U, --api-url-v2 U,\n"
    "  --noise-host H, --username U, --ssid S, --password P, --preferred-vm-id V\n"
    "                             what the phone provisions\n"
    "  --expect-status CODE       the final provisioning status (default auth_ok)\n"
    "  --echo-sizes N,N,...       message sizes of the echo scenarios\n"
    "  --flood-hellos N           hello-flood: hellos sent on the stalled link (default 20000)\n"
    "  --flood-growth-kib N       hello-flood: how far the command's resident memory may\n"
    "                             grow meanwhile (default 1024; -1 for any)\n";

// Everything the command line decides. parse() fills it and run() only reads it, handing bluez to
// FakeBlueZ and scenario to runScenario() whole.
struct Settings {
    std::string busAddress;
    FakeBlueZ::Options bluez;
    ScenarioSettings scenario;
    double readyTimeout = 20;
    double childTimeout = 20;
    // Empty means the option was absent, which differs from zero: with 0 the adapter still goes
    // off, just without a delay.
    std::optional<double> powerOffAfter;
    // When empty, the command's status is reported but has no influence on the result.
    std::optional<int> expectExit;
    // Program first, then its arguments. When empty, no child is started and run() prints the bus
    // address instead.
    std::vector<std::string> command;
};

// Exits with 2, so a bad command line can be told from a failed run, which gives 1. Being
// noreturn, it lets number() end on this call without returning a value.
[[noreturn]] void usageError(const std::string& message) {
    std::cerr << "kivo-ble-sim: " << message << "\n" << kUsage;
    std::exit(2);
}

// Accepts a value only if std::stod consumed all of it: "5s" parses as 5 but uses one of two
// characters, so it is refused. Text that is no number makes stod throw, and that ends in the same
// usage error.
double number(const std::string& option, const std::string& value) {
    try {
        std::size_t used = 0;
        const double d = std::stod(value, &used);
        if (used == value.size() && d >= 0)
            return d;
    } catch (const std::exception&) {
    }
    usageError(option + " needs a non-negative number");
}

// Empty items in the middle are kept but a trailing comma adds none: "20,,300" gives three items,
// "20," gives one and an empty text gives none. The items stay text.
std::vector<std::string> split(const std::string& text) {
    std::vector<std::string> out;
    std::stringstream in(text);
    std::string item;
    while (std::getline(in, item, ',')) out.push_back(item);
    return out;
}

// Reads the arguments from left to right, so a repeated option overwrites its earlier value. Apart
// from "--" and the help options, each option takes the next argument as its value, even one that
// starts with a dash, as in "--flood-growth-kib -1".
Settings parse(int argc, char** argv) {
    Settings s;
    const std::map<std::string, FakeBlueZ::AdapterMode> adapters = {
        {"powered", FakeBlueZ::AdapterMode::powered},
        {"off", FakeBlueZ::AdapterMode::off},
        {"none", FakeBlueZ::AdapterMode::none},
        {"no-managers", FakeBlueZ::AdapterMode::noManagers},
        {"denied", FakeBlueZ::AdapterMode::denied},
        {"no-bluez", FakeBlueZ::AdapterMode::noBlueZ}};
    ProvisionRequest& p = s.scenario.provision;
    // Options stored as plain text, without a check of their own. The pointers lead into the local
    // s, so the map must not be used once s has been returned.
    const std::map<std::string, std::string*> texts = {
        {"--access-token", &p.accessToken},
        {"--refresh-token", &p.refreshToken},
        {"--token-type", &p.tokenType},
        {"--api-url", &p.apiURL},
        {"--api-url-v2", &p.apiURLv2},
        {"--noise-host", &p.noiseHost},
        {"--username", &p.username},
        {"--ssid", &p.ssid},
        {"--password", &p.password},
        {"--preferred-vm-id", &p.preferredVM},
        {"--expect-status", &p.expectStatus},
        {"--bus", &s.busAddress},
        {"--advertising-error", &s.bluez.advertisingError},
        {"--application-error", &s.bluez.applicationError},
        {"--scenario", &s.scenario.name}};
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--") {
            // The rest is copied untouched, so a command may have options spelled like the
            // simulator's own.
            for (++i; i < argc; ++i) s.command.emplace_back(argv[i]);
            break;
        }
        if (arg == "-h" || arg == "--help") {
            std::cout << kUsage;
            std::exit(0);
        }
        // Tested before the option is looked up, so an unknown option in last place is reported as
        // lacking a value.
        if (i + 1 >= argc)
            usageError(arg + " needs a value");
        const std::string value = argv[++i];
        if (auto it = texts.find(arg); it != texts.end()) {
            *it->second = value;
        } else if (arg == "--adapter") {
            const auto mode = adapters.find(value);
            if (mode == adapters.end())
                usageError("unknown adapter mode " + value);
            s.bluez.adapter = mode->second;
        } else if (arg == "--bluez") {
            const std::map<std::string, FakeBlueZ::Generation> generations = {
                {"5.66", FakeBlueZ::Generation::v5_66},
                {"5.72", FakeBlueZ::Generation::v5_72},
                {"5.76", FakeBlueZ::Generation::v5_76}};
            const auto generation = generations.find(value);
            if (generation == generations.end())
                usageError("--bluez is 5.66, 5.72 or 5.76");
            s.bluez.generation = generation->second;
        } else if (arg == "--advertise-while-connected") {
            if (value != "yes" && value != "no")
                usageError("--advertise-while-connected is yes or no");
            s.bluez.advertiseWhileConnected = value == "yes";
        } else if (arg == "--mtu") {
            // The fraction is dropped before the range test: 23.9 becomes 23 and passes, 22.9
            // becomes 22 and is refused.
            s.scenario.phone.mtu = static_cast<int>(number(arg, value));
            // Lets a scenario tell an explicit 185 from the default of the same value, since
            // slow-stack picks its own MTU unless one was given.
            s.scenario.mtuGiven = true;
            if (s.scenario.phone.mtu < 23 || s.scenario.phone.mtu > 517)
                usageError("--mtu is 23 to 517");
        } else if (arg == "--write-type") {
            if (value != "request" && value != "command")
                usageError("--write-type is request or command");
            s.scenario.phone.writeWithoutResponse = value == "command";
        } else if (arg == "--notify") {
            if (value != "acquire" && value != "start")
                usageError("--notify is acquire or start");
            s.scenario.phone.forceStartNotify = value == "start";
        } else if (arg == "--wait-seconds") {
            s.scenario.waitSeconds = number(arg, value);
        } else if (arg == "--stall-seconds") {
            s.scenario.stallSeconds = number(arg, value);
        } else if (arg == "--message-timeout") {
            s.scenario.messageTimeout = number(arg, value);
        } else if (arg == "--ready-timeout") {
            s.readyTimeout = number(arg, value);
        } else if (arg == "--child-timeout") {
            s.childTimeout = number(arg, value);
        } else if (arg == "--power-off-after") {
            s.powerOffAfter = number(arg, value);
        } else if (arg == "--expect-exit") {
            // number() refuses negative values, so the -1 that run() uses for a missing status
            // can't be asked for here.
            s.expectExit = static_cast<int>(number(arg, value));
        } else if (arg == "--echo-sizes") {
            s.scenario.echoSizes = split(value);
        } else if (arg == "--flood-hellos") {
            s.scenario.floodHellos = static_cast<int>(number(arg, value));
        } else if (arg == "--flood-growth-kib") {
            // The -1 is compared as text because number() would reject it.
            s.scenario.floodGrowthKiB = value == "-1" ? -1 : static_cast<long>(number(arg, value));
        } else {
            usageError("unknown option " + arg);
        }
    }
    // Checked after the loop, once the last --scenario has won. The name "none", which run()
    // treats as no phone at all, also has to be in scenarioNames() to get past this.
    bool known = false;
    for (const auto& name : scenarioNames()) known |= name == s.scenario.name;
    if (!known)
        usageError("unknown scenario " + s.scenario.name);
    return s;
}

// Sets up bus, fake and command, waits for the advertisement, plays the phone, then collects the
// command. Failures are gathered in ok instead of returning early, so the command is still waited
// for or ended after a failed scenario.
int run(const Settings& s) {
    // Declared first so that it is destroyed last: the bus connection below is made with its
    // event.
    SimLoop loop;
    std::unique_ptr<PrivateBus> privateBus;
    std::string address = s.busAddress;
    if (address.empty()) {
        privateBus = std::make_unique<PrivateBus>();
        address = privateBus->address();
    }
    SdBusPtr bus = connectBus(address, loop.event());
    // Built before the command is spawned, so the command does not start while the fake is still
    // being set up.
    auto bluez = std::make_unique<FakeBlueZ>(bus.get(), s.bluez);
    if (s.command.empty()) {
        simSay("bus " + address);
    } else {
        loop.spawnChild(s.command, address);
    }
    // Without the hasChild() test, a run with no command would count as one whose command had
    // ended, and the waits below would stop at once.
    auto childGone = [&] { return loop.hasChild() && !loop.childRunning(); };
    auto stopWaiting = [&] { return childGone() || loop.interrupted(); };

    bool ok = true;
    const bool phonePlays = s.scenario.name != "none";
    // With scenario "none" and no power-off, nothing below depends on an advertisement, so none is
    // required.
    if (phonePlays || s.powerOffAfter) {
        const bool advertising = loop.runUntil(
            [&] { return (bluez->application() && bluez->advertisement()) || stopWaiting(); },
            s.readyTimeout);
        // A true result from the wait proves no advertisement, since stopWaiting() ends it too.
        // The advertisement is therefore asked for again, and the flag just selects the message.
        if (!bluez->advertisement()) {
            simFail(advertising ? "the command ended before it advertised"
                                : "nothing advertised in time");
            ok = false;
        }
    }
    if (ok && s.powerOffAfter) {
        // An ended command or an interrupt cuts the delay short, but the adapter is switched off
        // either way. This comes before the scenario, so a phone that plays as well finds the
        // adapter already off.
        loop.runUntil(stopWaiting, *s.powerOffAfter);
        bluez->setPowered(false);
    }
    if (ok && phonePlays) {
        if (s.scenario.waitSeconds > 0)
            loop.runUntil(stopWaiting, s.scenario.waitSeconds);
        // If the command has ended or the run was interrupted, the scenario is not started and
        // counts as failed.
        ok = !stopWaiting() && runScenario(loop, bus.get(), *bluez, s.scenario);
        simSay("scenario " + s.scenario.name + (ok ? " passed" : " failed"));
    }

    if (loop.hasChild()) {
        if (!loop.runUntil(childGone, s.childTimeout)) {
            simFail("the command is still running; ending it");
            ok = false;
            // SIGTERM gives the command 3 seconds to end by itself; SIGKILL follows, with up to 3
            // more for its exit to be noticed. With the default timeout this adds up to about 20 +
            // 3 + 3 = 26 seconds.
            loop.signalChild(SIGTERM);
            if (!loop.runUntil(childGone, 3))
                loop.signalChild(SIGKILL);
            loop.runUntil(childGone, 3);
        }
        loop.pause(0.2);  // let the owner-left signal arrive
        // -1 stands for a status that was never collected, and it fails every --expect-exit.
        const int status = loop.childStatus().value_or(-1);
        simSay("command exited with status " + std::to_string(status));
        if (s.expectExit && status != *s.expectExit) {
            simFail("expected exit status " + std::to_string(*s.expectExit));
            ok = false;
        }
    } else if (!phonePlays) {
        // With neither command nor phone, the fake just stays up for programs started by hand
        // until it is interrupted. The limit of 1e9 seconds is over 30 years.
        loop.runUntil([&] { return loop.interrupted(); }, 1e9);
    }
    // Faults counted by the fake fail the run even when the scenario and the exit status were as
    // expected.
    if (bluez->faults() > 0)
        ok = false;
    // The fake holds the bare bus pointer, so it has to go before the connection. Both go before
    // the private daemon, which ends when the function returns.
    bluez.reset();
    bus.reset();
    return ok ? 0 : 1;
}

}  // namespace

// parse() stays outside the try block because it reports its own errors and exits with 2. An
// exception from run() becomes a message and status 1.
int main(int argc, char** argv) {
    const Settings settings = parse(argc, argv);
    try {
        return run(settings);
    } catch (const std::exception& e) {
        simFail(e.what());
        return 1;
    }
}
