/*
 * Moves the argument texts into owned buffers and hands out an argv-style pointer list over them.
 * copies_ owns the bytes, while pointers_ and argc_ describe what is still offered and may shrink.
 */
#include "ui/launch_arguments.h"

#include <algorithm>
#include <cstring>

namespace {

void zero(char* bytes, std::size_t size) {
    // volatile, so the compiler keeps writes it could otherwise prove unread.
    volatile char* p = bytes;
    for (std::size_t i = 0; i < size; ++i) {
        p[i] = '\0';
    }
}

}  // namespace

KivoLaunchArguments::KivoLaunchArguments(int argc, char** argv) : argc_(std::max(argc, 0)) {
    copies_.reserve(static_cast<std::size_t>(argc_));
    for (int i = 0; i < argc_; ++i) {
        const std::size_t size = std::strlen(argv[i]);
        // The extra byte copies the terminating zero.
        copies_.emplace_back(argv[i], argv[i] + size + 1);
        // The program name stays, so the process list still says what runs.
        if (i > 0) {
            zero(argv[i], size);
        }
    }
    for (auto& copy : copies_) {
        pointers_.push_back(copy.data());
    }
    pointers_.push_back(nullptr);
}

bool KivoLaunchArguments::takeOption(const char* option) {
    for (int i = 1; i < argc_; ++i) {
        if (std::strcmp(pointers_[static_cast<std::size_t>(i)], option) == 0) {
            // Only the pointer goes; the closing nullptr moves up with the rest. From "prog
            // --background LINK", argument(1) becomes LINK.
            pointers_.erase(pointers_.begin() + i);
            --argc_;
            return true;
        }
    }
    return false;
}

const char* KivoLaunchArguments::argument(int index) const {
    return index >= 0 && index < argc_ ? pointers_[static_cast<std::size_t>(index)] : nullptr;
}

KivoLaunchArguments::~KivoLaunchArguments() {
    wipe();
}

void KivoLaunchArguments::wipe() {
    // Walks copies_, not pointers_, so removed options are overwritten too. Index 0, the program
    // name, stays.
    for (std::size_t i = 1; i < copies_.size(); ++i) {
        zero(copies_[i].data(), copies_[i].size());
    }
}
