#pragma once
// Helpers for tests of the EtherCAT bus unit: starting the bus with its output captured, one
// control cycle's bus work, and matchers for the output of a process that ended in the fatal stop.

#include <gmock/gmock.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <initializer_list>
#include <string>

#include "rt_ethercat.h"
#include "stdout_capture.h"

namespace bus_test {

// Fills the slave table and starts the bus; the start's console lines go to `output`.
inline bool startBus(const std::string& card, std::string* output = nullptr) {
  StdoutCapture capture;
  rt_ethercat_config();
  const bool started = rt_ethercat_init(card);
  if (output) *output = capture.text();
  return started;
}

// What a start prints when `card` cannot be a network interface name and the master is never
// called.
inline std::string refusedCardNameOutput(const std::string& card) {
  return "[EtherCAT] Initializing EtherCAT\n"
         "[EtherCAT Error] Network card name \"" + card + "\" is not an interface name: it "
         "must have 1 to 15 characters, it has " + std::to_string(card.size()) +
         ". EtherCAT not started.\n";
}

// The bus work of one control cycle, in the order the hardware layer runs it.
inline void runCycle() {
  rt_ethercat_get_data();
  rt_ethercat_set_command();
  rt_ethercat_run();
}

// In a death-test child: standard output joins standard error, which the death test captures.
inline void stdoutIntoDeathTestOutput() {
  std::fflush(stdout);
  dup2(STDERR_FILENO, STDOUT_FILENO);
}

// Prints a marker and ends the child normally, for scenarios that must not end in the fatal stop.
[[noreturn]] inline void surviveWithMarker() {
  std::printf("[test] survived\n");
  std::fflush(stdout);
  std::_Exit(0);
}
inline const std::string kSurvived = "[test] survived\n";

// `text` without the whole lines in `lines`: lines that another thread prints at any moment, also
// between two lines of the thread under test, so that what remains can be matched exactly.
inline std::string withoutLines(std::string text, std::initializer_list<std::string> lines) {
  for (const std::string& line : lines) {
    for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at)) {
      text.erase(at, line.size());
    }
  }
  return text;
}

// The link check's report of a pass over a healthy bus. It walks the slaves at every wake-up while
// the working counter falls short (bad exchanges, or none yet since the start).
inline const std::string kLinkCheckResumed = "[EtherCAT Status] All slaves resumed OPERATIONAL.\n";
inline std::string withoutLinkCheckReports(const std::string& text) {
  return withoutLines(text, {kLinkCheckResumed});
}

// Whether `text` holds the fatal stop's three lines at `at`: the ESTOP line carries ctime's text
// ("Sun Dec 13 08:14:00 2026"), which ends in a line break, so the final "." stands alone.
inline bool fatalStopBlockAt(const std::string& text, std::size_t at) {
  const std::string head = "[EtherCAT Error] Logging error...\nESTOP. EtherCAT became degraded at ";
  const std::string tail = "\n.\n[EtherCAT Error] Stopping RT process.\n";
  const std::string stamp = "AAA AAA #9 99:99:99 9999";  // A letter, 9 digit, # digit or space
  if (text.compare(at, head.size(), head) != 0) return false;
  at += head.size();
  if (text.size() < at + stamp.size()) return false;
  for (std::size_t i = 0; i < stamp.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[at + i]);
    const bool fits = stamp[i] == 'A'   ? std::isalpha(c) != 0
                      : stamp[i] == '9' ? std::isdigit(c) != 0
                      : stamp[i] == '#' ? (std::isdigit(c) != 0 || c == ' ')
                                        : c == static_cast<unsigned char>(stamp[i]);
    if (!fits) return false;
  }
  return text.compare(at + stamp.size(), tail.size(), tail) == 0;
}

MATCHER(HasOneFatalStop, "holds the fatal stop's lines exactly once") {
  int blocks = 0;
  const std::string start = "[EtherCAT Error] Logging error...";
  for (auto at = arg.find(start); at != std::string::npos; at = arg.find(start, at + 1)) {
    if (fatalStopBlockAt(arg, at)) ++blocks;
  }
  *result_listener << "holds them " << blocks << " times; ESTOP appears " << countOf(arg, "ESTOP")
                   << " times";
  return blocks == 1 && countOf(arg, "ESTOP") == 1;
}

MATCHER_P2(ContainsTimes, needle, times, "") {
  const int found = countOf(arg, needle);
  *result_listener << "contains \"" << needle << "\" " << found << " times";
  return found == times;
}

}  // namespace bus_test
