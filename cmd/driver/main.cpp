// The program's entry. Until start-up is wired it reports its name and version.
#include <cstdio>

#include "cmd/driver/version.h"

int main() {
  std::printf("driver %s\n", velqor::kVersion);
  return 0;
}
