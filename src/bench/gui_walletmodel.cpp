// The wallet model and its tables over an in-memory wallet, so the figures are the interface's
// own cost: loading a 100k-transaction history against splitting the same transactions alone,
// an idle balance poll, a 50k-entry address book and one label lookup in it, and 10k stored
// payment requests.

#include <bench/gui_app.h>
#include <qt/addresstablemodel.h>
#include <qt/recentrequeststablemodel.h>
#include <qt/test/wallettxfixture.h>
#include <qt/test/walletmodelfixture.h>
#include <qt/transactionrecord.h>
#include <qt/transactiontablemodel.h>

#include <kernel/chainparams_select.h>
#include <script/key_io.h>

#include <benchmark/benchmark.h>

#include <string>

namespace {

using namespace walletfixture;

/** 100k payments received, two outputs each (one to the wallet, one foreign). */
void FillHistory(FakeWallet& wallet, int count)
{
    // Both the wallet's amount and the last argument vary with i, so the payments differ from one
    // another and each gets its own entry in the map keyed by txid.
    for (int i = 0; i < count; ++i) {
        auto wtx{MakeTx({wallet::ISMINE_NO},
                        {{10'000 + i, wallet::ISMINE_SPENDABLE, false, Dest(1), wallet::ISMINE_SPENDABLE}, {5'000, wallet::ISMINE_NO, false, Dest(2)}},
                        0, false, static_cast<uint32_t>(i))};
        // Since C++17 the right side is evaluated first, but std::move is only a cast, so TxidOf
        // still reads a whole wtx before the assignment empties it.
        wallet.m_txs[TxidOf(wtx)] = std::move(wtx);
    }
}

// The history is built once and copied into a new fixture per iteration with the clock stopped.
// The copy must come before Open, which puts the model over what the wallet holds by then.
void Load100k(benchmark::State& state)
{
    EnsureGuiApplication();
    ChooseChainParams(ChainType::REGTEST);
    FakeWallet source;
    FillHistory(source, 100'000);
    for (auto _ : state) {
        state.PauseTiming();
        WalletModelFixture f;
        f.wallet->m_txs = source.m_txs;
        state.ResumeTiming();
        f.Open();
        benchmark::DoNotOptimize(f.model->transactionTableModel()->rowCount());
        state.PauseTiming();
        // Dropping the model while paused keeps its teardown out of the load figure.
        f.model.reset();
        state.ResumeTiming();
    }
}

// The baseline for Load100k: the same 100,000 transactions, listed and split inside the timed loop
// with no model or table, so it needs no GUI application.
void Split100k(benchmark::State& state)
{
    ChooseChainParams(ChainType::REGTEST);
    FakeWallet source;
    FillHistory(source, 100'000);
    for (auto _ : state) {
        QList<TransactionRecord> records;
        for (const auto& wtx : source.listTransactionRecords()) records.append(TransactionRecord::splitWalletTx(wtx));
        benchmark::DoNotOptimize(records.size());
    }
}

void IdlePoll(benchmark::State& state)
{
    EnsureGuiApplication();
    uint256 tip;
    tip.data()[0] = 1;
    WalletModelFixture f{tip};
    // The wallet's last block equals the tip given to the fixture, so nothing has changed between
    // polls.
    f.wallet->m_last_block = tip;
    WalletModel& model{f.Open()};
    // This untimed poll takes the one balance read allowed, leaving the loop only polls with
    // nothing new to fetch.
    model.pollBalanceChanged();
    for (auto _ : state) model.pollBalanceChanged();
    // Checked after the loop, so it covers every timed poll: one extra read makes the count 2 and
    // fails the run, and a count of 0 fails too.
    if (f.wallet->m_balance_reads != 1) state.SkipWithError("an idle poll read the wallet");
}

void FillBook(FakeWallet& wallet, int count)
{
    for (int i = 0; i < count; ++i) {
        wallet.m_addresses.emplace_back(WitnessV0KeyHash{H160(i)}, wallet::ISMINE_NO, wallet::AddressPurpose::SEND,
                                        "label " + std::to_string(i));
    }
}

// Each iteration needs an unopened wallet, so the book is refilled every time with the clock
// stopped.
void AddressLoad50k(benchmark::State& state)
{
    EnsureGuiApplication();
    ChooseChainParams(ChainType::REGTEST);
    for (auto _ : state) {
        state.PauseTiming();
        WalletModelFixture f;
        FillBook(*f.wallet, 50'000);
        state.ResumeTiming();
        f.Open();
        benchmark::DoNotOptimize(f.model->addressTableModel()->rowCount());
        state.PauseTiming();
        f.model.reset();
        state.ResumeTiming();
    }
}

void AddressLabel50k(benchmark::State& state)
{
    EnsureGuiApplication();
    ChooseChainParams(ChainType::REGTEST);
    WalletModelFixture f;
    FillBook(*f.wallet, 50'000);
    AddressTableModel& table{*f.Open().addressTableModel()};
    // Built from H160(i) just as FillBook does, with i = 31,337 below the 50,000 entries, so the
    // lookup has a match.
    const QString address{QString::fromStdString(DestinationToAddress(WitnessV0KeyHash{H160(31'337)}))};
    for (auto _ : state) benchmark::DoNotOptimize(table.addressLabel(address));
    // A lookup that missed could be quick and look like a good figure, so the answer is verified
    // once, untimed.
    if (table.addressLabel(address) != "label 31337") state.SkipWithError("wrong label");
}

// Records are serialized once into the source wallet, so the timed part starts from stored bytes,
// as when a wallet is opened.
void RequestsLoad10k(benchmark::State& state)
{
    EnsureGuiApplication();
    ChooseChainParams(ChainType::REGTEST);
    FakeWallet source;
    for (int i = 1; i <= 10'000; ++i) {
        ReceiveRequestRecord rec;
        rec.id = i;
        rec.date = QDateTime::fromSecsSinceEpoch(1'700'000'000 + i);
        rec.recipient.address = QString::fromStdString(DestinationToAddress(WitnessV0KeyHash{H160(i)}));
        rec.recipient.label = "request";
        rec.recipient.message = "for the invoice";
        rec.recipient.amount = 1'000 * i;
        // The key pairs the address with the id as text, so request 7 is stored under its address
        // and "7".
        source.m_requests[{rec.recipient.address.toStdString(), std::to_string(i)}] = rec.Serialize();
    }
    for (auto _ : state) {
        state.PauseTiming();
        WalletModelFixture f;
        f.wallet->m_requests = source.m_requests;
        state.ResumeTiming();
        f.Open();
        benchmark::DoNotOptimize(f.model->recentRequestsModel()->rowCount());
        state.PauseTiming();
        f.model.reset();
        state.ResumeTiming();
    }
}

} // namespace

BENCHMARK(Load100k)->Name("GuiTxTable/Load100k")->Unit(benchmark::kMillisecond);
BENCHMARK(Split100k)->Name("GuiTxTable/Split100k")->Unit(benchmark::kMillisecond);
BENCHMARK(IdlePoll)->Name("GuiWalletModel/IdlePoll")->Unit(benchmark::kNanosecond);
BENCHMARK(AddressLoad50k)->Name("GuiAddressTable/Load50k")->Unit(benchmark::kMillisecond);
BENCHMARK(AddressLabel50k)->Name("GuiAddressTable/Label50k")->Unit(benchmark::kMicrosecond);
BENCHMARK(RequestsLoad10k)->Name("GuiRecentRequests/Load10k")->Unit(benchmark::kMillisecond);
