/*
 * Runs tws::setup_main on the arguments after the program name.
 */
#include <string>
#include <vector>

#include "entry.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return tws::setup_main(args, tws::Env::from_process());
}
