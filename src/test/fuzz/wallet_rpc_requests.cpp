// Fuzz targets for the wallet commands' request objects, read by the real readers into a fresh
// wallet held in memory over a chain without a node:
//   fund_options          the first byte gives the number of outputs (0 to 7), whether the
//                         wallet holds no private keys and whether "fee_rate" overrides the
//                         minimum fee; the rest is the options argument of fundrawtransaction,
//                         walletcreatefundedpsbt and send (null, a bool or an object), read as
//                         the funding does before it selects coins
//   import_descriptors    the first byte sets the wallet's kind (private keys or none, blank or
//                         with its own descriptors); the rest is importdescriptors' requests
//                         array, each request imported in turn. Whatever was imported must load
//                         again from the records it left.
// Every refusal is a JSON error object (or, for a value of the wrong JSON kind, the JSON
// library's std::runtime_error); a failed internal check (NonFatalCheckError) or a crash is a
// finding.
#include <test/fuzz/fuzz.h>

#include <json/univalue.h>
#include <test/fuzz/memory_wallet_db.h>
#include <test/util/wallet_chain.h>
#include <util/check.h>
#include <wallet/coincontrol.h>
#include <wallet/rpc/descriptors.h>
#include <wallet/rpc/fund.h>
#include <wallet/wallet.h>
#include <wallet/walletdb.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace fuzz_wallet;

/** Derived keys cost milliseconds each (ML-DSA): an import asking for more would only time out. */
constexpr int64_t MAX_FUZZ_RANGE_END{16};

test::FakeChain& Chain()
{
    static test::FakeChain chain;
    return chain;
}

std::unique_ptr<wallet::CWallet> MemoryWallet(Records records, uint64_t flags)
{
    auto w = std::make_unique<wallet::CWallet>(&Chain(), "fuzz",
                                               std::make_unique<MemoryDatabase>(std::move(records), "sqlite"));
    w->m_keypool_size = 1;
    if (flags) w->InitWalletFlags(flags);
    return w;
}

/** Whether `request`'s "range" keeps the derivation small (an absent or unreadable one does: the
 *  reader refuses the latter before deriving anything). */
bool SmallRange(const UniValue& request)
{
    if (!request.IsObject()) return true;
    const UniValue& range = request.FindValue("range");
    const UniValue& end = range.IsArray() && range.size() == 2 ? range[1] : range;
    if (!end.IsNum()) return true;
    try {
        return end.getInt<int64_t>() <= MAX_FUZZ_RANGE_END;
    } catch (const std::runtime_error&) {
        return true;
    }
}

} // namespace

FUZZ_TARGET_INIT(fund_options, FuzzInitRegtest)
{
    if (buffer.empty()) return;
    UniValue options;
    if (!options.Parse(std::string(buffer.begin() + 1, buffer.end()))) return;
    const uint8_t setup = buffer[0];
    const auto w = MemoryWallet({}, wallet::WALLET_FLAG_DESCRIPTORS |
                                        ((setup & 8) ? wallet::WALLET_FLAG_DISABLE_PRIVATE_KEYS : uint64_t{0}));
    wallet::CCoinControl coin_control;
    try {
        const wallet::FundingChoices choices = wallet::ReadFundingOptions(*w, options, setup & 7, coin_control,
                                                                          /*override_min_fee=*/(setup & 16) != 0);
        // The change goes among the outputs or after the last one, never past it.
        if (choices.change_position) Check(*choices.change_position <= (setup & 7u));
        Check(coin_control.m_min_conf >= 0);
    } catch (const UniValue& error) {
        Check(error.IsObject());
    } catch (const NonFatalCheckError&) {
        Check(false);
    } catch (const std::runtime_error&) {}
}

FUZZ_TARGET_INIT(import_descriptors, FuzzInitRegtest)
{
    if (buffer.empty()) return;
    UniValue requests;
    if (!requests.Parse(std::string(buffer.begin() + 1, buffer.end())) || !requests.IsArray()) return;
    for (const UniValue& request : requests.Values()) {
        if (!SmallRange(request)) return;
    }
    const uint8_t setup = buffer[0];
    const uint64_t flags = wallet::WALLET_FLAG_DESCRIPTORS |
                           ((setup & 1) ? wallet::WALLET_FLAG_DISABLE_PRIVATE_KEYS : uint64_t{0}) |
                           ((setup & 2) ? wallet::WALLET_FLAG_BLANK_WALLET : uint64_t{0});
    // As the command does: every timestamp is read before anything is imported.
    std::vector<int64_t> timestamps;
    try {
        for (const UniValue& request : requests.Values()) {
            timestamps.push_back(std::max<int64_t>(wallet::ReadImportTimestamp(request, /*now=*/1'700'000'000), 1));
        }
    } catch (const UniValue& error) {
        Check(error.IsObject());
        return;
    } catch (const std::runtime_error&) {
        return;
    }
    auto w = MemoryWallet({}, flags);
    bool imported = false;
    {
        LOCK(w->m_wallet_mutex);
        for (size_t i = 0; i < requests.size(); ++i) {
            const UniValue result = wallet::ProcessDescriptorImport(*w, requests[i], timestamps[i], /*master_keys=*/{});
            Check(result.IsObject() && result["success"].IsBool());
            if (result["success"].IsTrue()) {
                imported = true;
            } else {
                Check(result["error"].IsObject());
            }
        }
    }
    if (!imported) return;
    // What the imports stored is a wallet that loads.
    Records stored = static_cast<MemoryDatabase&>(w->GetDatabase()).m_records;
    w.reset();
    auto reloaded = MemoryWallet(std::move(stored), /*flags=*/0);
    Check(reloaded->LoadWallet() == wallet::DBErrors::LOADED_OK);
}
