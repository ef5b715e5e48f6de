#pragma once

#include <string>
#include <string_view>

// Where the helper's lines go. Progress lines go to standard output (one line
// each, a line feed appended); error texts go to standard error as one write,
// already ending in their line feed.
class Console {
  public:
    virtual ~Console() = default;
    virtual void out(std::string_view line, bool flush) = 0;
    virtual void err(std::string_view text) = 0;
};

// The process's standard streams.
Console& standardConsole();
