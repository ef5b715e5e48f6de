#include "ui/process_hardening.h"

#include <sys/prctl.h>
#include <sys/resource.h>

namespace KivoProcessHardening {

void apply() {
    const struct rlimit noCore { 0, 0 };
    ::setrlimit(RLIMIT_CORE, &noCore);
    // Not dumpable: no core file whatever the limit, and /proc/PID/mem and
    // ptrace are refused to the same user. The helper, started afresh by
    // exec, does the same for itself.
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

}  // namespace KivoProcessHardening
