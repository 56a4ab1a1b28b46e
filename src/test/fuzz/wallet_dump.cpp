// Fuzz target: the input is a wallet dump file, read by createfromdump into a new wallet. Any
// file must end in success or an error text, never a crash, and a refused file leaves no wallet
// behind.
#include <test/fuzz/fuzz.h>

#include <common/args.h>
#include <util/translation.h>
#include <wallet/dump.h>

#include <cstdlib>
#include <string>
#include <system_error>
#include <vector>

#include <unistd.h>

FUZZ_TARGET_INIT(wallet_dump, FuzzInitRegtest)
{
    static unsigned long runs{0};
    ArgsManager args;
    args.ForceSetValue("-dumpfile", fs::PathToString(FuzzWriteFile(buffer, "_wallet.dump")));
    // The new database is thrown away: waiting for the disk at every commit would be most of
    // the cost of an input.
    args.ForceSetValue("-unsafesqlitesync", "1");
    const char* dir = std::getenv("TMPDIR");
    const fs::path wallet_path = fs::path{dir && *dir ? dir : "/tmp"} /
                                 ("halmiret_fuzz_wallet_" + std::to_string(getpid()) + "_" + std::to_string(++runs));
    bilingual_str error;
    std::vector<bilingual_str> warnings;
    const bool created = wallet::CreateWalletFromDump(args, "fuzz", wallet_path, error, warnings);
    std::error_code ec;
    if (!created) {
        Check(!error.original.empty());
        Check(!fs::exists(wallet_path / "wallet.dat", ec));
    }
    fs::remove_all(wallet_path, ec);
}
