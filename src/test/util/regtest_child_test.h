#ifndef HALMIRET_TEST_UTIL_REGTEST_CHILD_TEST_H
#define HALMIRET_TEST_UTIL_REGTEST_CHILD_TEST_H

// A test fixture for cases on the regtest network whose pieces run in a child process (see
// child_log.h): before each case the regtest parameters are chosen and the signing context is
// started; `m_dir` is a fresh directory for the child's log; after each case mock time is reset,
// because it is process-wide and a case that mocks it would leave it set for the next one.
// Suites derive from it under their own name. Not thread-safe.

#include <kernel/chainparams_select.h>
#include <test/util/ecc.h>
#include <test/util/tempdir.h>
#include <util/chaintype.h>
#include <util/time.h>

#include <gtest/gtest.h>

#include <chrono>

namespace test {

class RegtestChildTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ChooseChainParams(ChainType::REGTEST);
        EnsureEccStarted();
    }
    void TearDown() override { SetMockTime(std::chrono::seconds{0}); }
    TempDir m_dir;
};

} // namespace test

#endif // HALMIRET_TEST_UTIL_REGTEST_CHILD_TEST_H
