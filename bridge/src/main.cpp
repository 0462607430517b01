#include <cstdio>

int main() {
  std::fputs("velquin-mcp: not yet able to relay\n", stderr);
  return 1;
}
