#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/paths.h"

// Runs a real child process with chosen arguments, environment and standard
// input, and collects both output streams separately.
struct ProcessResult {
    std::string out;
    std::string err;
    int exitStatus = -1;  // the exit status, or -1 when ended by a signal
    int termSignal = 0;   // the signal that ended it, or 0
    int waitStatus = 0;   // as waitpid gave it
    bool timedOut = false;
};

struct ProcessOptions {
    std::vector<std::string> arguments;  // without the program path
    // Variables to set (a value) or remove (nullopt) on top of the test's own
    // environment.
    std::map<std::string, std::optional<std::string>> environment;
    bool clearEnvironment = false;             // start from an empty environment (PATH kept)
    std::optional<std::string> standardInput;  // nullopt: empty
    bool keepInputOpen = false;                // standard input stays open until closeInput()
    bool mergeErrorIntoOutput = false;         // standard error into the output pipe
    std::string workingDirectory;              // empty: inherit
    std::chrono::milliseconds timeout{60000};  // generous; a safety net, not a timing check
};

ProcessResult runProcess(const std::string& program, const ProcessOptions& options);

// The environment a child gets from options: NAME=value entries.
std::vector<std::string> childEnvironmentFor(const ProcessOptions& options);
