// Entry of the desktop program.
#include "lib/shell/shell.hpp"

int main(int argc, char** argv) { tw::shell::run(argc, argv); }
