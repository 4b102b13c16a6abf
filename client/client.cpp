#include "client/client.h"

#include <cstdio>
#include <cstdlib>

namespace chess {

void PlayMultiplayer(const std::string& addr) {
  std::printf("Error connecting to %s: not built yet\n", addr.c_str());
  std::fflush(stdout);
  std::exit(1);
}

}  // namespace chess
