#include "cli/cli.h"

namespace KivoSeltraPairCLI {
void main(int, char**) {}
}
