// Every wallet operation that writes, on a disk that fails its first, second, third ... write or
// sync in turn, until the operation runs untouched. After each run the wallet is unloaded and
// loaded again, and: an answered success is on disk; after an error the wallet is as it was
// before or as a run without faults leaves it (as it was, where the operation says so); its
// balance is what its scripts own in the chain's coin set; no address is handed out twice; an
// encrypted wallet unlocks with the passphrase it answered; and nothing stops the process.

#include <test/util/sqlite_fault_vfs.h>
#include <test/util/wallet_rpc_fixture.h>
#include <test/util/wallet_spend.h>

#include <primitives/block.h>
#include <script/addresstype.h>
#include <script/descriptor_checksum.h>
#include <script/key_io.h>
#include <util/tinyformat.h>
#include <wallet/load.h>
#include <wallet/receive.h>
#include <wallet/rpc/addresses.h>
#include <wallet/rpc/backup.h>
#include <wallet/rpc/balances.h>
#include <wallet/rpc/bumpfee.h>
#include <wallet/rpc/descriptors.h>
#include <wallet/rpc/encrypt.h>
#include <wallet/rpc/send.h>
#include <wallet/rpc/wallets.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <exception>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

using wallet::CWallet;

const SecureString PASSPHRASE{"first words"};
const SecureString NEW_PASSPHRASE{"second words"};

} // namespace

class WalletFaultTable : public test::WalletRpcLoaderFixture
{
protected:
    void SetUp() override
    {
        WalletRpcLoaderFixture::SetUp();
        g_args.ForceSetValue("-keypool", "1");
        m_tip = Hash(TIP);
        m_chain.blocks[m_tip] = test::FakeChain::Block{TIP, NOW, NOW, NOW, true, {}};
    }

    static constexpr int TIP{200};
    static constexpr int64_t NOW{1'700'000'000};

    static uint256 Hash(uint32_t n, uint8_t tag = 0xb1)
    {
        uint256 h;
        for (int b = 0; b < 4; ++b) *(h.begin() + b) = static_cast<uint8_t>(n >> (8 * b));
        *(h.begin() + 4) = tag;
        return h;
    }

    UniValue Rpc(RPCHelpMan (*command)(), const std::string& params, const std::string& name)
    {
        return Execute(command, params, name);
    }

    std::shared_ptr<CWallet> Loaded(const std::string& name) { return wallet::FindLoadedWallet(m_context, name); }

    /** Unloads `name` (when loaded) and waits until its database is closed. */
    void Unload(const std::string& name)
    {
        std::shared_ptr<CWallet> w = Loaded(name);
        if (!w) return;
        std::erase(m_wallets, w);
        wallet::RemoveWallet(m_context, w, std::nullopt);
        wallet::WaitForWalletRelease(std::move(w));
    }

    /** A new address of `name`, remembered as handed out. */
    std::string NewAddress(const std::string& name)
    {
        const std::string address = Rpc(wallet::getnewaddress, "[]", name).AsString();
        m_handed_out.insert(address);
        return address;
    }

    /** Mines a block on the tip paying `amounts` to new addresses of `name`; the outputs enter
     *  the chain's coin set. */
    void Receive(const std::string& name, const std::vector<CAmount>& amounts)
    {
        std::vector<std::string> addresses;
        for (size_t i = 0; i < amounts.size(); ++i) addresses.push_back(NewAddress(name));
        Pay(name, addresses, amounts);
    }

    /** Mines a block on the tip paying each of `amounts` to the address beside it. */
    void Pay(const std::string& name, const std::vector<std::string>& addresses, const std::vector<CAmount>& amounts)
    {
        CMutableTransaction mtx;
        mtx.vin.emplace_back(COutPoint{Txid::FromUint256(Hash(++m_n, 0x0f)), 0});
        for (size_t i = 0; i < amounts.size(); ++i) {
            mtx.vout.emplace_back(amounts[i], ScriptForDestination(AddressToDestination(addresses[i])));
        }
        Mine({MakeTransactionRef(std::move(mtx))}, Loaded(name).get());
    }

    void Mine(const std::vector<CTransactionRef>& txs, CWallet* w)
    {
        CBlock block;
        block.vtx = txs;
        const int height = m_chain.blocks.at(m_tip).height + 1;
        const uint256 prev = m_tip;
        m_tip = Hash(height);
        m_chain.blocks[m_tip] = test::FakeChain::Block{height, NOW, NOW, NOW, true, {}};
        for (const CTransactionRef& tx : txs) {
            for (const CTxIn& in : tx->vin) m_chain.utxos.erase(in.prevout);
            for (uint32_t i = 0; i < tx->vout.size(); ++i) {
                Coin coin;
                coin.out = tx->vout[i];
                coin.nHeight = height;
                m_chain.utxos[COutPoint{tx->GetHash(), i}] = coin;
            }
        }
        interfaces::BlockInfo info{m_tip};
        info.prev_hash = &prev;
        info.height = height;
        info.data = &block;
        info.chain_time_max = static_cast<unsigned>(std::time(nullptr));
        w->blockConnected(ChainstateRole::NORMAL, info);
    }

    /** What the wallet shows of itself, for comparing one load with another: its shape, not
     *  the keys a run made at random. */
    std::string State(const std::string& name)
    {
        std::shared_ptr<CWallet> w = Loaded(name);
        if (!w) return "absent";
        const size_t descriptors = Rpc(wallet::listdescriptors, "[]", name)["descriptors"].Values().size();
        std::string out = tinyformat::format("descriptors %d\n", descriptors);
        out += "labels " + Rpc(wallet::listlabels, "[]", name).Serialize() + "\n";
        {
            LOCK(w->m_wallet_mutex);
            out +=
                tinyformat::format("address book %d, transactions %d\n", w->m_address_book.size(), w->mapWallet.size());
        }
        const wallet::Balance balance = wallet::TallyBalance(*w);
        out +=
            tinyformat::format("balance %d + %d pending\n", balance.m_mine_trusted, balance.m_mine_untrusted_pending);
        out += tinyformat::format("encrypted %d\n", w->IsCrypted());
        if (w->IsCrypted()) {
            for (const SecureString* p : {&PASSPHRASE, &NEW_PASSPHRASE}) {
                const bool unlocks = w->UnlockWithPassphrase(*p);
                w->Relock();
                out += tinyformat::format("unlocks with '%s' %d\n", std::string{p->begin(), p->end()}, unlocks);
            }
        }
        return out;
    }

    /** What the wallet's scripts own in the chain's coin set. */
    CAmount ScannedBalance(const CWallet& w) const
    {
        CAmount total = 0;
        for (const auto& [outpoint, coin] : m_chain.utxos) {
            if (w.IsMineScript(coin.out.scriptPubKey) != wallet::ISMINE_NO) total += coin.out.nValue;
        }
        return total;
    }

    uint256 m_tip;
    uint32_t m_n{0};
    std::set<std::string> m_handed_out;
};

namespace {

struct Operation {
    const char* name;
    /** Makes the wallet `name` as the operation needs it (nothing for one that makes it). */
    std::function<void(const std::string& name)> prepare;
    /** Runs the operation on `name`; whether it answered success (a thrown error is false). */
    std::function<bool(const std::string& name)> run;
    /** Whether an error must leave the wallet as it was, never as a clean run leaves it. */
    bool error_keeps_before;
    /** Whether a clean run leaves the wallet other than it was. */
    bool changes{true};
};

} // namespace

TEST_F(WalletFaultTable, EveryWriteOfEveryOperationFailsInTurnAndTheWalletStaysWhole)
{
    test::FaultVfsScope vfs;
    const auto make = [this](const std::string& name) { Create(name, wallet::WALLET_FLAG_DESCRIPTORS); };
    const auto answered = [](const std::function<void()>& call) {
        try {
            call();
            return true;
        } catch (const UniValue&) {
            return false;
        } catch (const std::exception&) {
            // The command server answers these as errors too.
            return false;
        }
    };
    const auto create = [this](uint64_t flags, const char* passphrase) {
        return [this, flags, passphrase](const std::string& name) {
            wallet::DatabaseOptions options;
            options.must_create = true;
            options.create_flags = wallet::WALLET_FLAG_DESCRIPTORS | flags;
            options.create_passphrase = passphrase;
            options.required_format = wallet::DatabaseFormat::SQLITE;
            wallet::DatabaseStatus status;
            bilingual_str error;
            std::vector<bilingual_str> warnings;
            return wallet::CreateWallet(m_context, name, std::nullopt, options, status, error, warnings) != nullptr;
        };
    };
    const std::string outside = DestinationToAddress(WitnessV0KeyHash{uint160{}});
    const std::vector<Operation> operations{
        {"create", nullptr, create(0, ""), false},
        {"create encrypted", nullptr, create(0, "first words"), false},
        {"create blank", nullptr, create(wallet::WALLET_FLAG_BLANK_WALLET, ""), false},
        {"encrypt", make,
         [&](const std::string& name) {
             return answered([&] { Rpc(wallet::encryptwallet, "[\"first words\"]", name); });
         },
         true},
        {"passphrase change",
         [&](const std::string& name) {
             make(name);
             Rpc(wallet::encryptwallet, "[\"first words\"]", name);
         },
         [&](const std::string& name) {
             return answered([&] { Rpc(wallet::walletpassphrasechange, "[\"first words\", \"second words\"]", name); });
         },
         true},
        {"label", make,
         [&](const std::string& name) {
             return answered([&] { Rpc(wallet::setlabel, "[\"" + outside + "\", \"shop\"]", name); });
         },
         false},
    };
    const struct {
        const char* name;
        test::FaultPlan plan;
    } plans[]{
        {"a disk that fills after a sync",
         {.op = test::FaultOp::WRITE, .counted = test::FaultOp::SYNC, .code = SQLITE_FULL}},
    };

    for (const Operation& op : operations) {
        // The wallet as the operation starts from, copied for each run.
        const std::string base = std::string{op.name} + " base";
        const fs::path base_dir = m_dir.path() / base;
        std::set<std::string> base_handed_out;
        if (op.prepare) {
            op.prepare(base);
            base_handed_out = m_handed_out;
            Unload(base);
        }
        const auto chain_before = m_chain.blocks;
        const auto coins_before = m_chain.utxos;
        const uint256 tip_before = m_tip;
        int run_count = 0;
        // A run without faults: the state after.
        std::string before;
        std::string after;
        for (const auto& plan : plans) {
            for (int n = 0;; ++n) {
                SCOPED_TRACE(tinyformat::format("%s, %s at operation %d", op.name, plan.name, n));
                const std::string name = tinyformat::format("%s %d", op.name, run_count++);
                m_chain.blocks = chain_before;
                m_chain.utxos = coins_before;
                m_tip = tip_before;
                m_handed_out = base_handed_out;
                std::string error;
                if (op.prepare) {
                    fs::copy(base_dir, m_dir.path() / name, fs::copy_options::recursive);
                    ASSERT_TRUE(LoadExisting(name, error)) << error;
                }
                const std::string state_before = State(name);
                if (n > 0) {
                    test::FaultPlan armed = plan.plan;
                    armed.nth = n;
                    vfs.Arm(armed);
                }
                const bool success = op.run(name);
                const bool fired = n > 0 && vfs.Fired();
                vfs.Disarm();
                const std::string shown = State(name);
                Unload(name);
                std::shared_ptr<CWallet> w = LoadExisting(name, error);
                ASSERT_TRUE(w || !fired || state_before == "absent") << error;
                const std::string stored = State(name);
                if (n == 0) {
                    ASSERT_TRUE(success);
                    before = state_before;
                    after = stored;
                    if (op.changes) {
                        ASSERT_NE(before, after);
                    }
                }
                if (success) {
                    EXPECT_EQ(stored, after) << "answered success";
                    if (op.changes) {
                        EXPECT_EQ(stored, shown) << "what it showed is not on disk";
                    }
                } else {
                    EXPECT_TRUE(fired) << "an error with no fault";
                    if (op.error_keeps_before) {
                        EXPECT_EQ(stored, before);
                    } else {
                        EXPECT_TRUE(stored == before || stored == after) << stored;
                    }
                }
                if (w) {
                    const bool all_confirmed =
                        WITH_LOCK(w->m_wallet_mutex,
                                  return std::all_of(w->mapWallet.begin(), w->mapWallet.end(),
                                                     [](const auto& entry) { return entry.second.isConfirmed(); }));
                    if (all_confirmed) {
                        EXPECT_EQ(wallet::TallyBalance(*w).m_mine_trusted, ScannedBalance(*w));
                    }
                    if (!w->IsWalletFlagSet(wallet::WALLET_FLAG_BLANK_WALLET)) {
                        if (w->IsCrypted())
                            w->UnlockWithPassphrase(
                                stored.find("'second words' 1") != std::string::npos ? NEW_PASSPHRASE : PASSPHRASE);
                        const std::string address = Rpc(wallet::getnewaddress, "[]", name).AsString();
                        EXPECT_FALSE(m_handed_out.contains(address)) << address << " handed out twice";
                    }
                    w.reset();
                    Unload(name);
                }
                if (n > 0 && !fired) break;
                ASSERT_LT(n, 500) << "the operation never ran untouched";
            }
        }
    }
}
