#include "console.h"

#include <unistd.h>
#include <cerrno>
#include <cstdio>

namespace {

void writeAll(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        text.remove_prefix(static_cast<size_t>(n));
    }
}

class StandardConsole final : public Console {
  public:
    void out(std::string_view line, bool flush) override {
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fputc('\n', stdout);
        if (flush)
            std::fflush(stdout);
    }
    void err(std::string_view text) override {
        // Keep the order of both streams when they share one pipe.
        std::fflush(stdout);
        writeAll(STDERR_FILENO, text);
    }
};

}  // namespace

Console& standardConsole() {
    static StandardConsole console;
    return console;
}
