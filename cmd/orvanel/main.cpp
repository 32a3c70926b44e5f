// Placeholder entry point until the command line lands.
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "version") == 0) {
    std::puts("1.9.0");
    return 0;
  }
  std::fputs("orvanel: the engine is not built yet\n", stderr);
  return 1;
}
