// The per-wallet interface, driven only through interfaces::Wallet over a real descriptor wallet
// (made, reopened and registered as the loader does) on a scripted chain: the two try-readers
// against a wallet lock held by another thread, the spendable balance, transaction statuses of
// the kinds the history shows, record order, address-book reads and address usage, coin
// look-ups, locked outputs across a reload, abandon and unload answers, backups, and the
// lifetime of notification handlers.

#include <interfaces/wallet.h>

#include <common/args.h>
#include <interfaces/handler.h>
#include <script/key_io.h>
#include <test/util/ecc.h>
#include <test/util/wallet_load_records.h>
#include <test/util/wallet_scripted_chain.h>
#include <wallet/coincontrol.h>
#include <wallet/context.h>
#include <wallet/wallet.h>
#include <wallet/wallet_registry.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <future>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

namespace {

using interfaces::WalletBalances;
using interfaces::WalletTx;
using interfaces::WalletTxOut;
using interfaces::WalletTxStatus;
using wallet::AddressPurpose;
using wallet::CWallet;
using wallet::ISMINE_NO;
using wallet::ISMINE_SPENDABLE;
using wallet::isminetype;
using wallet::TxStateBlockConflicted;
using wallet::TxStateConfirmed;
using wallet::TxStateInactive;
using wallet::TxStateInMempool;

// Runs a real descriptor wallet on a scripted chain and questions it through interfaces::Wallet,
// going to the CWallet object itself only to set up what the interface cannot. SetUp creates the
// wallet, registers it in the context and takes an interface to it; Reload drops all of that and
// opens the same file again, so what survives must have been stored. Tests place transactions with
// Store and an explicit state, then compare the answers with values worked out from the tip
// height. Many outputs are filled beforehand with values no correct answer has, to show whether a
// call wrote to them.
constexpr int TIP{120};
// The height a status reports for a transaction that is in no block, whether abandoned or in the
// pool. A conflicted one reports the height of the conflicting block instead.
constexpr int NOT_IN_A_BLOCK{std::numeric_limits<int>::max()};

// Holds the wallet object and the interface side by side. Both must be let go before the file can
// be opened again, and `m_object` is empty while Reload waits, so code that may run after a failed
// reload has to check it.
class WalletInterfaceTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Signature code must be ready before the wallet makes its keys, and the network must be
        // chosen before addresses are encoded.
        EnsureEccStarted();
        ChooseChainParams(ChainType::REGTEST);
        m_chain.settings_file = true;
        // One more than TIP because heights start at 0: the blocks are 0 to 120, `active.at(h)` is
        // the block at height h and `active.back()` is the tip.
        m_chain.Grow(TIP + 1);
        m_context.chain = &m_chain;
        m_context.args = &m_args;
        // A small key pool keeps the wallet's creation quick; nothing here needs more keys.
        m_args.ForceSetValue("-keypool", "10");
        std::string error;
        auto db = test::NewFaultyDatabase(m_dir / "w", error);
        ASSERT_TRUE(db) << error;
        // The descriptor flag is given only for the new wallet. Reload passes 0 for the file that
        // already exists.
        Open(std::move(db), wallet::WALLET_FLAG_DESCRIPTORS);
        // The address-book test expects this label among its rows.
        m_mine = NewAddress("mine");
    }
    void TearDown() override
    {
        m_wallet.reset();
        // After a reload that stopped halfway there is no object to remove. The result is ignored
        // because the unload test has already removed the wallet by the time this runs.
        if (m_object) wallet::RemoveWallet(m_context, m_object, std::nullopt);
        m_object.reset();
    }

    /** Makes the wallet of `db` as the loader does, registers it and takes an interface. */
    void Open(std::unique_ptr<wallet::WalletDatabase> db, uint64_t flags)
    {
        bilingual_str error;
        std::vector<bilingual_str> warnings;
        m_object = CWallet::Create(m_context, "w", std::move(db), flags, error, warnings);
        ASSERT_TRUE(m_object) << error.original;
        // Registration is what lets RemoveWallet and ListLoadedWallets find the wallet later, so
        // it comes before the interface is handed to a test.
        ASSERT_TRUE(wallet::AddWallet(m_context, m_object));
        m_wallet = wallet::MakeWalletInterface(m_context, m_object);
        ASSERT_TRUE(m_wallet);
    }
    /** Unloads the wallet, waits until it is gone and opens its file again. */
    void Reload()
    {
        // The interface goes first, so that nothing in the fixture still refers to the wallet
        // through it when the wait begins.
        m_wallet.reset();
        ASSERT_TRUE(wallet::RemoveWallet(m_context, m_object, std::nullopt));
        // Hands over the fixture's own reference; keeping it would leave the wallet alive. The
        // file may be opened again only after this returns, since until then the old wallet still
        // has it.
        wallet::WaitForWalletRelease(std::move(m_object));
        Open(test::OpenFaultyDatabase(m_dir / "w"), 0);
    }
    CTxDestination NewAddress(const std::string& label)
    {
        auto dest = m_wallet->newReceiveDestination(OutputType::BECH32, label);
        // EXPECT and an empty destination on failure, because an ASSERT cannot be used in a
        // function that returns a value.
        EXPECT_TRUE(dest) << util::ErrorString(dest).original;
        return dest ? *dest : CTxDestination{};
    }
    /** Stores `tx` in the wallet with `state`, as the chain's reports would. */
    void Store(const CTransactionRef& tx, const wallet::TxState& state)
    {
        ASSERT_NE(m_object->AddToWallet(tx, state), nullptr);
    }
    // Position 0 in a block belongs to the coinbase, so ordinary payments default to 1. A height
    // above TIP throws from `at`.
    TxStateConfirmed InBlock(int height, int index = 1) const
    {
        return TxStateConfirmed{m_chain.active.at(height), height, index};
    }
    /** A payment of `value` to `dest` from an outpoint outside the wallet, told apart by `n`. */
    static CTransactionRef Pay(const CTxDestination& dest, CAmount value, uint8_t n)
    {
        // `n` chooses the outpoint being spent as well as marking the transaction. Two payments
        // with the same `n` would spend the same outpoint and so conflict, which is why tests use
        // a new number for each.
        return test::MakeTx({COutPoint{Txid::FromUint256(test::SmallHash(n)), 0}}, {{ScriptForDestination(dest), value}}, n);
    }

    // Destruction runs from the bottom up, so the interface and the wallet are gone before the
    // context, arguments, chain and directory they use.
    test::TempDir m_dir;
    test::ScriptedChain m_chain;
    ArgsManager m_args;
    wallet::WalletContext m_context;
    std::shared_ptr<CWallet> m_object;
    std::unique_ptr<interfaces::Wallet> m_wallet;
    CTxDestination m_mine;
};

TEST_F(WalletInterfaceTest, MakeWalletInterfaceOfNullIsNullAndWalletObjectIsTheWallet)
{
    // A null wallet gives a null interface, so a caller can test the interface pointer alone.
    EXPECT_EQ(wallet::MakeWalletInterface(m_context, nullptr), nullptr);
    EXPECT_EQ(m_wallet->walletObject(), m_object.get());
    EXPECT_EQ(m_wallet->walletName(), "w");
    EXPECT_FALSE(m_wallet->isLegacyWallet());
    EXPECT_TRUE(m_wallet->canProduceAddressType(OutputType::BECH32));
    // The default descriptors have no bech32m kind.
    EXPECT_FALSE(m_wallet->canProduceBech32m());
    EXPECT_TRUE(m_wallet->canWriteDumpBackup());
}

TEST_F(WalletInterfaceTest, TryReadersGiveUpWhileAnotherThreadHoldsTheLock)
{
    const CTransactionRef tx = Pay(m_mine, 50'000, 1);
    // Four blocks below the tip, so the depth expected at the end is 120 - 116 + 1 = 5.
    Store(tx, InBlock(TIP - 4));
    const uint256 txid = tx->GetHash().ToUint256();

    // Two signals in opposite directions: `held` tells the test that the lock is taken, and
    // `release` tells the holder to let it go. Without the first, the readers could run before the
    // lock is held and succeed.
    std::promise<void> held;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::thread holder([&] {
        LOCK(m_object->m_wallet_mutex);
        held.set_value();
        released.wait();
    });
    held.get_future().wait();

    WalletTxStatus status;
    // Odd starting values here and below: a reader that gives up must leave every one of its
    // outputs as it was.
    status.depth = 777;
    int blocks{-5};
    int64_t block_time{-6};
    WalletBalances balances;
    balances.trusted = 42;
    uint256 block_hash = test::SmallHash(0x42);
    // On another thread, so that a reader that waits for the lock is reported instead of hanging.
    auto busy = std::async(std::launch::async, [&] {
        return std::make_pair(m_wallet->tryGetTxStatus(txid, status, blocks, block_time),
                              m_wallet->tryComputeBalances(balances, block_hash));
    });
    // The limit only bounds a failing run. Readers that give up at once finish long before it.
    const bool answered = busy.wait_for(std::chrono::seconds{20}) == std::future_status::ready;
    // Releasing and joining come before the ASSERT. An early return with the holder still joinable
    // would end the process, and the future's destructor would wait for a reader stuck on the
    // lock.
    release.set_value();
    holder.join();
    ASSERT_TRUE(answered) << "a try-reader waited for the wallet lock";
    // Also fetches the results from the other thread, after which its writes to the outputs can be
    // read here without a race.
    EXPECT_EQ(busy.get(), std::make_pair(false, false));
    EXPECT_EQ(status.depth, 777);
    EXPECT_EQ(blocks, -5);
    EXPECT_EQ(block_time, -6);
    EXPECT_EQ(balances.trusted, 42);
    EXPECT_EQ(block_hash, test::SmallHash(0x42));

    // Released, both answer.
    ASSERT_TRUE(m_wallet->tryGetTxStatus(txid, status, blocks, block_time));
    EXPECT_EQ(status.depth, 5);
    EXPECT_EQ(blocks, TIP);
    // The time reported is that of the tip block, not of the block four below it that holds the
    // transaction.
    EXPECT_EQ(block_time, m_chain.blocks.at(m_chain.active.back()).time);
    ASSERT_TRUE(m_wallet->tryComputeBalances(balances, block_hash));
    // The hash names the tip the balances were computed at, so a caller that polls can tell
    // whether the chain has moved since.
    EXPECT_EQ(block_hash, m_chain.active.back());
    EXPECT_EQ(balances, m_wallet->computeBalances());
    EXPECT_EQ(balances.trusted, 50'000);
    EXPECT_FALSE(balances.has_watch_only);

    // The same thread may take the re-entrant lock again; an unknown txid is still false.
    LOCK(m_object->m_wallet_mutex);
    EXPECT_TRUE(m_wallet->tryComputeBalances(balances, block_hash));
    EXPECT_FALSE(m_wallet->tryGetTxStatus(test::SmallHash(0x99), status, blocks, block_time));
}

TEST_F(WalletInterfaceTest, StatusOfEachKindOfTransaction)
{
    // Five transactions that spend different outpoints, so that none affects the state of another
    // and each keeps the state it is stored with.
    const CTransactionRef coinbase = test::MakeCoinbase(ScriptForDestination(m_mine), 5'000'000, 7);
    const CTransactionRef confirmed = Pay(m_mine, 1'000, 2);
    const CTransactionRef abandoned = Pay(m_mine, 1'000, 3);
    const CTransactionRef pooled = Pay(m_mine, 1'000, 4);
    const CTransactionRef conflicted = Pay(m_mine, 1'000, 5);
    Store(coinbase, InBlock(TIP - 9, 0));
    Store(confirmed, InBlock(TIP));
    Store(abandoned, TxStateInactive{/*abandoned=*/true});
    Store(pooled, TxStateInMempool{});
    // The state names the block that contains the conflict, at height 118, and not a block holding
    // this transaction.
    Store(conflicted, TxStateBlockConflicted{m_chain.active.at(TIP - 2), TIP - 2});

    struct Case {
        const char* name;
        CTransactionRef tx;
        int block_height;
        int depth;
        int blocks_to_maturity;
        bool is_confirmed;
        bool is_abandoned;
        bool is_coinbase;
    };
    // Depth is 120 - height + 1, so the coinbase at height 111 has 10. A coinbase matures at 101
    // here, which leaves 91 blocks. For a conflicted transaction the depth of the conflicting
    // block is negated: 120 - 118 + 1 = 3 gives -3. Transactions in no block have depth 0, in the
    // pool or abandoned.
    const std::vector<Case> cases{
        {"coinbase", coinbase, TIP - 9, 10, 91, true, false, true},
        {"confirmed in the tip", confirmed, TIP, 1, 0, true, false, false},
        {"abandoned", abandoned, NOT_IN_A_BLOCK, 0, 0, false, true, false},
        {"in the pool", pooled, NOT_IN_A_BLOCK, 0, 0, false, false, false},
        {"conflicted by a block", conflicted, TIP - 2, -3, 0, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const uint256 txid = c.tx->GetHash().ToUint256();
        WalletTxStatus status;
        int blocks{0};
        int64_t block_time{0};
        ASSERT_TRUE(m_wallet->tryGetTxStatus(txid, status, blocks, block_time));
        EXPECT_EQ(status.block_height, c.block_height);
        EXPECT_EQ(status.depth, c.depth);
        EXPECT_EQ(status.blocks_to_maturity, c.blocks_to_maturity);
        EXPECT_EQ(status.is_confirmed, c.is_confirmed);
        EXPECT_EQ(status.is_abandoned, c.is_abandoned);
        EXPECT_EQ(status.is_coinbase, c.is_coinbase);
        EXPECT_EQ(status.lock_time, c.tx->nLockTime);
        EXPECT_FALSE(status.is_ahead_of_sync);
        EXPECT_EQ(m_wallet->getTransactionRecord(txid).is_coinbase, c.is_coinbase);

        // The details agree with the polled status and report the pool state.
        WalletTxStatus details_status;
        // Starts with an entry the transaction does not have, so the empty form checked below
        // proves that the call replaces the contents and does not add to them.
        interfaces::WalletOrderForm order_form{{"stale", "entry"}};
        // Starts as the opposite of the expected answer, so the check passes only if the call
        // writes it.
        bool in_mempool{!(c.tx == pooled)};
        int details_blocks{0};
        const WalletTx record = m_wallet->getTransactionDetails(txid, details_status, order_form, in_mempool, details_blocks);
        // Compares references, so the record must hold the very transaction that was stored.
        EXPECT_EQ(record.tx, c.tx);
        EXPECT_EQ(details_status.depth, c.depth);
        EXPECT_EQ(in_mempool, c.tx == pooled);
        EXPECT_TRUE(order_form.empty());
        EXPECT_EQ(details_blocks, TIP);
    }

    // Only an unconfirmed transaction outside the pool can be abandoned; an unknown one is
    // refused without touching the wallet.
    const uint256 unknown = test::SmallHash(0x77);
    EXPECT_FALSE(m_wallet->canAbandonTransaction(unknown));
    EXPECT_FALSE(m_wallet->abandonTransaction(unknown));
    // In the pool the transaction may still confirm, so it is refused even though its depth is 0.
    EXPECT_FALSE(m_wallet->abandonTransaction(pooled->GetHash().ToUint256()));
    EXPECT_EQ(m_wallet->findTransaction(unknown), nullptr);
    EXPECT_EQ(m_wallet->findTransaction(coinbase->GetHash().ToUint256()), coinbase);

    // An unknown transaction leaves every output of the details alone.
    WalletTxStatus status;
    // Here the outputs start with recognisable values because, unlike for a known transaction,
    // none may be written. Only the returned record, whose `tx` is null, tells the caller that
    // nothing was found.
    status.depth = 31;
    interfaces::WalletOrderForm order_form{{"kept", "form"}};
    bool in_mempool{true};
    int blocks{-2};
    const WalletTx empty = m_wallet->getTransactionDetails(unknown, status, order_form, in_mempool, blocks);
    EXPECT_EQ(empty.tx, nullptr);
    EXPECT_EQ(status.depth, 31);
    EXPECT_EQ(order_form.size(), 1u);
    EXPECT_TRUE(in_mempool);
    EXPECT_EQ(blocks, -2);
    EXPECT_EQ(m_wallet->getTransactionRecord(unknown).tx, nullptr);
}

TEST_F(WalletInterfaceTest, RecordsAreOrderedByRawTxidBytes)
{
    EXPECT_TRUE(m_wallet->listTransactionRecords().empty());

    std::vector<CTransactionRef> txs;
    // The number goes into the outpoint, the amount and the height, giving eight distinct txids
    // whose order has nothing to do with the order of storing.
    for (uint8_t n = 1; n <= 8; ++n) {
        txs.push_back(Pay(m_mine, 1'000 + n, n));
        Store(txs.back(), InBlock(TIP - n));
    }
    // Compares the 32 bytes as they lie in memory, first byte first.
    auto by_bytes = [](const CTransactionRef& a, const CTransactionRef& b) {
        return std::memcmp(a->GetHash().begin(), b->GetHash().begin(), 32) < 0;
    };
    // The hex form prints the bytes from last to first, so sorting by it weighs the last byte most
    // and in general gives another order.
    auto by_hex = [](const CTransactionRef& a, const CTransactionRef& b) {
        return a->GetHash().GetHex() < b->GetHash().GetHex();
    };
    std::vector<CTransactionRef> expected = txs;
    std::sort(expected.begin(), expected.end(), by_bytes);
    std::vector<CTransactionRef> hex_order = txs;
    std::sort(hex_order.begin(), hex_order.end(), by_hex);
    // The fixture only shows the order if the two orders differ.
    ASSERT_NE(expected, hex_order);

    // A set iterates in WalletTx's own ordering, so walking it tests that comparison. Callers that
    // show records must not expect them by time or height.
    const std::set<WalletTx> records = m_wallet->listTransactionRecords();
    std::vector<CTransactionRef> listed;
    for (const WalletTx& record : records) listed.push_back(record.tx);
    EXPECT_EQ(listed, expected);

    // A record describes every output: ours, the amount credited, nothing debited.
    const WalletTx& first = *records.begin();
    ASSERT_EQ(first.output_mine.size(), 1u);
    EXPECT_EQ(first.output_mine[0], ISMINE_SPENDABLE);
    EXPECT_EQ(first.output_destination_mine[0], ISMINE_SPENDABLE);
    // The single input spends an outpoint outside the wallet, so it is not ours; for the same
    // reason the debit is 0.
    EXPECT_EQ(first.input_mine, std::vector<isminetype>{ISMINE_NO});
    EXPECT_EQ(first.credit, first.tx->vout[0].nValue);
    EXPECT_EQ(first.debit, 0);
}

TEST_F(WalletInterfaceTest, OutputWithoutDestinationStillReportsItsOwnership)
{
    // A bare script the wallet cannot own, next to one it does.
    const CTransactionRef tx =
        test::MakeTx({COutPoint{Txid::FromUint256(test::SmallHash(9)), 0}},
                     {{CScript{} << OP_RETURN << std::vector<unsigned char>{1, 2}, 0}, {ScriptForDestination(m_mine), 900}}, 9);
    // The output vectors run parallel to the transaction's outputs. An output without an address
    // must still take its place, or every later index would point at the wrong output.
    Store(tx, InBlock(TIP));
    const WalletTx record = m_wallet->getTransactionRecord(tx->GetHash().ToUint256());
    ASSERT_EQ(record.output_destination.size(), 2u);
    EXPECT_TRUE(std::holds_alternative<CNoDestination>(record.output_destination[0]));
    EXPECT_EQ(record.output_destination_mine[0], ISMINE_NO);
    EXPECT_EQ(record.output_mine[0], ISMINE_NO);
    EXPECT_EQ(record.output_destination[1], m_mine);
    EXPECT_EQ(record.output_destination_mine[1], ISMINE_SPENDABLE);
}

TEST_F(WalletInterfaceTest, AddressBookReads)
{
    const CTxDestination theirs = test::Dest(0x31);
    const CTxDestination unlabelled_mine = NewAddress("");
    // Goes through the interface, which takes a purpose. The two entries below use the object
    // directly, where the purpose may be left out.
    ASSERT_TRUE(m_wallet->setAddressBookEntry(theirs, "shop", AddressPurpose::SEND));
    // Entries stored without a purpose get one derived from ownership.
    const CTxDestination theirs_no_purpose = test::Dest(0x32);
    ASSERT_TRUE(m_object->SetAddressBookEntry(theirs_no_purpose, "friend", std::nullopt));
    const CTxDestination mine_no_purpose = NewAddress("later");
    ASSERT_TRUE(m_object->SetAddressBookEntry(mine_no_purpose, "relabelled", std::nullopt));
    {
        // The address already had an entry from being handed out, so its purpose is removed by
        // hand. That way the row tests a missing purpose whatever the call above kept.
        LOCK(m_object->m_wallet_mutex);
        m_object->m_address_book.at(mine_no_purpose).m_purpose.reset();
    }
    // Paying a destination without an entry leaves a change entry behind.
    const CTxDestination change = test::Dest(0x33);
    Store(test::MakeTx({COutPoint{Txid::FromUint256(test::SmallHash(0x10)), 0}},
                       {{ScriptForDestination(change), 700}, {ScriptForDestination(m_mine), 800}}, 0x10),
          InBlock(TIP));

    std::map<CTxDestination, interfaces::WalletAddress> listed;
    // Keyed by destination so that rows can be looked up in any order. The size check below then
    // fails if an address that no row names is listed.
    for (const auto& address : m_wallet->getAddresses()) listed.emplace(address.dest, address);
    EXPECT_FALSE(listed.contains(change));
    struct Case {
        const char* name;
        CTxDestination dest;
        isminetype is_mine;
        AddressPurpose purpose;
        std::string label;
    };
    // Where no purpose is stored, ownership decides: a foreign address reads as SEND and an own
    // one as RECEIVE. The empty label is a real label and keeps its entry in the list, unlike a
    // change entry.
    const std::vector<Case> cases{
        {"recorded send", theirs, ISMINE_NO, AddressPurpose::SEND, "shop"},
        {"foreign without purpose", theirs_no_purpose, ISMINE_NO, AddressPurpose::SEND, "friend"},
        {"own without purpose", mine_no_purpose, ISMINE_SPENDABLE, AddressPurpose::RECEIVE, "relabelled"},
        {"own, empty label", unlabelled_mine, ISMINE_SPENDABLE, AddressPurpose::RECEIVE, ""},
        {"own receive", m_mine, ISMINE_SPENDABLE, AddressPurpose::RECEIVE, "mine"},
    };
    EXPECT_EQ(listed.size(), cases.size());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(listed.contains(c.dest));
        EXPECT_EQ(listed.at(c.dest).is_mine, c.is_mine);
        EXPECT_EQ(listed.at(c.dest).purpose, c.purpose);
        EXPECT_EQ(listed.at(c.dest).label, c.label);

        // None of these three starting values appears in a row, so each match below proves that
        // the lookup wrote it.
        std::string label{"x"};
        isminetype is_mine{wallet::ISMINE_WATCH_ONLY};
        AddressPurpose purpose{AddressPurpose::REFUND};
        ASSERT_TRUE(m_wallet->lookupAddressBookEntry(c.dest, &label, &is_mine, &purpose));
        EXPECT_EQ(label, c.label);
        EXPECT_EQ(is_mine, c.is_mine);
        EXPECT_EQ(purpose, c.purpose);
        // Every output is optional; with all of them null the call just answers whether an entry
        // exists.
        EXPECT_TRUE(m_wallet->lookupAddressBookEntry(c.dest, nullptr, nullptr, nullptr));
    }

    // A change entry and a destination without an entry both answer false, outputs untouched.
    for (const CTxDestination& dest : {change, test::Dest(0x34)}) {
        std::string label{"untouched"};
        isminetype is_mine{wallet::ISMINE_WATCH_ONLY};
        EXPECT_FALSE(m_wallet->lookupAddressBookEntry(dest, &label, &is_mine, nullptr));
        EXPECT_FALSE(m_wallet->lookupAddressBookEntry(dest, nullptr, nullptr, nullptr));
        EXPECT_EQ(label, "untouched");
        EXPECT_EQ(is_mine, wallet::ISMINE_WATCH_ONLY);
    }

    EXPECT_TRUE(m_wallet->isMineDestination(m_mine));
    EXPECT_FALSE(m_wallet->isMineDestination(theirs));
    EXPECT_TRUE(m_wallet->deleteAddressBookEntry(theirs));
    // Deleting ends the lookup, although the address itself was never the wallet's.
    EXPECT_FALSE(m_wallet->lookupAddressBookEntry(theirs, nullptr, nullptr, nullptr));
}

TEST_F(WalletInterfaceTest, AddressUsageReportsEachPayingOutput)
{
    const CTxDestination second = NewAddress("second");
    const CTxDestination unpaid = NewAddress("unpaid");
    const std::string mine_text = DestinationToAddress(m_mine);
    const std::string second_text = DestinationToAddress(second);
    const std::string unpaid_text = DestinationToAddress(unpaid);
    // One transaction pays the first address twice and the second once.
    const CTransactionRef tx = test::MakeTx({COutPoint{Txid::FromUint256(test::SmallHash(0x20)), 0}},
                                            {{ScriptForDestination(m_mine), 100},
                                             {ScriptForDestination(second), 200},
                                             {ScriptForDestination(m_mine), 300}},
                                            0x20);
    // All expected calls come from this one transaction, so its output indexes 0, 1 and 2 identify
    // them.
    Store(tx, InBlock(TIP));

    // One callback as it was received. Comparing `tx` compares the reference, not the contents.
    struct Call {
        std::string address;
        uint32_t n;
        CTransactionRef tx;
        bool operator==(const Call&) const = default;
    };
    struct Case {
        const char* name;
        std::vector<std::string> addresses;
        bool used;
        std::vector<Call> calls;
    };
    // Callbacks come once per paying output and in output order, not in the order the addresses
    // are given: asking for the second address and then the first still yields outputs 0, 1 and 2.
    // Text that is no address is passed over and does not spoil the others, and the address
    // reported is the text form.
    const std::vector<Case> cases{
        {"paid twice by one transaction", {mine_text}, true, {{mine_text, 0, tx}, {mine_text, 2, tx}}},
        {"two addresses", {second_text, mine_text}, true, {{mine_text, 0, tx}, {second_text, 1, tx}, {mine_text, 2, tx}}},
        {"never paid", {unpaid_text}, false, {}},
        {"invalid text", {"not an address"}, false, {}},
        {"invalid text beside a paid one", {"not an address", second_text}, true, {{second_text, 1, tx}}},
        {"no addresses", {}, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The plain question must agree with the search for every row, since the two are separate
        // calls.
        EXPECT_EQ(m_wallet->hasAddressUsage(c.addresses), c.used);
        std::vector<Call> calls;
        const bool found = m_wallet->findAddressUsage(c.addresses, [&](const std::string& address, const WalletTx& wtx,
                                                                      uint32_t n) { calls.push_back({address, n, wtx.tx}); });
        EXPECT_EQ(found, c.used);
        EXPECT_EQ(calls, c.calls);
    }
}

TEST_F(WalletInterfaceTest, CoinsForOutpointsKeepDefaultsWhereNoCoinIs)
{
    const CTransactionRef paid = Pay(m_mine, 4'000, 1);
    const CTransactionRef conflicted = Pay(m_mine, 5'000, 2);
    Store(paid, InBlock(TIP - 1));
    Store(conflicted, TxStateBlockConflicted{m_chain.active.at(TIP), TIP});

    EXPECT_TRUE(m_wallet->getCoinsForOutpoints({}).empty());
    // One good outpoint and three ways to have no coin: an unknown transaction, an index past the
    // only output, and a transaction conflicted by a block.
    const std::vector<COutPoint> outpoints{test::Out(paid, 0), COutPoint{Txid::FromUint256(test::SmallHash(0x55)), 0},
                                           test::Out(paid, 5), test::Out(conflicted, 0)};
    const std::vector<WalletTxOut> coins = m_wallet->getCoinsForOutpoints(outpoints);
    // The answer has one entry per outpoint in the same order, so callers can pair them by index,
    // which would break if misses were dropped.
    ASSERT_EQ(coins.size(), outpoints.size());
    EXPECT_EQ(coins[0].txout, paid->vout[0]);
    // Stored at height 119 under a tip of 120, hence 120 - 119 + 1 = 2.
    EXPECT_EQ(coins[0].depth, 2);
    EXPECT_FALSE(coins[0].is_spent);
    for (size_t i : {1u, 2u, 3u}) {
        SCOPED_TRACE(i);
        // The value -1 marks an entry without a coin. It cannot be mistaken for an output of zero.
        EXPECT_EQ(coins[i].txout.nValue, -1);
        EXPECT_EQ(coins[i].depth, -1);
        EXPECT_EQ(coins[i].time, 0);
    }

    // The spendable coin is listed under its address.
    const auto by_address = m_wallet->listCoinsByAddress();
    ASSERT_TRUE(by_address.contains(m_mine));
    // The conflicted payment went to the same address, so a single entry shows that it is left
    // out.
    ASSERT_EQ(by_address.at(m_mine).size(), 1u);
    EXPECT_EQ(std::get<0>(by_address.at(m_mine)[0]), test::Out(paid, 0));
    EXPECT_EQ(std::get<1>(by_address.at(m_mine)[0]).txout, paid->vout[0]);

    // Selected inputs alone count just their total; with other inputs allowed the rest joins in.
    const CTransactionRef other = Pay(m_mine, 6'000, 3);
    Store(other, InBlock(TIP));
    wallet::CCoinControl coin_control;
    coin_control.SelectInput(test::Out(paid, 0));
    // Without other inputs only the chosen coin of 4000 counts. Allowing them adds the 6000 of the
    // second payment and makes 10000; the conflicted 5000 is in neither sum.
    coin_control.m_add_inputs = false;
    EXPECT_EQ(m_wallet->availableBalanceFor(coin_control), 4'000);
    coin_control.m_add_inputs = true;
    EXPECT_EQ(m_wallet->availableBalanceFor(coin_control), 10'000);
}

TEST_F(WalletInterfaceTest, SpendableBalanceCountsTrustedCoinsFromDepthZero)
{
    EXPECT_EQ(m_wallet->getSpendableBalance(), 0);
    Store(Pay(m_mine, 4'000, 1), InBlock(TIP));
    // A payment from outside that is only in the pool is not trusted yet.
    Store(Pay(m_mine, 3'000, 2), TxStateInMempool{});
    EXPECT_EQ(m_wallet->getSpendableBalance(), 4'000);
    Store(Pay(m_mine, 6'000, 3), InBlock(TIP));
    // The new payment is in the tip block with one confirmation and counts at once, while the 3000
    // in the pool is still left out.
    EXPECT_EQ(m_wallet->getSpendableBalance(), 10'000);
}

TEST_F(WalletInterfaceTest, LockedOutputsAndTheirPersistence)
{
    // Neither outpoint belongs to a transaction the wallet knows, so locking does not depend on
    // having the coin.
    const COutPoint memory_only{Txid::FromUint256(test::SmallHash(0x61)), 1};
    const COutPoint stored{Txid::FromUint256(test::SmallHash(0x62)), 2};
    EXPECT_TRUE(m_wallet->lockOutput(memory_only, /*persist=*/false));
    EXPECT_TRUE(m_wallet->lockOutput(stored, /*persist=*/true));
    EXPECT_TRUE(m_wallet->isOutputLocked(memory_only));
    std::vector<COutPoint> locked;
    m_wallet->listLockedOutputs(locked);
    EXPECT_EQ(locked.size(), 2u);

    // Opens the file anew, so only locks that were written come back; the one made with
    // persist=false is gone.
    Reload();
    EXPECT_FALSE(m_wallet->isOutputLocked(memory_only));
    EXPECT_TRUE(m_wallet->isOutputLocked(stored));

    // An unlock is stored too.
    EXPECT_TRUE(m_wallet->unlockOutput(stored));
    // A second reload is needed because an unlock made only in memory would look the same until
    // the file is read again.
    Reload();
    EXPECT_FALSE(m_wallet->isOutputLocked(stored));
}

TEST_F(WalletInterfaceTest, ReceiveRequestsAreStoredAndErased)
{
    const CTxDestination other = NewAddress("other");
    // Ids are counted per destination: "1" is used for both addresses without one request
    // replacing the other.
    ASSERT_TRUE(m_wallet->setReceiveRequest(m_mine, "1", "first"));
    ASSERT_TRUE(m_wallet->setReceiveRequest(other, "1", "third"));
    ASSERT_TRUE(m_wallet->setReceiveRequest(m_mine, "2", "second"));
    // Requests are listed by destination and then by id. The keys are new on each run, so either
    // address may sort first, and the expected order follows the actual comparison.
    std::vector<std::string> expected{"first", "second", "third"};
    if (other < m_mine) expected = {"third", "first", "second"};
    EXPECT_EQ(m_wallet->listReceiveRequests(), expected);

    // An empty value erases the request. The reload that follows shows that it is gone from the
    // file and not just from memory.
    ASSERT_TRUE(m_wallet->setReceiveRequest(m_mine, "1", ""));
    Reload();
    expected.erase(std::find(expected.begin(), expected.end(), "first"));
    EXPECT_EQ(m_wallet->listReceiveRequests(), expected);
}

TEST_F(WalletInterfaceTest, UnloadAnswersOnceAndTheInterfaceStaysUsable)
{
    // Puts the wallet on the start-up list first, so that the empty list at the end shows a
    // removal.
    ASSERT_TRUE(wallet::AddWalletSetting(m_chain, "w"));
    int unloads{0};
    auto handler = m_wallet->handleUnload([&] { ++unloads; });
    EXPECT_TRUE(m_wallet->unloadWallet());
    // The second call finds the wallet already removed, answers false and must not notify again,
    // which the count of one confirms.
    EXPECT_FALSE(m_wallet->unloadWallet());
    EXPECT_EQ(unloads, 1);
    // The interface and the fixture's reference keep the object alive after it has left the
    // registry, so it can still be asked.
    EXPECT_EQ(m_wallet->walletName(), "w");
    EXPECT_TRUE(wallet::ListLoadedWallets(m_context).empty());
    // The wallet also leaves the list of wallets loaded at start-up.
    EXPECT_TRUE(m_chain.storedSetting("wallet").Values().empty());
}

TEST_F(WalletInterfaceTest, HandlersRunUntilDestroyed)
{
    int transactions{0};
    int statuses{0};
    std::vector<std::tuple<CTxDestination, std::string, bool, AddressPurpose, ChangeType>> book;
    // The returned handler owns the connection, so it must be kept in a variable: dropping it
    // would disconnect at once.
    auto tx_handler = m_wallet->handleTransactionChanged([&](const uint256&, ChangeType) { ++transactions; });
    auto status_handler = m_wallet->handleStatusChanged([&] { ++statuses; });
    auto book_handler = m_wallet->handleAddressBookChanged(
        [&](const CTxDestination& dest, const std::string& label, bool is_mine, AddressPurpose purpose, ChangeType status) {
            book.emplace_back(dest, label, is_mine, purpose, status);
        });
    // Registering calls nothing.
    EXPECT_EQ(transactions, 0);
    EXPECT_EQ(statuses, 0);
    EXPECT_TRUE(book.empty());

    Store(Pay(m_mine, 1'000, 1), InBlock(TIP));
    EXPECT_EQ(transactions, 1);
    // Fires the signal directly, since nothing else in this test is meant to change the status.
    m_object->NotifyStatusChanged(m_object.get());
    EXPECT_EQ(statuses, 1);
    const CTxDestination theirs = test::Dest(0x41);
    ASSERT_TRUE(m_wallet->setAddressBookEntry(theirs, "pay", AddressPurpose::SEND));
    ASSERT_EQ(book.size(), 1u);
    // The foreign address arrives with is_mine false, and a first entry is reported as CT_NEW.
    EXPECT_EQ(book[0], std::make_tuple(theirs, std::string{"pay"}, false, AddressPurpose::SEND, CT_NEW));

    // Destroying the interface keeps live handlers connected; destroying a handler ends its own.
    m_wallet.reset();
    Store(Pay(m_mine, 1'000, 2), InBlock(TIP));
    EXPECT_EQ(transactions, 2);
    tx_handler.reset();
    // The other way to end a subscription: the handler object stays, but its callback runs no
    // more.
    status_handler->disconnect();
    Store(Pay(m_mine, 1'000, 3), InBlock(TIP));
    m_object->NotifyStatusChanged(m_object.get());
    EXPECT_EQ(transactions, 2);
    EXPECT_EQ(statuses, 1);
}

TEST_F(WalletInterfaceTest, LiveDefaultsAreWrittenUnderTheWalletLock)
{
    CWallet& object = *m_wallet->walletObject();
    ASSERT_EQ(m_wallet->defaultAddressType(), OutputType::MLDSA87);
    ASSERT_TRUE(WITH_LOCK(object.m_wallet_mutex, return object.m_signal_rbf));
    // Declared outside the locked scope because the destructor of such a future waits for its
    // task. Inside the scope it would wait while the lock was still held, and the writer could
    // never finish.
    std::future<void> writes;
    {
        LOCK(object.m_wallet_mutex);
        writes = std::async(std::launch::async, [&] {
            object.SetDefaultAddressType(OutputType::BECH32);
            object.SetSignalRbf(false);
        });
        // While another thread holds the lock the writer waits for it.
        EXPECT_EQ(writes.wait_for(std::chrono::milliseconds{200}), std::future_status::timeout);
        // Read while holding the lock, this shows that the writer has not slipped its change past
        // it.
        EXPECT_EQ(object.m_default_address_type, OutputType::MLDSA87);
    }
    // Reached only after the scope above has released the lock, without which this wait would
    // never end.
    writes.get();
    EXPECT_EQ(m_wallet->defaultAddressType(), OutputType::BECH32);
    EXPECT_FALSE(WITH_LOCK(object.m_wallet_mutex, return object.m_signal_rbf));
}

TEST_F(WalletInterfaceTest, BackupKindsAndBuildFailures)
{
    struct Case {
        const char* name;
        int kind;
        bool ok;
    };
    for (const Case& c : {Case{"file copy", 0, true}, Case{"dump", 1, true}, Case{"unknown kind", 2, false},
                          Case{"negative kind", -1, false}}) {
        SCOPED_TRACE(c.name);
        const fs::path target = m_dir / ("backup" + std::to_string(c.kind));
        bilingual_str error;
        EXPECT_EQ(m_wallet->backupToFile(fs::PathToString(target), c.kind, error), c.ok) << error.original;
        // A refused kind must leave no file behind, so the file exists exactly when the call
        // succeeded.
        EXPECT_EQ(fs::exists(target), c.ok);
    }

    // The window's save dialog has asked before naming an existing file: a plain file of the
    // user's is replaced whole; the loaded wallet's own file, a file of the data directory and
    // anything but a regular file are refused, left as they were.
    for (const int kind : {0, 1}) {
        SCOPED_TRACE(kind);
        const fs::path old_backup = m_dir / ("old" + std::to_string(kind));
        // The old contents let the check below tell a replaced file from one that was left alone
        // or only reported as written.
        test::WriteTextFile(old_backup, "an older backup");
        bilingual_str error;
        EXPECT_TRUE(m_wallet->backupToFile(fs::PathToString(old_backup), kind, error)) << error.original;
        EXPECT_NE(test::ReadTextFile(old_backup), "an older backup");
        // Looks through the whole directory for a leading-dot name built on the target's, which
        // would be a temporary file left after the replacement.
        for (const auto& entry : fs::directory_iterator(m_dir.path())) {
            EXPECT_FALSE(fs::PathToString(entry.path().filename()).starts_with(".old")) << "no working file is left";
        }
    }
    const fs::path data = m_dir / "data";
    fs::create_directories(data);
    test::WriteTextFile(data / "halmiret.conf", "rpcuser=me\n");
    m_args.ForceSetValue("-datadir", fs::PathToString(data));
    // The data directory is cached once it has been worked out, so a new -datadir takes effect
    // only after the cache is dropped. The same pair of steps undoes it below.
    m_args.ForgetCachedPaths();
    const fs::path own = m_dir / "w" / "wallet.dat";
    const fs::path fifo = m_dir / "fifo";
    // A path that exists but is no regular file, to be refused for its type.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    struct Refused {
        fs::path target;
        std::string error;
    };
    for (const Refused& r : {Refused{own, "is a file of the loaded wallet"},
                             Refused{data / "halmiret.conf", "is in the data or wallet directory"},
                             Refused{fifo, "is not a regular file"}}) {
        SCOPED_TRACE(fs::PathToString(r.target));
        std::error_code ec;
        // The FIFO is not read, because opening one for reading blocks until a writer appears. It
        // gets an empty text, which also skips the comparison of contents below.
        const std::string before = fs::is_regular_file(r.target, ec) ? test::ReadTextFile(r.target) : "";
        bilingual_str error;
        EXPECT_FALSE(m_wallet->backupToFile(fs::PathToString(r.target), 0, error));
        // The message must name the target as well as the reason, so the user can see which file
        // was refused.
        EXPECT_NE(error.original.find(fs::PathToString(r.target)), std::string::npos) << error.original;
        EXPECT_NE(error.original.find(r.error), std::string::npos) << error.original;
        if (!before.empty()) {
            EXPECT_EQ(test::ReadTextFile(r.target), before);
        }
    }
    m_args.ForceSetValue("-datadir", "");
    m_args.ForgetCachedPaths();
    EXPECT_EQ(m_wallet->walletName(), "w") << "the wallet still works";

    // A failed build leaves the fee and the change position as they were.
    int change_pos{-1};
    CAmount fee{123};
    // There are no recipients, so building must fail, and it must do so with a message. Callers
    // can therefore pass in their current fee and change position and keep them on failure.
    const auto built = m_wallet->buildTransaction({}, wallet::CCoinControl{}, /*sign=*/true, change_pos, fee);
    EXPECT_FALSE(built);
    EXPECT_FALSE(util::ErrorString(built).original.empty());
    EXPECT_EQ(change_pos, -1);
    EXPECT_EQ(fee, 123);
}

} // namespace
