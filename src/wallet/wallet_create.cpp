// Making a working wallet of an opened database: loading its records, the first run of a new
// wallet, the start-up options, the birth time and the attach to the chain.

#include <wallet/wallet.h>

#include <common/args.h>
#include <common/messages.h>
#include <interfaces/chain.h>
#include <policy/feerate.h>
#include <script/outputtype.h>
#include <util/check.h>
#include <util/clientversion.h>
#include <util/moneystr.h>
#include <util/translation.h>
#include <wallet/chain_tip.h>
#include <wallet/context.h>
#include <wallet/db.h>
#include <wallet/migrate_mark.h>
#include <wallet/wallet_registry.h>
#include <wallet/walletdb.h>
#include <wallet/walletutil.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>

namespace wallet {

namespace {

/** The product name in the load messages. */
constexpr const char* PRODUCT_NAME{"Halmiret"};

// Above these the options get a warning.
constexpr CAmount HIGH_FEE_RATE{1'000'000};
constexpr CAmount HIGH_APS_FEE{10'000};
constexpr CAmount HIGH_MAX_TX_FEE{COIN};

LoadOutcome Warn(bilingual_str warning, bool rescan = false)
{
    LoadOutcome outcome;
    outcome.warning = std::move(warning);
    outcome.rescan = rescan;
    return outcome;
}

LoadOutcome Fail(bilingual_str error)
{
    LoadOutcome outcome;
    outcome.error = std::move(error);
    return outcome;
}

} // namespace

LoadOutcome JudgeLoadResult(DBErrors result, const std::string& file, const std::string& write_failure)
{
    using tinyformat::FormatBilingual;
    switch (result) {
    case DBErrors::LOADED_OK:
        return {};
    case DBErrors::RESCAN_REQUIRED:
        return Warn(FormatBilingual(TranslateLiteral("Error reading %s! Transaction data may be missing or incorrect. "
                                                     "Rescanning wallet."),
                                    file),
                    /*rescan=*/true);
    case DBErrors::NONCRITICAL_PROBLEM:
        return Warn(FormatBilingual(TranslateLiteral("Error reading %s! All keys read correctly, but transaction data "
                                                     "or address metadata may be missing or incorrect."),
                                    file));
    case DBErrors::REWRITE_REQUIRED:
        return Fail(FormatBilingual(TranslateLiteral("Wallet needed to be rewritten: restart %s to complete"),
                                    PRODUCT_NAME));
    case DBErrors::SIGNER_SUPPORT_REQUIRED:
        return Fail(FormatBilingual(TranslateLiteral("Error loading %s: External signer wallet being loaded without "
                                                     "external signer support compiled"),
                                    file));
    case DBErrors::WALLET_TOO_NEW:
        return Fail(FormatBilingual(TranslateLiteral("Error loading %s: Wallet requires newer version of %s"), file,
                                    PRODUCT_NAME));
    case DBErrors::UNRECOGNIZED_DESCRIPTOR:
        return Fail(FormatBilingual(TranslateLiteral("Unrecognized descriptor found. Loading wallet %s\n\nThe wallet "
                                                     "might have been created on a newer version.\nPlease try running "
                                                     "the latest software version.\n"),
                                    file));
    case DBErrors::UNEXPECTED_LEGACY_RECORD:
        return Fail(FormatBilingual(TranslateLiteral("Unexpected legacy entry in descriptor wallet found. Loading "
                                                     "wallet %s\n\nThe wallet might have been tampered with or "
                                                     "created with malicious intent.\n"),
                                    file));
    case DBErrors::CORRUPTED:
        return Fail(FormatBilingual(TranslateLiteral("Error loading %s: Wallet corrupted"), file));
    case DBErrors::WRITE_FAILED:
        // Not "corrupted": the wallet is whole and loads once its disk takes writes again.
        return Fail(FormatBilingual(TranslateLiteral("Error loading %s: %s"), file, write_failure));
    case DBErrors::INTERRUPTED:
        // Not a fault of the file: the start ends, and the next one loads the wallet.
        return Fail(
            FormatBilingual(TranslateLiteral("Error loading %s: the load was cut short by a stop request"), file));
    case DBErrors::LOAD_FAILED:
        break;
    }
    // LOAD_FAILED and any value a newer loader might return.
    return Fail(FormatBilingual(TranslateLiteral("Error loading %s"), file));
}

namespace {

/** "-addresstype" or "-changetype": none for an empty text, else the type or the error. */
util::Result<std::optional<OutputType>> OutputTypeOption(const ArgsManager& args, const std::string& option,
                                                         const char* unknown_message)
{
    const std::string text = args.GetStringArg(option, "");
    if (text.empty()) return std::optional<OutputType>{};
    const std::optional<OutputType> type = OutputTypeFromName(text);
    if (!type) return util::Error{tinyformat::FormatBilingual(TranslateLiteral(unknown_message), text)};
    if (!IsSupportedAddressType(*type)) return util::Error{Untranslated("Address type is not valid on this chain.")};
    return std::optional<OutputType>{*type};
}

/** The high-value warning of `option` with its explanation. */
bilingual_str HighValueWarning(const std::string& option, const char* explanation)
{
    return AmountHighWarning(option) + Untranslated(" ") + TranslateLiteral(explanation);
}

} // namespace

std::shared_ptr<CWallet> CWallet::Create(WalletContext& context, const std::string& name,
                                         std::unique_ptr<WalletDatabase> database, uint64_t creation_flags,
                                         bilingual_str& error, std::vector<bilingual_str>& warnings, bool for_migration,
                                         const SecureString* passphrase)
{
    const ArgsManager& args = *Assert(context.args);
    interfaces::Chain* const chain = context.chain;
    const std::string file = database->Filename();
    const auto start = std::chrono::steady_clock::now();

    const std::shared_ptr<CWallet> wallet(new CWallet(chain, name, std::move(database)), ReleaseWallet);
    const auto fail = [&](bilingual_str message) {
        error = std::move(message);
        return std::shared_ptr<CWallet>{};
    };

    wallet->m_keypool_size = std::max<int64_t>(args.GetIntValue("-keypool", DEFAULT_KEYPOOL_SIZE), 1);
    wallet->m_walletnotify_commands = args.GetArgValues("-walletnotify");

    // A database without a single record is a wallet being made now: there is nothing to load,
    // and its first records are written below in one transaction, so that a creation cut short
    // leaves either no record or the whole new wallet. Only such a database gets a first run.
    const bool new_database = HoldsNoRecords(wallet->GetDatabase());
    // What the load would bring up to date waits until the wallet is accepted below: a file
    // refused now stays byte for byte as it was.
    LoadUpgrades upgrades;
    const DBErrors load_result = new_database
                                     ? DBErrors::LOADED_OK
                                     : wallet->LoadWallet(/*do_init_used_flag=*/0, for_migration ? nullptr : &upgrades);
    LoadOutcome load;
    if (for_migration && load_result == DBErrors::REWRITE_REQUIRED && wallet->GetDatabase().Format() == "bdb_ro") {
        // The rewrite would only drop old key-pool records, which a migration leaves behind
        // anyway; what loading skips for such a file is done in memory.
        LOCK(wallet->m_wallet_mutex);
        const bool unordered = std::any_of(wallet->mapWallet.begin(), wallet->mapWallet.end(),
                                           [](const auto& entry) { return entry.second.nOrderPos == -1; });
        if (unordered && wallet->RenumberTransactions() != DBErrors::LOADED_OK) {
            return fail(tinyformat::FormatBilingual(TranslateLiteral("Error loading %s"), file));
        }
        wallet->UpgradeLegacyKeyMetadata();
        for (const auto& [hash, wtx] : wallet->mapWallet) wallet->MarkPaidDestinations(wtx);
    } else {
        load = JudgeLoadResult(load_result, file, wallet->GetDatabase().WriteFailureText());
    }
    if (load.error) return fail(*load.error);
    if (load.warning) warnings.push_back(*load.warning);
    const bool rescan_required = load.rescan;

    const bool first_run = WITH_LOCK(wallet->m_wallet_mutex, return wallet->m_spk_managers.empty()) &&
                           !wallet->IsWalletFlagSet(WALLET_FLAG_DISABLE_PRIVATE_KEYS) &&
                           !wallet->IsWalletFlagSet(WALLET_FLAG_BLANK_WALLET);
    if (first_run && !new_database) {
        // Records but no keys where the flags promise some: a file left by a creation that was
        // cut short before its records were written together, or a wallet that lost its key
        // records. Making keys now could hide the loss of the old ones, so the file is refused
        // as it is.
        return fail(tinyformat::FormatBilingual(
            TranslateLiteral("Error loading %s: The wallet holds no keys: its creation was cut short or its key "
                             "records are lost"),
            file));
    }
    if (!first_run) {
        if (creation_flags & WALLET_FLAG_DISABLE_PRIVATE_KEYS) {
            return fail(tinyformat::FormatBilingual(
                TranslateLiteral("Error loading %s: Private keys can only be disabled during creation"), file));
        }
        if (wallet->IsWalletFlagSet(WALLET_FLAG_DISABLE_PRIVATE_KEYS)) {
            LOCK(wallet->m_wallet_mutex);
            for (const ScriptPubKeyMan* spkm : wallet->ActiveKeyManagers()) {
                if (!spkm->HasPrivateKeys()) continue;
                warnings.push_back(tinyformat::FormatBilingual(
                    TranslateLiteral("Warning: Private keys detected in wallet {%s} with disabled private keys"), file));
                break;
            }
        }
    } else {
        const bilingual_str write_failed = tinyformat::FormatBilingual(
            TranslateLiteral("Error creating %s: Unable to write the new wallet's first records"), file);
        const bool encrypt = passphrase && (creation_flags & WALLET_FLAG_DESCRIPTORS);
        CKeyingMaterial master_key;
        CMasterKey master_record;
        if (encrypt && !wallet->MakeMasterKey(*passphrase, master_key, master_record)) return fail(write_failed);
        LOCK(wallet->m_relock_mutex);
        LOCK(wallet->m_wallet_mutex);
        const bool make_keys = (creation_flags & WALLET_FLAG_EXTERNAL_SIGNER) ||
                               !(creation_flags & (WALLET_FLAG_DISABLE_PRIVATE_KEYS | WALLET_FLAG_BLANK_WALLET));
        {
            // A throw below drops the batch, which aborts the transaction: nothing is stored.
            WalletBatch batch{wallet->GetDatabase()};
            if (!batch.TxnBeginRaw() || !batch.StoreVersion(CLIENT_VERSION)) return fail(write_failed);
            wallet->RaiseMinVersion(FEATURE_CURRENT, &batch);
            wallet->InitWalletFlags(creation_flags, &batch);
            if (encrypt) {
                // Unlocked for the transaction only: the descriptors below are stored encrypted.
                constexpr uint32_t FIRST_MASTER_KEY_ID{1};
                if (!batch.StoreMasterKey(FIRST_MASTER_KEY_ID, master_record)) return fail(write_failed);
                wallet->LoadMasterKey(FIRST_MASTER_KEY_ID, master_record);
                wallet->RaiseMinVersion(FEATURE_ENCRYPTION, &batch);
                if (!wallet->AdoptMasterKey(master_key)) return fail(write_failed);
            }
            if (!wallet->IsWalletFlagSet(WALLET_FLAG_DESCRIPTORS)) {
                wallet->SetupLegacyKeyManager();
            } else if (make_keys) {
                wallet->SetupDescriptorScriptPubKeyMans(batch);
            }
            if (chain) {
                if (const std::optional<std::pair<int, uint256>> tip = ActiveTip(*chain)) {
                    wallet->SetLastBlockProcessedInMem(tip->first, tip->second);
                    // Not written, the record only makes the first load scan from an older block.
                    (void)wallet->WriteBestBlock(&batch);
                    wallet->GetDatabase().IncrementUpdateCounter();
                }
            }
            CreationStepDone("first records written, not committed");
            if (!batch.TxnCommitRaw()) return fail(write_failed);
        }
        if (encrypt) {
            // Keys of hardened derivations can be made only now, while the master key is known.
            wallet->TopUpKeypoolsIfPossible();
            wallet->ForgetMasterKey();
        }
        CreationStepDone("first records committed");
        // A legacy key manager writes its keys through batches of its own; such wallets are made
        // only by the tools and tests, never by createwallet.
        if (make_keys && !wallet->IsWalletFlagSet(WALLET_FLAG_DESCRIPTORS)) {
            for (ScriptPubKeyMan* spkm : wallet->ActiveKeyManagers()) {
                if (!spkm->SetupKeyGeneration()) return fail(TranslateLiteral("Unable to generate initial keys"));
            }
        }
    }

    if (auto type = OutputTypeOption(args, "-addresstype", "Unknown address type '%s'"); !type) {
        return fail(util::ErrorString(type));
    } else if (*type) {
        // No other thread sees the wallet yet; the lock is for the analysis, which cannot know.
        LOCK(wallet->m_wallet_mutex);
        wallet->m_default_address_type = **type;
    }
    if (auto type = OutputTypeOption(args, "-changetype", "Unknown change type '%s'"); !type) {
        return fail(util::ErrorString(type));
    } else if (*type) {
        wallet->m_default_change_type = **type;
    }

    if (args.IsArgSpecified("-mintxfee")) {
        const std::string text = args.GetStringArg("-mintxfee", "");
        const std::optional<CAmount> amount = ParseCoinAmount(text);
        if (!amount) return fail(InvalidAmountError("mintxfee", text));
        if (*amount > HIGH_FEE_RATE) {
            warnings.push_back(
                HighValueWarning("-mintxfee", "This is the minimum transaction fee you pay on every transaction."));
        }
        wallet->m_min_fee = CFeeRate{*amount};
    }

    if (args.IsArgSpecified("-maxapsfee")) {
        const std::string text = args.GetStringArg("-maxapsfee", "");
        if (text == "-1") {
            wallet->m_max_aps_fee = -1;
        } else {
            const std::optional<CAmount> amount = ParseCoinAmount(text);
            if (!amount) return fail(InvalidAmountError("maxapsfee", text));
            if (*amount > HIGH_APS_FEE) {
                warnings.push_back(HighValueWarning(
                    "-maxapsfee", "This is the maximum transaction fee you pay (in addition to the normal fee) to "
                                  "prioritize partial spend avoidance over regular coin selection."));
            }
            wallet->m_max_aps_fee = *amount;
        }
    }

    const auto dash_form_error = [](const std::string& option, const std::string& text) {
        return tinyformat::FormatBilingual(TranslateLiteral("Invalid amount for %s=<amount>: '%s'"), option, text);
    };
    if (args.IsArgSpecified("-fallbackfee")) {
        const std::string text = args.GetStringArg("-fallbackfee", "");
        const std::optional<CAmount> amount = ParseCoinAmount(text);
        if (!amount) return fail(dash_form_error("-fallbackfee", text));
        if (*amount > HIGH_FEE_RATE) {
            warnings.push_back(HighValueWarning(
                "-fallbackfee", "This is the transaction fee you may pay when fee estimates are not available."));
        }
        wallet->m_fallback_fee = CFeeRate{*amount};
    }
    wallet->m_allow_fallback_fee = wallet->m_fallback_fee.GetFeePerK() != 0;

    if (args.IsArgSpecified("-discardfee")) {
        const std::string text = args.GetStringArg("-discardfee", "");
        const std::optional<CAmount> amount = ParseCoinAmount(text);
        if (!amount) return fail(dash_form_error("-discardfee", text));
        if (*amount > HIGH_FEE_RATE) {
            warnings.push_back(HighValueWarning(
                "-discardfee", "This is the transaction fee you may discard if change is smaller than dust at this level"));
        }
        wallet->m_discard_rate = CFeeRate{*amount};
    }

    if (args.IsArgSpecified("-paytxfee")) {
        const std::string text = args.GetStringArg("-paytxfee", "");
        const std::optional<CAmount> amount = ParseCoinAmount(text);
        if (!amount) return fail(InvalidAmountError("paytxfee", text));
        if (*amount > HIGH_FEE_RATE) {
            warnings.push_back(
                HighValueWarning("-paytxfee", "This is the transaction fee you will pay if you send a transaction."));
        }
        wallet->m_pay_tx_fee = CFeeRate{*amount, 1000};
        if (chain && wallet->m_pay_tx_fee < chain->minRelayFeeRate()) {
            return fail(tinyformat::FormatBilingual(
                TranslateLiteral("Invalid amount for %s=<amount>: '%s' (must be at least %s)"), "-paytxfee", text,
                chain->minRelayFeeRate().Format()));
        }
    }

    if (args.IsArgSpecified("-maxtxfee")) {
        const std::string text = args.GetStringArg("-maxtxfee", "");
        const std::optional<CAmount> amount = ParseCoinAmount(text);
        if (!amount) return fail(InvalidAmountError("maxtxfee", text));
        if (*amount > HIGH_MAX_TX_FEE) {
            warnings.push_back(tinyformat::FormatBilingual(
                TranslateLiteral("%s is set very high! Fees this large could be paid on a single transaction."),
                "-maxtxfee"));
        }
        if (chain && CFeeRate{*amount, 1000} < chain->minRelayFeeRate()) {
            return fail(tinyformat::FormatBilingual(
                TranslateLiteral("Invalid amount for %s=<amount>: '%s' (must be at least the minrelay fee of %s to "
                                 "prevent stuck transactions)"),
                "-maxtxfee", text, chain->minRelayFeeRate().Format()));
        }
        wallet->m_default_max_tx_fee = *amount;
    }

    if (args.IsArgSpecified("-consolidatefeerate")) {
        const std::string text = args.GetStringArg("-consolidatefeerate", "");
        const std::optional<CAmount> amount = ParseCoinAmount(text);
        if (!amount) return fail(InvalidAmountError("consolidatefeerate", text));
        wallet->m_consolidate_feerate = CFeeRate{*amount};
    }

    if (chain && chain->minRelayFeeRate().GetFeePerK() > HIGH_FEE_RATE) {
        warnings.push_back(
            HighValueWarning("-minrelaytxfee", "The wallet will avoid paying less than the minimum relay fee."));
    }

    wallet->m_confirm_target =
        static_cast<unsigned int>(args.GetIntValue("-txconfirmtarget", DEFAULT_TX_CONFIRM_TARGET));
    wallet->m_spend_zero_conf_change = args.GetBoolValue("-spendzeroconfchange", DEFAULT_SPEND_ZEROCONF_CHANGE);
    // Under the lock, like "-addresstype" above.
    WITH_LOCK(wallet->m_wallet_mutex, wallet->m_signal_rbf = args.GetBoolValue("-walletrbf", DEFAULT_WALLET_RBF));

    if (!new_database && !for_migration && load_result == DBErrors::LOADED_OK) {
        // The upgrades first: the failure text is read once they have met it (the order in which
        // a call's arguments are evaluated is the compiler's).
        const DBErrors upgrade_result = WalletBatch{wallet->GetDatabase()}.ApplyLoadUpgrades(wallet.get(), upgrades);
        const LoadOutcome upgraded = JudgeLoadResult(upgrade_result, file, wallet->GetDatabase().WriteFailureText());
        if (upgraded.error) return fail(*upgraded.error);
        if (upgraded.warning) warnings.push_back(*upgraded.warning);
    }

    wallet->WalletLogPrintf("Wallet completed loading in %15dms\n",
                            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                                .count());

    wallet->TopUpKeypoolsIfPossible();

    {
        LOCK(wallet->m_wallet_mutex);
        std::optional<int64_t> first_key_time;
        for (const ScriptPubKeyMan* spkm : wallet->AllKeyManagers()) {
            const int64_t time = spkm->FirstKeyTime();
            first_key_time = first_key_time ? std::min(*first_key_time, time) : time;
        }
        if (first_key_time) wallet->LowerBirthTime(*first_key_time);
    }

    if (chain && !AttachChain(wallet, *chain, rescan_required, error, warnings)) {
        wallet->DetachChainNotifications();
        return std::shared_ptr<CWallet>{};
    }

    {
        LOCK(wallet->m_wallet_mutex);
        wallet->m_broadcast_transactions = args.GetBoolValue("-walletbroadcast", true);
        wallet->WalletLogPrintf("setKeyPool.size() = %u\n", wallet->KeypoolSize());
        wallet->WalletLogPrintf("mapWallet.size() = %u\n", wallet->mapWallet.size());
        wallet->WalletLogPrintf("m_address_book.size() = %u\n", wallet->m_address_book.size());
    }
    return wallet;
}

void CWallet::SetDefaultAddressType(OutputType type)
{
    LOCK(m_wallet_mutex);
    m_default_address_type = type;
}

void CWallet::SetSignalRbf(bool signal_rbf)
{
    LOCK(m_wallet_mutex);
    m_signal_rbf = signal_rbf;
}

} // namespace wallet
