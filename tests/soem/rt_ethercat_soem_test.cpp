// The bus start over the real SOEM master, on a machine without a robot: a card that does not
// exist, and a veth pair with nothing on the other end.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "bus_test_support.h"
#include "rt_ethercat.h"

namespace {

using testing::EndsWith;
using testing::HasSubstr;

// Runs a shell command; its exit status, its output in `output`.
int runCommand(const std::string& command, std::string* output) {
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return -1;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe)) output->append(buffer);
  return pclose(pipe);
}

// Every attempt prints its try line followed by `attemptLine`; then the start gives up.
void expectThreeFailedAttempts(const std::string& output, const std::string& attemptLine) {
  std::size_t at = 0;
  for (int attempt = 1; attempt <= 3; ++attempt) {
    const std::string tryLine =
        "[EtherCAT] Attempting to start EtherCAT, try " + std::to_string(attempt) + " of 3.\n";
    at = output.find(tryLine, at);
    ASSERT_NE(at, std::string::npos) << tryLine << output;
    at = output.find(attemptLine, at + tryLine.size());
    ASSERT_NE(at, std::string::npos) << "attempt " << attempt << ":\n" << output;
  }
  EXPECT_THAT(output, bus_test::ContainsTimes(attemptLine, 3));
  EXPECT_THAT(output, EndsWith("[EtherCAT Error] Failed to initialize EtherCAT after 3 tries. \n"));
}

TEST(SoemBusStart, CardThatDoesNotExistFailsThreeTimes) {
  std::string output;
  EXPECT_FALSE(bus_test::startBus("tavrin-no-such", &output));
  EXPECT_THAT(output, testing::StartsWith("[EtherCAT] Initializing EtherCAT\n"));
  expectThreeFailedAttempts(output,
                            "[EtherCAT Error] No socket connection on tavrin-no-such - are you running run.sh?\n");
}

// The master copies the card name into a 16-byte field unchecked: a longer name would overwrite
// its stack (80 characters crashed the process). Such a name is refused before the master sees
// it; 15 characters still go to the master.
TEST(SoemBusStart, CardNameLongerThanAnInterfaceNameIsRefusedWithoutCallingTheMaster) {
  for (const std::string& card : {std::string(), std::string(16, 'x'), std::string(48, 'x'),
                                  std::string(80, 'x')}) {
    SCOPED_TRACE(std::to_string(card.size()) + " characters");
    std::string output;
    EXPECT_FALSE(bus_test::startBus(card, &output));
    EXPECT_EQ(output, bus_test::refusedCardNameOutput(card));
  }
  const std::string longest = "tavrin-no-card0";
  ASSERT_EQ(longest.size(), 15u);
  std::string output;
  EXPECT_FALSE(bus_test::startBus(longest, &output));
  expectThreeFailedAttempts(output, "[EtherCAT Error] No socket connection on " + longest +
                                        " - are you running run.sh?\n");
}

// A veth pair made for the test: a real Ethernet card to SOEM, with no slave behind it. The test
// process moves into a network namespace of its own first, so the pair never appears among the
// machine's interfaces and goes away with the process whatever happens.
class SoemOnEmptyVeth : public testing::Test {
 protected:
  void SetUp() override {
    if (unshare(CLONE_NEWNET) != 0) {
      GTEST_SKIP() << "cannot make a private network namespace here (needs root)";
    }
    const std::string id = std::to_string(getpid() % 100000);
    card_ = "tvbus" + id + "a";
    peer_ = "tvbus" + id + "b";
    std::string output;
    if (runCommand("ip link add " + card_ + " type veth peer name " + peer_, &output) != 0) {
      GTEST_SKIP() << "cannot create a veth pair here (needs root and iproute2): " << output;
    }
    created_ = true;
    if (runCommand("ip link set " + card_ + " up && ip link set " + peer_ + " up", &output) != 0) {
      GTEST_SKIP() << "cannot bring the veth pair up: " << output;
    }
  }
  void TearDown() override {
    std::string ignored;
    if (created_) runCommand("ip link del " + card_, &ignored);
  }

  std::string card_;
  std::string peer_;
  bool created_ = false;
};

TEST_F(SoemOnEmptyVeth, NoSlavesFoundInEachAttempt) {
  std::string output;
  EXPECT_FALSE(bus_test::startBus(card_, &output));
  EXPECT_THAT(output, HasSubstr("[EtherCAT Init] Initialization on device " + card_ + " succeeded.\n"));
  expectThreeFailedAttempts(output, "[EtherCAT Error] No slaves found!\n");
}

}  // namespace
