#pragma once

namespace KivoSeltraPairCLI {
void main(int argc, char** argv);
}
