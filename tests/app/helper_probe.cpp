// Stands in for the helper: records its arguments, its standard input (read to
// end of file) and its environment in the file named by KIVO_PROBE_OUT, one
// hex-encoded item per line, then writes one line on each output stream.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

extern char** environ;

namespace {

std::string hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (const unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 0xF];
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    std::string input;
    char chunk[4096];
    ssize_t n;
    while ((n = read(STDIN_FILENO, chunk, sizeof chunk)) > 0) {
        input.append(chunk, static_cast<size_t>(n));
    }
    const char* outPath = std::getenv("KIVO_PROBE_OUT");
    if (outPath == nullptr) {
        return 3;
    }
    FILE* out = std::fopen(outPath, "w");
    if (out == nullptr) {
        return 4;
    }
    for (int i = 1; i < argc; ++i) {
        std::fprintf(out, "arg %s\n", hex(argv[i]).c_str());
    }
    std::fprintf(out, "stdin %s\n", hex(input).c_str());
    for (char** entry = environ; *entry != nullptr; ++entry) {
        std::fprintf(out, "env %s\n", hex(*entry).c_str());
    }
    std::fclose(out);
    // Error lines travel on standard error; the app must see both streams.
    std::fputs("probe standard output\n", stdout);
    std::fflush(stdout);
    std::fputs("READY ble_name=probe\n", stderr);
    return 0;
}
