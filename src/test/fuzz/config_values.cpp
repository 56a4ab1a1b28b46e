// Fuzz targets for option values a user copies from elsewhere, and for signet blocks:
//   config_values    the first byte picks the reader of the rest: -whitebind and -whitelist
//                    entries (permissions, direction, address or subnet), host:port, coin
//                    amounts, and -signetchallenge with -signetblocktime. Refused values give an
//                    error text, never a crash; an amount that reads lies in 0 to MAX_MONEY.
//   signet_solution  a block and a challenge script: the transactions a signet solution is
//                    checked with, then the check itself, against a signet of that challenge.
#include <test/fuzz/fuzz.h>

#include <common/args.h>
#include <consensus/amount.h>
#include <kernel/chainparams.h>
#include <kernel/chainparams_args.h>
#include <kernel/signet.h>
#include <net_permissions.h>
#include <primitives/block.h>
#include <util/moneystr.h>
#include <util/strencodings.h>
#include <util/streams.h>
#include <util/translation.h>

#include <ios>
#include <memory>
#include <stdexcept>
#include <string>

FUZZ_TARGET_INIT(config_values, FuzzInitRegtest)
{
    if (buffer.empty()) return;
    const std::string text(buffer.begin() + 1, buffer.end());
    bilingual_str error;
    switch (buffer[0] % 5) {
    case 0: {
        WhitebindEntry entry;
        if (!ParseWhitebindOption(text, entry, error)) Check(!error.original.empty());
        break;
    }
    case 1: {
        WhitelistEntry entry;
        WhitelistDirection direction;
        if (!ParseWhitelistOption(text, entry, direction, error)) Check(!error.original.empty());
        break;
    }
    case 2: {
        uint16_t port{0};
        std::string host;
        (void)SplitHostAndPort(text, port, host);
        Check(host.size() <= text.size());
        break;
    }
    case 3:
        if (const auto amount = ParseCoinAmount(text)) Check(MoneyRange(*amount));
        break;
    case 4: {
        // Challenge and block time, one a line.
        const size_t cut = text.find('\n');
        ArgsManager args;
        args.ForceSetValue("-signetchallenge", text.substr(0, cut));
        if (cut != std::string::npos) args.ForceSetValue("-signetblocktime", text.substr(cut + 1));
        CChainParams::SigNetOptions options;
        try {
            ReadSignetOptions(args, options);
        } catch (const std::runtime_error&) {
        }
        break;
    }
    }
}

FUZZ_TARGET_INIT(signet_solution, FuzzInitRegtest)
{
    FuzzInput in{buffer};
    const std::vector<uint8_t> challenge = in.Chunk();
    const std::vector<uint8_t> rest = in.Rest();
    CBlock block;
    try {
        SpanReader reader{std::as_bytes(std::span{rest})};
        ParamsStream stream{reader, TX_WITH_WITNESS};
        stream >> block;
    } catch (const std::ios_base::failure&) {
        return;
    }
    const CScript script{challenge.begin(), challenge.end()};
    (void)BuildSignetTransactions(block, script);
    CChainParams::SigNetOptions options;
    options.challenge = challenge;
    const std::unique_ptr<const CChainParams> params = MakeSigNetParams(options);
    (void)CheckSignetBlockSolution(block, params->GetConsensus());
}
