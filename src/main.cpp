// Entry of the desktop program.
#include "app/shell/shell.hpp"

int main(int argc, char** argv) { tw::shell::run(argc, argv); }
