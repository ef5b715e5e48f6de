#include "cli/cli.h"

int main(int argc, char** argv) {
    KivoSeltraPairCLI::main(argc, argv);
    return 0;
}
