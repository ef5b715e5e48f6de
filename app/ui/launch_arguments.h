#pragma once

#include <vector>

// The process's own arguments, taken out of its argument area at start-up. A
// link on the command line carries a pair code and secret (or an SDK token),
// and the argument area is what every local user reads in /proc/<pid>/cmdline,
// for as long as the process lives. The constructor copies every argument but
// the program name and overwrites the originals with zero bytes in place; Qt
// is then started on the copies.
class KivoLaunchArguments {
  public:
    KivoLaunchArguments(int argc, char** argv);
    ~KivoLaunchArguments();
    KivoLaunchArguments(const KivoLaunchArguments&) = delete;
    KivoLaunchArguments& operator=(const KivoLaunchArguments&) = delete;

    // For QApplication, which keeps both and may remove its own options.
    int& argc() { return argc_; }
    char** argv() { return pointers_.data(); }

    // Removes the first argument after the program name that equals `option`
    // from what Qt is given; true when there was one.
    bool takeOption(const char* option);
    // The argument at `index` as Qt would be given it (0 is the program), or
    // nullptr past the end.
    const char* argument(int index) const;

    // Overwrites the copies too, once the link has been read from them.
    void wipe();

  private:
    std::vector<std::vector<char>> copies_;
    std::vector<char*> pointers_;
    int argc_ = 0;
};
