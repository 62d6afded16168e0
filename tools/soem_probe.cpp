// Opens the named network card with the real SOEM master and reports the result; proves the
// soem backend links and runs on machines without a robot.
#include <ethercat.h>

#include <cstdio>

int main(int argc, char** argv) {
  const char* card = argc > 1 ? argv[1] : "tavrin-no-such-card";
  if (ec_init(card) > 0) {
    std::printf("ec_init on %s succeeded\n", card);
    ec_close();
    return 0;
  }
  std::printf("ec_init on %s failed: no socket\n", card);
  return 1;
}
