// dumpwallet of a legacy wallet of 10,000 imported keys, half of them labelled, through the
// wallet command table (RpcDumpWallet/legacy10k), beside the same file's lines written through
// the same exclusive, synced writer without any key or address-book lookups
// (RpcDumpWallet/RawWrite10k). The difference is the cost of reading the wallet.
//
// The wallet's database lives in /dev/shm; both benchmarks write their files into a directory
// under /var/tmp, on disk, as a user's dump goes to a disk file: each file's fsync then costs a
// real write-back. In tmpfs the peer would be a bare memory copy, since fsync does nothing there.

#include <bench/bench_quick.h>
#include <bench/ecc.h>
#include <bench/wallet_bench_util.h>
#include <common/args.h>
#include <interfaces/wallet.h>
#include <kernel/chainparams_select.h>
#include <rpc/server.h>
#include <script/addresstype.h>
#include <script/key.h>
#include <test/util/rpc_call.h>
#include <test/util/wallet_scripted_chain.h>
#include <test/util/wallet_storage.h>
#include <util/chaintype.h>
#include <util/fs.h>
#include <util/sync.h>
#include <util/translation.h>
#include <wallet/addressbook.h>
#include <wallet/context.h>
#include <wallet/load.h>
#include <wallet/secret_file.h>
#include <wallet/wallet.h>
#include <wallet/wallet_registry.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

const int KEYS{bench::Scaled(10'000, 50)};

/** A registered legacy wallet of KEYS imported keys on a chain of one block. */
struct DumpBenchFixture {
    ShmDir dir{"wallet_rpc_keydump"};
    ShmDir files{"wallet_rpc_keydump_files", "/var/tmp"};
    test::ScriptedChain chain;
    wallet::WalletContext context;
    CRPCCommandTable table{wallet::GetWalletRPCCommands()};
    std::shared_ptr<wallet::CWallet> w;

    DumpBenchFixture()
    {
        EnsureBenchEccStarted();
        ChooseChainParams(ChainType::REGTEST);
        g_args.ForceSetValue("-walletdir", fs::PathToString(dir.path()));
        g_args.ForceSetValue("-keypool", "1");
        if (GetRPCWarmupState(nullptr)) SetRPCWarmupFinished();
        chain.settings_file = true;
        chain.Grow(1);
        context.chain = &chain;
        context.args = &g_args;

        std::string reason;
        auto database = test::NewFaultyDatabase(dir.path() / "legacy", reason);
        Check(database != nullptr);
        bilingual_str error;
        std::vector<bilingual_str> warnings;
        w = wallet::CWallet::Create(context, "legacy", std::move(database), wallet::WALLET_FLAG_BLANK_WALLET, error, warnings);
        Check(w && wallet::AddWallet(context, w));
        std::map<CKeyID, CKey> keys;
        for (int i = 0; i < KEYS; ++i) {
            const CKey key = GenerateRandomKey();
            keys.emplace(key.GetPubKey().GetID(), key);
        }
        LOCK(w->m_wallet_mutex);
        Check(w->ImportPrivKeyList(keys, 1'600'000'000));
        int n = 0;
        for (const auto& [id, key] : keys) {
            if (n++ % 2) continue;
            w->SetAddressBookEntry(WitnessV0KeyHash{key.GetPubKey()}, "label " + std::to_string(n), wallet::AddressPurpose::RECEIVE);
        }
    }
    ~DumpBenchFixture()
    {
        w.reset();
        wallet::UnloadWallets(context);
        g_args.ForceSetValue("-walletdir", common::SettingsValue{});
        g_args.ForceSetValue("-keypool", common::SettingsValue{});
    }
    DumpBenchFixture(const DumpBenchFixture&) = delete;
    DumpBenchFixture& operator=(const DumpBenchFixture&) = delete;

    UniValue Dump(const fs::path& path)
    {
        JSONRPCRequest request;
        request.method = "dumpwallet";
        request.params = test::Json("[\"" + fs::PathToString(path) + "\"]");
        request.uri = "/wallet/legacy";
        request.wallet_restriction = "";
        request.context = &context;
        return table.execute(request);
    }
};

DumpBenchFixture& Fixture()
{
    static DumpBenchFixture fixture;
    return fixture;
}

void DumpLegacy10k(benchmark::State& state)
{
    DumpBenchFixture& f = Fixture();
    const fs::path path = f.files.path() / "dump.txt";
    for (auto _ : state) {
        const UniValue reply = f.Dump(path);
        state.PauseTiming();
        Check(reply["filename"].GetValStr() == fs::PathToString(path));
        fs::remove(path);
        state.ResumeTiming();
    }
}

void RawWrite10k(benchmark::State& state)
{
    DumpBenchFixture& f = Fixture();
    const fs::path source = f.files.path() / "source.txt";
    fs::remove(source);
    f.Dump(source);
    std::vector<std::string> lines;
    {
        std::ifstream in{source};
        for (std::string line; std::getline(in, line);) lines.push_back(line + "\n");
    }
    Check(lines.size() > static_cast<size_t>(KEYS));
    const fs::path path = f.files.path() / "raw.txt";
    for (auto _ : state) {
        {
            wallet::NewSecretFile file{path};
            Check(file.Create() == wallet::NewSecretFile::Opened::OK);
            for (const std::string& line : lines) Check(file.Append(line));
            Check(file.Finish());
        }
        state.PauseTiming();
        fs::remove(path);
        state.ResumeTiming();
    }
}

} // namespace

BENCHMARK(DumpLegacy10k)->Name("RpcDumpWallet/legacy10k")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(RawWrite10k)->Name("RpcDumpWallet/RawWrite10k")->Unit(benchmark::kMillisecond)->UseRealTime();
