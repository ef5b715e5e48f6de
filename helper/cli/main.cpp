#include <exception>

#include "cli/cli.h"
#include "cli/error_description.h"
#include "cli/process.h"
#include "core/output_texts.h"

int main(int argc, char** argv) {
    KivoSeltraPairCLI::hardenProcess();
    try {
        KivoSeltraPairCLI::main(argc, argv);
    } catch (const std::exception& error) {
        // Nothing is expected to get here; end as a run-time failure, wiping any
        // ephemeral state, rather than abort.
        KivoSeltraPairCLI::failAndExit(
            KivoTexts::errorLine(KivoSeltraPairCLI::describeError(error)), 1);
    }
    return 0;
}
