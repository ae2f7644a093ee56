/*
 * Passes the arguments without the program name to RunCommandLine and returns its exit code.
 */
#include <unistd.h>

#include <iostream>

#include "tools/cli.h"

using namespace hotstart;

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    return hotstart::tool::RunCommandLine(args, {std::cout, std::cerr, isatty(STDERR_FILENO) == 1});
}
