/*
 * Builds a child's environment and runs a program to its end. The environment is gathered in a
 * map, so each name appears once and later settings replace earlier ones.
 */
#include "support/process_runner.h"

#include "support/child_process.h"

#include <cstdlib>

extern char** environ;

std::vector<std::string> childEnvironmentFor(const ProcessOptions& options) {
    std::map<std::string, std::string> variables;
    if (!options.clearEnvironment) {
        for (char** entry = environ; *entry != nullptr; ++entry) {
            const std::string text(*entry);
            const auto equals = text.find('=');
            // Only the first = separates: "A=b=c" gives A the value "b=c".
            if (equals != std::string::npos)
                variables[text.substr(0, equals)] = text.substr(equals + 1);
        }
    } else if (const char* path = std::getenv("PATH")) {
        variables["PATH"] = path;
    }
    // Applied last, so an option can replace or remove even the PATH kept above.
    for (const auto& [name, value] : options.environment) {
        if (value) {
            variables[name] = *value;
        } else {
            variables.erase(name);
        }
    }
    std::vector<std::string> list;
    for (const auto& [name, value] : variables) list.push_back(name + "=" + value);
    return list;
}

ProcessResult runProcess(const std::string& program, const ProcessOptions& options) {
    ChildProcess child(program, options);
    return child.finish(options.timeout);
}
