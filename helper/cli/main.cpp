#include <malloc.h>

#include <exception>

#include "cli/cli.h"
#include "cli/error_description.h"
#include "cli/process.h"
#include "core/output_texts.h"

int main(int argc, char** argv) {
    KivoSeltraPairCLI::hardenProcess();
    // One malloc arena for every thread. Only one thread is busy at a time, and
    // a worker's own arena would hold what its HTTPS request needs (the CA store
    // alone is about 1 MiB) beside the same amount the main thread's requests
    // freed in the main arena.
    mallopt(M_ARENA_MAX, 1);
    int status = 1;
    try {
        status = KivoSeltraPairCLI::main(argc, argv);
    } catch (const std::exception& error) {
        // Nothing is expected to get here; end as a run-time failure, wiping any
        // ephemeral state, rather than abort.
        status = KivoSeltraPairCLI::failed(
            KivoTexts::errorLine(KivoSeltraPairCLI::describeError(error)), 1);
    }
    // The one exit of a run that ends before or without its Bluetooth loop.
    KivoSeltraPairCLI::exitProcess(status);
}
