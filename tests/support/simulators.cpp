/*
 * Starts the simulators as child processes and turns what they print into values a test can ask
 * for. The cloud one has to get through its name and value lines up to READY during construction;
 * field() and linkItem() then answer from the stored map, and stop() returns the output that came
 * later. The BLE one is either kept running for its bus address or run once around a command.
 */
#include "support/simulators.h"

#include <stdexcept>

namespace {

// Replaces arguments already in options; the by-value parameter leaves the caller's copy alone.
ProcessOptions withArguments(ProcessOptions options, const std::vector<std::string>& arguments) {
    options.arguments = arguments;
    return options;
}

std::string decode(const std::string& text) {
    std::string result;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // "%2F" becomes "/" and the index skips both digits. A % without two characters after it
        // is copied as it stands.
        if (text[i] == '%' && i + 2 < text.size()) {
            result.push_back(static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16)));
            i += 2;
        } else {
            result.push_back(text[i]);
        }
    }
    return result;
}

const std::string kBusPrefix = "ble-sim: bus ";

}  // namespace

CloudSimProcess::CloudSimProcess(const std::vector<std::string>& arguments, ProcessOptions options)
    : child_(toolPath("kivo-cloud-sim"), withArguments(std::move(options), arguments)) {
    if (!child_.waitForLine("READY"))
        throw std::runtime_error("kivo-cloud-sim ended before READY:\n" + child_.out() +
                                 child_.err());
    const std::string out = child_.out();
    std::size_t at = 0;
    while (true) {
        const std::size_t end = out.find('\n', at);
        const std::string line = out.substr(at, end - at);
        at = end + 1;
        if (line == "READY")
            break;
        const auto space = line.find(' ');
        if (space == std::string::npos)
            throw std::runtime_error("kivo-cloud-sim said: " + line);
        // Split at the first space, so a value may contain spaces.
        fields_[line.substr(0, space)] = line.substr(space + 1);
    }
    // at is now just past READY and its newline, where stop() cuts the complete output.
    afterReady_ = at;
}

std::string CloudSimProcess::field(const std::string& name) const {
    const auto it = fields_.find(name);
    return it == fields_.end() ? std::string() : it->second;
}

std::string CloudSimProcess::linkItem(const std::string& name) const {
    const std::string link = field("LINK");
    const auto query = link.find('?');
    if (query == std::string::npos)
        return {};
    std::size_t at = query + 1;
    while (at <= link.size()) {
        // The last item has no & behind it; min turns find's npos into the end of the link.
        const auto end = std::min(link.find('&', at), link.size());
        const std::string item = link.substr(at, end - at);
        const auto equals = item.find('=');
        if (item.substr(0, equals) == name)
            return decode(item.substr(equals + 1));
        at = end + 1;
    }
    return {};
}

CloudSimProcess::Ending CloudSimProcess::stop(int signal, std::chrono::seconds limit) {
    if (signal != 0)
        child_.signal(signal);
    const ProcessResult result = child_.finish(limit);
    if (result.timedOut)
        throw std::runtime_error("kivo-cloud-sim did not stop");
    return {result.out.substr(afterReady_), result.exitStatus};
}

BleSimProcess::BleSimProcess(const std::vector<std::string>& arguments, ProcessOptions options)
    : child_(toolPath("kivo-ble-sim"), withArguments(std::move(options), arguments)) {
    // Without the line bus_ stays nullopt and nothing is thrown, so a test has to check bus()
    // before using it.
    if (const auto line = child_.waitForLine(kBusPrefix))
        bus_ = line->substr(kBusPrefix.size());
}

ProcessResult BleSimProcess::stop() {
    child_.signal(SIGTERM);
    return child_.finish();
}

ProcessResult runUnderBleSim(const std::vector<std::string>& simArguments,
                             const std::vector<std::string>& command, ProcessOptions options) {
    options.arguments = simArguments;
    // Separates the simulator's own arguments from the command it runs.
    options.arguments.push_back("--");
    options.arguments.insert(options.arguments.end(), command.begin(), command.end());
    return runProcess(toolPath("kivo-ble-sim"), options);
}
