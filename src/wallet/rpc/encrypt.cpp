/*
 * Serves four commands that move a wallet between plain, encrypted, unlocked and locked states. A
 * timed unlock stores a relock time in the wallet under the wallet lock, then starts a timer that
 * carries the same number. When the timer fires, the relock goes ahead if the stored number still
 * matches, so a newer unlock or a manual lock cancels an older timer by changing that one field.
 * The three other handlers take the lock-state mutex before the wallet lock, the same order as the
 * relock, and refuse early while a rescan with a passphrase is running.
 */
#include <wallet/rpc/encrypt.h>

#include <interfaces/chain.h>
#include <json/univalue.h>
#include <rpc/protocol.h>
#include <rpc/request.h>
#include <util/result.h>
#include <util/scheduler.h>
#include <util/secure.h>
#include <util/sync.h>
#include <util/time.h>
#include <util/tinyformat.h>
#include <wallet/context.h>
#include <wallet/crypter.h>
#include <wallet/rpc/util.h>
#include <wallet/scriptpubkeyman_legacy.h>
#include <wallet/wallet.h>
#include <wallet/walletdb_records.h>

#include <chrono>
#include <string>

namespace wallet {

namespace {

//! Timeouts above this are cut to it (about three years).
constexpr int64_t MAX_UNLOCK_SECONDS{100'000'000};
//! How long a relock that found the lock-state mutex taken waits before it tries again.
constexpr std::chrono::milliseconds RELOCK_RETRY{1000};
//! Enough for any passphrase people type, so the copy is never reallocated (and left behind).
constexpr size_t PASSPHRASE_RESERVE{100};

// Shared by the handlers that take a passphrase, so an empty one gets the same text from
// unlocking, changing and encrypting.
constexpr const char* EMPTY_PASSPHRASE_TEXT{"passphrase cannot be empty"};
constexpr const char* WRONG_PASSPHRASE_TEXT{"Error: The wallet passphrase entered was incorrect."};
constexpr const char* EXAMPLE_PASSPHRASE{"\"my pass phrase\""};

// Marked noreturn, so the code after a failed check can rely on the condition it tested without an
// else branch.
[[noreturn]] void Refuse(int code, const std::string& message) { throw MakeRpcErrorObject(code, message); }

/** The passphrase argument copied into locked memory. The request's own text is not ours. */
SecureString CopyPassphrase(const UniValue& value, const char* name)
{
    // A reference, so this step makes no further copy of the secret in ordinary memory.
    const std::string& text = value.GetValStr();
    // The limit is tested before the copy is made, and a passphrase of exactly
    // MAX_PASSPHRASE_BYTES passes. The message gives the argument's name and the limit but leaves
    // out the text itself.
    if (text.size() > MAX_PASSPHRASE_BYTES) {
        Refuse(RPC_INVALID_PARAMETER, tinyformat::format("%s is longer than %u bytes", name, MAX_PASSPHRASE_BYTES));
    }
    SecureString passphrase;
    // Must come before the assign: a string that grows later moves to a new buffer. Text longer
    // than the reserve still fits, because assign learns the full size at once and allocates a
    // single time.
    passphrase.reserve(PASSPHRASE_RESERVE);
    // Copies by length, not up to a terminator, so zero bytes inside the passphrase survive.
    // HasZeroByte depends on that to choose its longer error text.
    passphrase.assign(text.data(), text.size());
    return passphrase;
}

// Used after a passphrase has been refused, to pick the message. A zero byte is no reason for
// refusal in itself.
bool HasZeroByte(const SecureString& passphrase) { return passphrase.find('\0') != SecureString::npos; }

/** The text of the refusal a running passphrase rescan gives for an action. */
std::string RescanRefusal(const std::string& action)
{
    // The action completes the sentence, for example "locking the wallet" gives "... call
    // `abortrescan` before locking the wallet."
    return "Error: the wallet is currently being used to rescan the blockchain for related transactions. Please "
           "call `abortrescan` before " +
           action + ".";
}

} // namespace

// Runs in up to three places: on the timer's thread when there is no scheduler, on the scheduler's
// thread after the hand-over, and there again for each retry. The relock time serves as a ticket
// for one unlock and is compared for equality; the clock is not read, so running late does no
// harm.
void RelockWhenDue(const std::weak_ptr<CWallet>& weak_wallet, int64_t relock_time, CScheduler* scheduler)
{
    // Declared before the lock guards, so it is released after them. If this turns out to be the
    // last reference, the wallet and its mutexes are destroyed once they are no longer held.
    const std::shared_ptr<CWallet> wallet = weak_wallet.lock();
    if (!wallet) return;
    // A rescan holds the lock-state mutex for as long as it scans; the scheduler thread also
    // delivers the node's notifications, so it must not sit waiting for it.
    TRY_LOCK(wallet->m_relock_mutex, relock_guard);
    if (!relock_guard) {
        // The retry carries the same relock time. If the wallet is unlocked again during the wait,
        // the next attempt finds another number and leaves the newer unlock in force. Capturing
        // the weak pointer keeps a waiting retry from holding an unloaded wallet in memory.
        if (scheduler) {
            scheduler->ScheduleAfterDelay([weak_wallet, relock_time, scheduler] { RelockWhenDue(weak_wallet, relock_time, scheduler); },
                                          RELOCK_RETRY);
            return;
        }
        // With no scheduler there is nowhere to put a retry, so this thread waits for the mutex.
        // The guard made by TRY_LOCK is reused and releases it at the end like a normal lock.
        relock_guard.lock();
    }
    // Taken second, after the lock-state mutex. The comparison, the relock and the reset happen
    // under this one lock, so an unlock cannot slip in between and be undone.
    LOCK(wallet->m_wallet_mutex);
    // A later unlock, or a walletlock, owns the relock now.
    if (wallet->m_relock_time != relock_time) return;
    // The keys go first and the time is cleared after. Zero then stands for "no relock pending",
    // which a timer left over from an earlier unlock will not match.
    wallet->Relock();
    wallet->m_relock_time = 0;
}

// Works in two stages: check the passphrase and store the relock time under the wallet lock, then
// start the timer without it. The lock-state mutex is not taken on the successful path, so
// unlocking does not wait for a rescan that holds it.
RPCHelpMan walletpassphrase()
{
    return RPCHelpMan{
        "walletpassphrase",
        "\nStores the wallet decryption key in memory for 'timeout' seconds.\n"
        "This is needed prior to performing transactions related to private keys such as sending coins\n"
        "\n"
        "Note:\n"
        "Issuing the walletpassphrase command while the wallet is already unlocked will set a new unlock\n"
        "time that overrides the old one.\n",
        {
            {"passphrase", RPCArg::Type::STR, RPCArg::Presence::REQUIRED, "The wallet passphrase"},
            {"timeout", RPCArg::Type::NUM, RPCArg::Presence::REQUIRED,
             "The time to keep the decryption key in seconds; capped at 100000000 (~3 years)."},
        },
        RPCResult{RPCResult::Type::JSON_NULL, "", ""},
        RPCHelpExamples{"\nUnlock the wallet for 60 seconds\n" +
                        FormatCliHelpExample("walletpassphrase", std::string{EXAMPLE_PASSPHRASE} + " 60") +
                        "\nLock the wallet again (before 60 seconds)\n" + FormatCliHelpExample("walletlock", "") +
                        "\nAs a JSON-RPC call\n" +
                        FormatRpcHelpExample("walletpassphrase", std::string{EXAMPLE_PASSPHRASE} + ", 60")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> wallet = GetWalletForJSONRPCRequest(request);
            // Held until the timer is in place, so that two unlocks of one wallet cannot cross.
            LOCK(wallet->m_unlock_mutex);
            // Both values outlive the inner scope because the timer is set up after the wallet
            // lock has been released.
            int64_t timeout;
            int64_t relock_time;
            {
                // The scope ends before the timer is started. The catch block below takes the
                // lock-state mutex and then the wallet lock; still holding the wallet lock there
                // would reverse that order and could deadlock with a relock.
                LOCK(wallet->m_wallet_mutex);
                if (!wallet->IsCrypted()) {
                    Refuse(RPC_WALLET_WRONG_ENC_STATE,
                           "Error: running with an unencrypted wallet, but walletpassphrase was called.");
                }
                // Declared after the lock, so it is wiped before the lock is let go.
                const SecureString passphrase = CopyPassphrase(request.params[0], "passphrase");
                timeout = request.params[1].getInt<int64_t>();
                // Zero is accepted and asks for a relock as soon as the timer can run.
                if (timeout < 0) Refuse(RPC_INVALID_PARAMETER, "Timeout cannot be negative.");
                // Cutting the value here also keeps the later addition to the current time from
                // overflowing. A timeout of 9223372036854775807 becomes 100000000 before it is
                // added.
                if (timeout > MAX_UNLOCK_SECONDS) timeout = MAX_UNLOCK_SECONDS;
                // Checked after the timeout, so a call with both a negative timeout and an empty
                // passphrase is told about the timeout.
                if (passphrase.empty()) Refuse(RPC_INVALID_PARAMETER, EMPTY_PASSPHRASE_TEXT);
                if (!wallet->UnlockWithPassphrase(passphrase)) {
                    if (HasZeroByte(passphrase)) {
                        Refuse(RPC_WALLET_PASSPHRASE_INCORRECT,
                               "Error: The wallet passphrase entered is incorrect. It contains a null character (ie - a "
                               "zero byte). If the passphrase was set with a version of this software prior to 25.0, "
                               "please try again with only the characters up to — but not including — the first null "
                               "character. If this is successful, please set a new passphrase to avoid this issue in "
                               "the future.");
                    }
                    Refuse(RPC_WALLET_PASSPHRASE_INCORRECT, WRONG_PASSPHRASE_TEXT);
                }
                // The wallet now holds its master key: nothing may leave before the relock is set.
                wallet->TopUpKeypoolsIfPossible();
                // The time is read after the unlock and the keypool top-up, so slow work there
                // does not shorten the period. At time 1000 with a timeout of 60 the wallet stores
                // 1060, and the timer later looks for exactly 1060.
                relock_time = GetTimeSeconds() + timeout;
                wallet->m_relock_time = relock_time;
            }

            // The timer runs on the thread that serves every RPC timer (the HTTP event loop): it
            // only passes the relock on to the wallets' scheduler thread.
            const std::weak_ptr<CWallet> weak_wallet = wallet;
            CScheduler* scheduler = EnsureWalletContext(request.context).scheduler;
            // Holds the weak pointer, the relock time and the scheduler by value, since it runs
            // long after this handler has returned.
            auto hand_over = [weak_wallet, relock_time, scheduler] {
                // Without a scheduler the relock runs directly on the timer's thread and may block
                // there.
                if (!scheduler) return RelockWhenDue(weak_wallet, relock_time, nullptr);
                scheduler->ScheduleAfterDelay([weak_wallet, relock_time, scheduler] { RelockWhenDue(weak_wallet, relock_time, scheduler); },
                                              std::chrono::milliseconds{0});
            };
            try {
                // The timer is given the length in seconds, not the stored time. The name contains
                // the wallet's name, so timers of different wallets do not replace one another.
                wallet->chain().rpcRunLater(tinyformat::FormatToString("lockwallet(%s)", wallet->m_name), hand_over, timeout);
            } catch (...) {
                // Without a timer the wallet would stay unlocked for good: lock it before the
                // error leaves.
                LOCK2(wallet->m_relock_mutex, wallet->m_wallet_mutex);
                // Relocking needs no comparison here: the unlock mutex is still held, so no other
                // walletpassphrase call can have stored a time of its own.
                wallet->Relock();
                wallet->m_relock_time = 0;
                // Passes on the original exception once the wallet is locked, so the caller learns
                // why the timer could not be set.
                throw;
            }
            return UniValue{};
        }};
}

RPCHelpMan walletlock()
{
    return RPCHelpMan{
        "walletlock",
        "\nRemoves the wallet encryption key from memory, locking the wallet.\n"
        "After calling this method, you will need to call walletpassphrase again\n"
        "before being able to call any methods which require the wallet to be unlocked.\n",
        {},
        RPCResult{RPCResult::Type::JSON_NULL, "", ""},
        RPCHelpExamples{"\nSet the passphrase for 2 minutes to perform a transaction\n" +
                        FormatCliHelpExample("walletpassphrase", std::string{EXAMPLE_PASSPHRASE} + " 120") +
                        "\nPerform a send (requires passphrase set)\n" +
                        FormatCliHelpExample("sendtoaddress", "\"" + HelpExampleAddresses()[0] + "\" 1.0") +
                        "\nClear the passphrase since we are done before 2 minutes is up\n" +
                        FormatCliHelpExample("walletlock", "") + "\nAs a JSON-RPC call\n" +
                        FormatRpcHelpExample("walletlock", "")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> wallet = GetWalletForJSONRPCRequest(request);
            if (!wallet->IsCrypted()) {
                Refuse(RPC_WALLET_WRONG_ENC_STATE, "Error: running with an unencrypted wallet, but walletlock was called.");
            }
            // Tested before the mutexes are taken. A rescan keeps the lock-state mutex until it
            // ends, so locking first would leave the caller waiting through the scan instead of
            // getting this refusal.
            if (wallet->m_scanning_with_passphrase) Refuse(RPC_WALLET_ERROR, RescanRefusal("locking the wallet"));
            // Same order as in RelockWhenDue: lock-state mutex, then wallet lock.
            LOCK2(wallet->m_relock_mutex, wallet->m_wallet_mutex);
            wallet->Relock();
            // A pending relock timer finds 0 and leaves the wallet alone.
            wallet->m_relock_time = 0;
            return UniValue{};
        }};
}

RPCHelpMan walletpassphrasechange()
{
    return RPCHelpMan{
        "walletpassphrasechange",
        "\nChanges the wallet passphrase from 'oldpassphrase' to 'newpassphrase'.\n",
        {
            {"oldpassphrase", RPCArg::Type::STR, RPCArg::Presence::REQUIRED, "The current passphrase"},
            {"newpassphrase", RPCArg::Type::STR, RPCArg::Presence::REQUIRED, "The new passphrase"},
        },
        RPCResult{RPCResult::Type::JSON_NULL, "", ""},
        RPCHelpExamples{FormatCliHelpExample("walletpassphrasechange", "\"old one\" \"new one\"") +
                        FormatRpcHelpExample("walletpassphrasechange", "\"old one\", \"new one\"")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> wallet = GetWalletForJSONRPCRequest(request);
            if (!wallet->IsCrypted()) {
                Refuse(RPC_WALLET_WRONG_ENC_STATE,
                       "Error: running with an unencrypted wallet, but walletpassphrasechange was called.");
            }
            // As in walletlock, this has to precede LOCK2 for the caller to get an answer while
            // the scan is running.
            if (wallet->m_scanning_with_passphrase) Refuse(RPC_WALLET_ERROR, RescanRefusal("changing the passphrase"));
            LOCK2(wallet->m_relock_mutex, wallet->m_wallet_mutex);
            // The copies are made after the locks are taken, so on return or on a throw they are
            // wiped before the locks are released.
            const SecureString old_passphrase = CopyPassphrase(request.params[0], "oldpassphrase");
            const SecureString new_passphrase = CopyPassphrase(request.params[1], "newpassphrase");
            if (old_passphrase.empty() || new_passphrase.empty()) Refuse(RPC_INVALID_PARAMETER, EMPTY_PASSPHRASE_TEXT);
            const PassphraseChange outcome = wallet->ChangePassphrase(old_passphrase, new_passphrase);
            // Kept apart from a wrong passphrase: here the failure is in storing the result, so
            // the reply carries the database's own failure text and says that the old passphrase
            // still applies.
            if (outcome == PassphraseChange::NOT_STORED) {
                Refuse(RPC_WALLET_ERROR,
                       "Error: " + wallet->GetDatabase().WriteFailureText() + ". The passphrase was not changed.");
            }
            if (outcome == PassphraseChange::WRONG_PASSPHRASE) {
                // The old passphrase alone is examined, because it is the one that was compared
                // and failed.
                if (HasZeroByte(old_passphrase)) {
                    Refuse(RPC_WALLET_PASSPHRASE_INCORRECT,
                           "Error: The old wallet passphrase entered is incorrect. It contains a null character (ie - a "
                           "zero byte). If the old passphrase was set with a version of this software prior to 25.0, "
                           "please try again with only the characters up to — but not including — the first null "
                           "character.");
                }
                Refuse(RPC_WALLET_PASSPHRASE_INCORRECT, WRONG_PASSPHRASE_TEXT);
            }
            return UniValue{};
        }};
}

RPCHelpMan encryptwallet()
{
    return RPCHelpMan{
        "encryptwallet",
        "\nEncrypts the wallet with 'passphrase'. This is for first time encryption.\n"
        "After this, any calls that interact with private keys such as sending or signing \n"
        "will require the passphrase to be set prior the making these calls.\n"
        "Use the walletpassphrase call for this, and then walletlock call.\n"
        "If the wallet is already encrypted, use the walletpassphrasechange call.\n"
        "** IMPORTANT **\n"
        "For security reasons, the encryption process will generate a new HD seed, resulting\n"
        "in the creation of a fresh set of active descriptors. Therefore, it is crucial to\n"
        "securely back up the newly generated wallet file using the backupwallet RPC.\n",
        {
            {"passphrase", RPCArg::Type::STR, RPCArg::Presence::REQUIRED,
             "The pass phrase to encrypt the wallet with. It must be at least 1 character, but should be long."},
        },
        RPCResult{RPCResult::Type::STR, "", "A string with further instructions"},
        RPCHelpExamples{"\nEncrypt your wallet\n" + FormatCliHelpExample("encryptwallet", EXAMPLE_PASSPHRASE) +
                        "\nNow set the passphrase to use the wallet, such as for signing or sending coins\n" +
                        FormatCliHelpExample("walletpassphrase", std::string{EXAMPLE_PASSPHRASE} + " 60") +
                        "\nNow we can do something like sign\n" +
                        FormatCliHelpExample("signmessage", "\"address\" \"test message\"") +
                        "\nNow lock the wallet again by removing the passphrase\n" +
                        FormatCliHelpExample("walletlock", "") + "\nAs a JSON-RPC call\n" +
                        FormatRpcHelpExample("encryptwallet", EXAMPLE_PASSPHRASE)},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> wallet = GetWalletForJSONRPCRequest(request);
            // Comes before the encryption check, so a wallet without private keys gets this answer
            // whatever its encryption state.
            if (wallet->IsWalletFlagSet(WALLET_FLAG_DISABLE_PRIVATE_KEYS)) {
                Refuse(RPC_WALLET_ENCRYPTION_FAILED, "Error: wallet does not contain private keys, nothing to encrypt.");
            }
            if (wallet->IsCrypted()) {
                Refuse(RPC_WALLET_WRONG_ENC_STATE, "Error: running with an encrypted wallet, but encryptwallet was called.");
            }
            if (wallet->m_scanning_with_passphrase) Refuse(RPC_WALLET_ERROR, RescanRefusal("encrypting the wallet"));
            LOCK2(wallet->m_relock_mutex, wallet->m_wallet_mutex);
            const SecureString passphrase = CopyPassphrase(request.params[0], "passphrase");
            if (passphrase.empty()) Refuse(RPC_INVALID_PARAMETER, EMPTY_PASSPHRASE_TEXT);
            const LegacyScriptPubKeyMan* legacy = wallet->LegacyKeyManager();
            // Copied by value before EncryptWallet runs, because the chain it is read from may
            // hold another seed afterwards. Without a legacy key manager the id stays null, which
            // turns off the comparison further down.
            const uint160 old_seed = legacy ? legacy->ActiveHDChain().seed_id : uint160{};
            // A failure is returned as a result, not thrown, and its reason is appended to the RPC
            // error.
            if (const util::Result<void> encrypted = wallet->EncryptWallet(passphrase); !encrypted) {
                Refuse(RPC_WALLET_ENCRYPTION_FAILED,
                       "Error: Failed to encrypt the wallet. " + util::ErrorString(encrypted).original);
            }
            // A blank wallet is given no seed: it keeps only what was imported into it.
            if (wallet->IsWalletFlagSet(WALLET_FLAG_BLANK_WALLET)) {
                return "wallet encrypted; The wallet is blank, so no new HD seed was generated. You need to make a new "
                       "backup with the backupwallet RPC.";
            }
            // An unchanged id after encryption means that the new seed did not take over. The null
            // test leaves out legacy wallets that had no seed before, where there is no old seed
            // to warn about. The encryption itself succeeded, so this is a normal reply and not an
            // error.
            if (legacy && !old_seed.IsNull() && legacy->ActiveHDChain().seed_id == old_seed) {
                return "wallet encrypted; A new HD seed could not be stored, so the old one stays in use: the one that "
                       "earlier unencrypted backups hold. Run sethdseed once the disk has room, then make a new "
                       "backup with the backupwallet RPC.";
            }
            return "wallet encrypted; The keypool has been flushed and a new HD seed was generated. You need to make a "
                   "new backup with the backupwallet RPC.";
        }};
}

} // namespace wallet
