#pragma once

// The app holds the pair secret and the SDK token in memory while it hands them
// to the helper: no core file may catch them, and no other process of the same
// user may read the app's memory (ptrace, /proc/PID/mem). Called first in main.
namespace KivoProcessHardening {

void apply();

}  // namespace KivoProcessHardening
