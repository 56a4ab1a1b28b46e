#ifndef HALMIRET_WALLET_RECEIVE_H
#define HALMIRET_WALLET_RECEIVE_H

// What a wallet's transactions are worth to it: for an ownership filter, how much a transaction
// pays to the wallet (credit), how much of the wallet's coins it spends (debit), how much comes
// back as change and how much of what it paid is still unspent (available credit); whether an
// unconfirmed transaction can be trusted; and built on these, the balance record the interface
// polls, the balance of each address, the groups of addresses linked by common ownership, and the
// flow balance of the balance command.
//
// Amounts are checked against the money range (0 to 21,000,000 coins); one outside it raises a
// std::runtime_error "<function>: value out of range" and nothing is cached for that call.
// Filters are 0 to 7 (wallet/ismine.h); a larger one stops the process.
//
// Debit, credit, immature credit and available credit are cached on the wallet transaction per
// filter, and its change once; the wallet clears those caches whenever what they depend on
// changes. Trust, depth and maturity are never cached.
//
// Locking: "takes the lock" means the function locks the wallet itself (the lock is recursive);
// every other function expects its caller to hold the wallet lock.

#include <primitives/transaction.h>
#include <script/addresstype.h>
#include <util/amount.h>
#include <util/uint256.h>
#include <wallet/ismine.h>
#include <wallet/transaction.h>

#include <map>
#include <set>

namespace wallet {

class CWallet;

/** The ownership of the output `txin` spends; ISMINE_NO when that is no wallet output. */
isminetype InputIsMine(const CWallet& wallet, const CTxIn& txin);
/** Every input's ownership matches `filter` (true without inputs). Takes the lock. */
bool AllInputsMine(const CWallet& wallet, const CTransaction& tx, const isminefilter& filter);

/** The output's value when its ownership matches `filter`, else 0. Takes the lock. */
CAmount OutputGetCredit(const CWallet& wallet, const CTxOut& txout, const isminefilter& filter);
/** OutputGetCredit over the outputs. */
CAmount TxGetCredit(const CWallet& wallet, const CTransaction& tx, const isminefilter& filter);

/** An owned script without destination, or whose destination has no labelled entry. */
bool ScriptIsChange(const CWallet& wallet, const CScript& script);
bool OutputIsChange(const CWallet& wallet, const CTxOut& txout);
/** The output's value when it is change, else 0. */
CAmount OutputGetChange(const CWallet& wallet, const CTxOut& txout);
/** OutputGetChange over the outputs. Takes the lock. */
CAmount TxGetChange(const CWallet& wallet, const CTransaction& tx);
/** TxGetChange, computed once per clearing of the caches. */
CAmount CachedTxGetChange(const CWallet& wallet, const CWalletTx& wtx);

/** The cached amount of `kind` for `filter`, computed and stored when absent (DEBIT through
 *  CWallet::GetDebit, CREDIT and IMMATURE_CREDIT through TxGetCredit). */
CAmount GetCachedAmount(const CWallet& wallet, const CWalletTx& wtx, CWalletTx::AmountKind kind,
                        const isminefilter& filter);
/** 0 without inputs or for a filter without ownership bits; else the debit, cached under the
 *  filter's ownership bits. */
CAmount CachedTxGetDebit(const CWallet& wallet, const CWalletTx& wtx, const isminefilter& filter);
/** CachedTxGetDebit is above 0. */
bool CachedTxIsFromMe(const CWallet& wallet, const CWalletTx& wtx, const isminefilter& filter);
/** 0 for an immature coinbase or a filter without ownership bits; else the credit. */
CAmount CachedTxGetCredit(const CWallet& wallet, const CWalletTx& wtx, const isminefilter& filter);
/** The credit of a confirmed immature coinbase, else 0. */
CAmount CachedTxGetImmatureCredit(const CWallet& wallet, const CWalletTx& wtx, const isminefilter& filter);
/** The credit of the unspent outputs (leaving out outputs at used destinations on an
 *  avoid-reuse wallet unless `filter` has ISMINE_USED); 0 for an immature coinbase. Cached only
 *  for filters with exactly one ownership bit. Range error: "CachedTxGetAvailableCredit : value
 *  out of range". */
CAmount CachedTxGetAvailableCredit(const CWallet& wallet, const CWalletTx& wtx, const isminefilter& filter);

/** Confirmed; or, with spend-zero-conf-change on, from the wallet, in the pool and spending only
 *  spendable outputs of transactions trusted by this same rule. `trusted_parents` holds the
 *  parents already proven trusted and gains those proven now. */
bool CachedTxIsTrusted(const CWallet& wallet, const CWalletTx& wtx, std::set<uint256>& trusted_parents);
/** The same with a fresh set. Takes the lock. */
bool CachedTxIsTrusted(const CWallet& wallet, const CWalletTx& wtx);

/** The balance record the interface polls. */
struct Balance {
    CAmount m_mine_trusted{0};           //!< available credit of spendable outputs in trusted transactions
    CAmount m_mine_untrusted_pending{0}; //!< the same in untrusted unconfirmed pool transactions
    CAmount m_mine_immature{0};          //!< credit of spendable outputs in immature coinbases
    CAmount m_watchonly_trusted{0};
    CAmount m_watchonly_untrusted_pending{0};
    CAmount m_watchonly_immature{0};
};

/** The balance over all transactions; trusted ones count from `min_depth` confirmations. With
 *  `avoid_reuse`, outputs at used destinations are left out on an avoid-reuse wallet. Takes the
 *  lock. */
Balance TallyBalance(const CWallet& wallet, int min_depth = 0, bool avoid_reuse = true);

/** The unspent value of every owned destination of trusted, mature transactions (0 when all
 *  is spent). Takes the lock. */
std::map<CTxDestination, CAmount> GetAddressBalances(const CWallet& wallet);

/** The groups of destinations linked by being spent together or by change: a transaction that
 *  spends owned outputs joins their destinations and those of its unlabelled owned outputs.
 *  The spends are read from the transactions' spender links, not looked up input by input. */
std::set<std::set<CTxDestination>> GetAddressGroupings(const CWallet& wallet);

/** What the wallet received under `filter` from `min_depth` confirmations, less what it sent
 *  away (the balance command's "*"); can be negative. Needs a processed block and the chain.
 *  Takes the lock. */
CAmount TallyFlowBalance(const CWallet& wallet, const isminefilter& filter, int min_depth);

} // namespace wallet

#endif // HALMIRET_WALLET_RECEIVE_H
