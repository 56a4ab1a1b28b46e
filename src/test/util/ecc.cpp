/*
 * Starts the signing context behind a once-flag, so later or concurrent calls do nothing.
 */
#include <test/util/ecc.h>

#include <script/key.h>

#include <mutex>

void EnsureEccStarted()
{
    static std::once_flag once;
    std::call_once(once, [] { ECC_Start(); });
}
