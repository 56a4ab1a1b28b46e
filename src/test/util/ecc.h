#ifndef HALMIRET_TEST_UTIL_ECC_H
#define HALMIRET_TEST_UTIL_ECC_H

// The signing context for tests: started once on first use and kept until the process ends, so
// test suites in any order (and any filter) can sign without starting it twice.

void EnsureEccStarted();

#endif // HALMIRET_TEST_UTIL_ECC_H
