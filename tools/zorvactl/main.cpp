// zorvactl: the management client of the emulated server.
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc < 2 || std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
    std::printf("usage: zorvactl <command> ...\n\nNo management commands are available yet.\n");
    return argc < 2 ? 2 : 0;
  }
  std::fprintf(stderr, "zorvactl: unknown command %s\n", argv[1]);
  return 2;
}
