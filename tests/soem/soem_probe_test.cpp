// The real SOEM master on a machine without a robot: a card that does not exist is refused.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

TEST(SoemMaster, CardThatDoesNotExistIsRefused) {
  FILE* p = popen(TAVRIN_BINARY_DIR "/tools/soem_probe tavrin-no-such-card 2>&1", "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[256];
  while (fgets(buf, sizeof buf, p)) out += buf;
  const int status = pclose(p);
  EXPECT_NE(status, 0);
  EXPECT_NE(out.find("ec_init on tavrin-no-such-card failed"), std::string::npos) << out;
}
