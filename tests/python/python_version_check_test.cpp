// The interpreter check of the Python module's entry, with version strings of other interpreters
// than the one at hand.

#include "../../bindings/python_version_check.h"

#include <gtest/gtest.h>

namespace {

// One row of the table: the series the module was built for, the version string the interpreter
// reports, and whether the check must accept it.
struct VersionCase {
  const char* builtFor;
  const char* running;
  bool matches;
};

// Runs the single test below once for each row given to INSTANTIATE_TEST_SUITE_P.
class InterpreterCheck : public ::testing::TestWithParam<VersionCase> {};

TEST_P(InterpreterCheck, AcceptsOnlyTheSeriesItWasBuiltFor) {
  const VersionCase& c = GetParam();
  // The rows fix the rule: the running string must start with the built series and no digit may
  // follow it, so "3.8+" and "3.8.0" pass while "3.81", "3.80.0" and "3.1" against "3.11.2" fail;
  // "3." and "" fail too.
  EXPECT_EQ(tavrin_python::interpreterMatches(c.builtFor, c.running), c.matches)
      << c.builtFor << " vs " << c.running;
}

INSTANTIATE_TEST_SUITE_P(
    VersionStrings, InterpreterCheck,
    ::testing::Values(VersionCase{"3.8", "3.8.10 (default, Nov 22 2023, 10:22:35) \n[GCC 9.4.0]", true},
                      VersionCase{"3.8", "3.8.0", true},
                      VersionCase{"3.8", "3.8", true},
                      VersionCase{"3.8", "3.8+", true},
                      VersionCase{"3.8", "3.9.1 (main)", false},
                      VersionCase{"3.8", "3.80.0", false},
                      VersionCase{"3.8", "3.81", false},
                      VersionCase{"3.8", "2.7.18", false},
                      VersionCase{"3.8", "3.", false},
                      VersionCase{"3.8", "", false},
                      VersionCase{"3.11", "3.11.2 (main, Mar 13 2023, 12:18:29) [GCC 12.2.0]", true},
                      VersionCase{"3.1", "3.11.2", false},
                      VersionCase{"3.11", "3.1.4", false}));

// The running version appears in full, trailing text and all, not cut to its series.
TEST(InterpreterCheck, MismatchMessageNamesBothVersions) {
  EXPECT_EQ(tavrin_python::mismatchMessage("3.8", "3.80.1 (main)"),
            "Python version mismatch: module was compiled for Python 3.8, but the interpreter "
            "version is incompatible: 3.80.1 (main).");
}

}  // namespace
