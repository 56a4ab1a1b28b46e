/*
 * Chooses the SHA-256 implementation on the first construction; a constructor running at the same
 * time waits in call_once until that has finished.
 */
#include <kernel/context.h>

#include <crypto/sha256.h>
#include <util/logging.h>
#include <util/random.h>

#include <mutex>
#include <string>

namespace kernel {

Context::Context()
{
    static std::once_flag g_kernel_once;
    std::call_once(g_kernel_once, [] {
        const std::string sha256_algo = SHA256AutoDetect();
        LogInfo("Using the '%s' SHA256 implementation\n", sha256_algo);
        ReportHardwareRand();
    });
}

} // namespace kernel
