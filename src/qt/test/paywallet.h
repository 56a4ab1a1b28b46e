/*
 * Replaces the spending calls of a wallet and a node with answers held in public members, so
 * payment code runs without real coins or a network. A test sets the answers, drives the wallet
 * model, then reads back what was recorded. Answers are looked up at the moment of the call, so
 * changing a member between two calls affects only the later one. The counters and record lists
 * only grow here; the recipients and the sign flag keep just the latest build.
 */
#ifndef HALMIRET_QT_TEST_PAYWALLET_H
#define HALMIRET_QT_TEST_PAYWALLET_H

// A wallet and a node for the payment tests: the coin wallet whose transaction building, PSBT
// filling, committing, earlier-payment lookup and fee bumping are scripted by the test and
// recorded; a node that records broadcasts and RPC calls and answers them as told; and a fixture
// that opens a wallet model with a settings model over both.

#include <qt/clientmodel.h>
#include <qt/optionsmodel.h>
#include <qt/test/coinwallet.h>
#include <qt/walletmodel.h>

#include <json/univalue.h>
#include <psbt.h>
#include <wallet/recipient.h>

#include <functional>
#include <memory>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

/** A hash with only its lowest byte set to 1. */
inline uint256 OneHash()
{
    // The first stored byte is the least significant one, so the hash prints as 63 zeros followed
    // by a 1.
    uint256 hash;
    hash.data()[0] = 1;
    return hash;
}

// A fresh wallet has no m_built, so building fails, while committing and fee bumping succeed; a
// test sets only what differs in its case.
class PayWallet : public CoinWallet
{
public:
    /** What buildTransaction gives: a transaction, or none with the error below. */
    CTransactionRef m_built;
    // Handed out by failed builds as well as successful ones, so a test can pair an error with a
    // fee.
    CAmount m_built_fee{0};
    // Reaches the caller only when a build succeeds; after a failure the caller's own value
    // stands. The default of -1 means no change output.
    int m_built_change_pos{-1};
    std::string m_build_error{"Insufficient funds"};
    /** Not empty: commitBuiltTransaction fails with it and stores nothing. */
    std::string m_commit_error;
    // Empty leaves CoinWallet's limit in force; any set value replaces it, zero included.
    std::optional<CAmount> m_max_fee;
    OutputType m_default_type{OutputType::MLDSA87};
    /** Answers fillPsbt; the default leaves the PSBT, counts nothing and reports incomplete. */
    std::function<std::optional<common::PSBTError>(int, bool, bool, size_t*, PartiallySignedTransaction&, bool&)> m_fill;
    // Address, transaction and index of each earlier payment. Entries are replayed in this order,
    // and an address listed twice is reported twice.
    std::vector<std::tuple<std::string, CTransactionRef, uint32_t>> m_usage;
    /** The records' metadata by txid, for the earlier-payment lookup; statuses are m_statuses. */
    std::map<uint256, interfaces::WalletValueMap> m_usage_metadata;
    // Txids that getTransactionDetails reports as being in the mempool.
    std::set<uint256> m_in_mempool;
    // One answer for whatever output is asked about, so by default each counts as foreign.
    wallet::isminetype m_output_mine{wallet::ISMINE_NO};
    // Fee bumping.
    bool m_bump_ok{true};
    // With these defaults a bump raises the fee by 3000 - 1000 = 2000.
    CAmount m_old_fee{1000};
    CAmount m_new_fee{3000};
    bool m_sign_bump_ok{true};

    // What the tests read.
    std::vector<wallet::CRecipient> m_build_recipients;
    // Empty until the first build, which tells "never built" apart from "built without signing".
    std::optional<bool> m_build_sign;
    int m_build_calls{0};
    // Runs parallel to m_committed: the form at index i belongs to the transaction at index i.
    std::vector<interfaces::WalletOrderForm> m_committed_forms;
    std::vector<CTransactionRef> m_committed;
    std::vector<std::tuple<CTxDestination, std::string, wallet::AddressPurpose>> m_book_writes;
    std::vector<std::pair<int, bool>> m_fills;
    int m_bump_commits{0};

    // Records the request before choosing the outcome, so failed builds are counted too. The coin
    // control is ignored.
    util::Result<CTransactionRef> buildTransaction(const std::vector<wallet::CRecipient>& recipients, const wallet::CCoinControl&,
                                                   bool sign, int& change_pos, CAmount& fee) override
    {
        ++m_build_calls;
        m_build_recipients = recipients;
        m_build_sign = sign;
        if (!m_built) {
            fee = m_built_fee;
            return util::Error{Untranslated(m_build_error)};
        }
        change_pos = m_built_change_pos;
        fee = m_built_fee;
        return m_built;
    }
    util::Result<void> commitBuiltTransaction(CTransactionRef tx, interfaces::WalletValueMap,
                                              interfaces::WalletOrderForm order_form) override
    {
        if (!m_commit_error.empty()) return util::Error{Untranslated(m_commit_error)};
        m_committed.push_back(tx);
        m_committed_forms.push_back(std::move(order_form));
        return {};
    }
    bool setAddressBookEntry(const CTxDestination& dest, const std::string& label, wallet::AddressPurpose purpose) override
    {
        m_book_writes.emplace_back(dest, label, purpose);
        // The base is named explicitly because an unqualified call would recurse. The write was
        // recorded first, so it is listed whatever the base returns.
        return FakeWallet::setAddressBookEntry(dest, label, purpose);
    }
    // Runs the callback synchronously for each entry whose address was asked for, and returns
    // whether there was one.
    bool findAddressUsage(const std::vector<std::string>& addresses,
                          std::function<void(const std::string&, const interfaces::WalletTx&, uint32_t)> callback) override
    {
        bool found{false};
        for (const auto& [address, tx, index] : m_usage) {
            if (std::find(addresses.begin(), addresses.end(), address) == addresses.end()) continue;
            interfaces::WalletTx wtx;
            wtx.tx = tx;
            // The lock time doubles as the record's time: a transaction with nLockTime 1000 is
            // reported with time 1000.
            wtx.time = int64_t(tx->nLockTime);
            if (const auto it = m_usage_metadata.find(tx->GetHash().ToUint256()); it != m_usage_metadata.end()) wtx.metadata = it->second;
            callback(address, wtx, index);
            found = true;
        }
        return found;
    }
    interfaces::WalletTx getTransactionDetails(const uint256& txid, interfaces::WalletTxStatus& status, interfaces::WalletOrderForm&,
                                               bool& in_mempool, int&) override
    {
        // Without an entry for the txid, the status stays as the caller passed it; the mempool
        // flag is written either way.
        if (const auto it = m_statuses.find(txid); it != m_statuses.end()) status = it->second;
        in_mempool = m_in_mempool.contains(txid);
        return getTransactionRecord(txid);
    }
    std::optional<common::PSBTError> fillPsbt(int sighash, bool sign, bool bip32derivs, size_t* n_signed,
                                              PartiallySignedTransaction& psbtx, bool& complete) override
    {
        m_fills.emplace_back(sighash, sign);
        // A set m_fill takes over entirely, so it must write the signed count and the complete
        // flag itself.
        if (m_fill) return m_fill(sighash, sign, bip32derivs, n_signed, psbtx, complete);
        if (n_signed) *n_signed = 0;
        complete = false;
        return std::nullopt;
    }
    bool createFeeBump(const uint256&, const wallet::CCoinControl&, std::vector<bilingual_str>& errors, CAmount& old_fee,
                       CAmount& new_fee, CMutableTransaction& mtx) override
    {
        // A refusal leaves both fees and the transaction untouched and only adds an error.
        if (!m_bump_ok) {
            errors.push_back(Untranslated("Transaction has descendants in the wallet"));
            return false;
        }
        old_fee = m_old_fee;
        new_fee = m_new_fee;
        // Without m_built the bump still succeeds, with an empty transaction.
        mtx = m_built ? CMutableTransaction{*m_built} : CMutableTransaction{};
        return true;
    }
    bool signFeeBump(CMutableTransaction&) override { return m_sign_bump_ok; }
    bool commitFeeBump(const uint256&, CMutableTransaction&&, std::vector<bilingual_str>&, uint256& bumped) override
    {
        ++m_bump_commits;
        // Each committed bump reports the same txid, so a test can compare with OneHash().
        bumped = OneHash();
        return true;
    }
    wallet::isminetype isMineOutput(const CTxOut&) override { return m_output_mine; }
    OutputType defaultAddressType() override { return m_default_type; }
    CAmount defaultMaxTxFee() override { return m_max_fee.value_or(CoinWallet::defaultMaxTxFee()); }
};

class PayNode : public CoinNode
{
public:
    // Broadcasts.
    node::TransactionError m_submit_result{node::TransactionError::OK};
    // One entry per broadcast, holding an amount or a fee rate, whichever the caller passed.
    std::vector<std::variant<CAmount, CFeeRate>> m_submit_max_fees;
    // RPC: the reply, or the JSON value to throw, or (neither) a std::runtime_error.
    std::optional<UniValue> m_rpc_reply;
    std::optional<UniValue> m_rpc_throw;
    std::vector<std::tuple<std::string, std::string, std::string>> m_rpc_calls;

    node::TransactionError submitTransaction(CTransactionRef, const std::variant<CAmount, CFeeRate>& max_tx_fee, std::string&) override
    {
        m_submit_max_fees.push_back(max_tx_fee);
        return m_submit_result;
    }
    UniValue runRpcCommand(const std::string& command, const UniValue& params, const std::string& uri) override
    {
        m_rpc_calls.emplace_back(command, params.Serialize(), uri);
        // The reply is checked first, so m_rpc_reply must be empty for a call to throw. The call
        // is already recorded by then, so failed ones are listed as well.
        if (m_rpc_reply) return *m_rpc_reply;
        if (m_rpc_throw) throw *m_rpc_throw;
        throw std::runtime_error("connection lost");
    }
};

using PayFixture = SettingsWalletModelFixture<PayNode, PayWallet>;

#endif
