// Entry of the desktop program. The windowed shell is not built yet; until then the program says so.
#include <cstdio>

int main() {
  std::fputs("Tarnwick 0.2.0: the window is not built yet; use tw-invoke from the build folder.\n", stderr);
  return 0;
}
