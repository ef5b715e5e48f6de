#pragma once

#include <filesystem>

#include "core/main_queue.h"

// The private temporary state directory of the cloud and QR modes, which must
// not outlive the process: every exit path and SIGINT, SIGTERM, SIGHUP and
// SIGQUIT wipe it first.
// The directory and the installed handlers are process-wide.
namespace KivoEphemeralCleanup {

// Creates "kivonimbo-pair-<UUID>" (0700) in the temporary directory ($TMPDIR,
// or /tmp when that is unset or empty; created with its parents when missing),
// records it, and on first use installs SIGINT, SIGTERM, SIGHUP and SIGQUIT
// handlers on queue that wipe it and exit with 128 + the signal number. Throws
// KivoStateStoreError, also when others could move entries of the temporary
// directory (one writable by others must be sticky).
//
// The run holds a lock on its directory for as long as the process lives.
// First, this user's directories of that name that no live process holds are
// what a killed run left behind: their files are zero-filled and they go.
std::filesystem::path createEphemeralStateDir(MainQueue& queue);

// Zero-fills "pairing.json" and "identity.json" in place, then removes the
// recorded directory with everything in it, by descriptor. Silent, never fails;
// only the first call after a creation does anything.
void cleanup() noexcept;

// cleanup(), flushes standard output and error, then ends the process at once
// with status: worker threads and static destructors get no chance to interfere.
[[noreturn]] void exitCleanly(int status);

}  // namespace KivoEphemeralCleanup
