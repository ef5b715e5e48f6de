#pragma once

#include <functional>

// A launch from the desktop entry ("KivoNimboPair --background %u"). A launcher
// without a desktop environment (xdg-open's generic path under openbox or i3)
// waits for the program it started, and its own command line holds the link,
// secret included, for every local user to read as long as it waits. So the
// launched process does not stay: it hands the link to a running window, or
// forks and leaves the window to its child.
namespace KivoBackground {

// Forks. The launched process (the parent) calls wipe() and exits with status
// 0 at once; the child returns true and goes on as the app, in a session of
// its own, with standard input on the null device, and standard output and
// error there too when they were pipes or sockets (whoever reads them to the
// end would otherwise wait for the window to close). The link stays in the
// child's memory only: no new command line, no environment. Call it before
// anything starts a thread. False, in the one process, when fork fails: the
// app then carries on in the foreground.
bool detach(const std::function<void()>& wipe);

}  // namespace KivoBackground
