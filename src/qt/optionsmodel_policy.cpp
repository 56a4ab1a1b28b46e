// The settings model's live policy options: the memory pool's options, the relay values of the
// process, the orphan limit and the block-creation options, read from and written into the
// running node. Every write is also stored (settings file, read-write configuration file or
// forced value) for the next start; a value the read-write configuration file refuses is not
// applied. The pool's options change only through its locked methods; a lowered size limit or
// expiry trims the pool within the same locks.

#include <qt/optionsmodel.h>

#include <common/args.h>
#include <interfaces/node.h>
#include <kernel/cs_main.h>
#include <net.h>
#include <net_processing.h>
#include <node/context.h>
#include <node/mempool_args.h>
#include <policy/settings.h>
#include <txmempool.h>
#include <util/check.h>
#include <util/moneystr.h>
#include <util/sync.h>
#include <validation.h>
#include <validation_mempool.h>
#include <util/tinyformat.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>

namespace {

/** Largest fee-estimate target of the dynamic dust mode, in blocks. */
constexpr uint32_t DUST_DYNAMIC_MAX_TARGET{1008};

// The text form used for yes/no options in the read-write configuration file. Callers whose option
// means the opposite of the file's key pass the negated flag.
std::string FlagText(bool b) { return b ? "1" : "0"; }

/** `n` × `unit`, saturated to the 64-bit range (and 0 for negative `n`). */
int64_t Scaled(qlonglong n, int64_t unit)
{
    // Handling zero and negatives first leaves a positive `n` for the overflow test; `unit` must
    // be positive too, since the test divides by it.
    if (n <= 0) return 0;
    // Dividing the limit avoids doing the multiplication that could overflow. With a unit of
    // 1,000,000, 9,223,372,036,854 still multiplies, while 9,223,372,036,855 returns the 64-bit
    // maximum.
    if (n > std::numeric_limits<int64_t>::max() / unit) return std::numeric_limits<int64_t>::max();
    return n * unit;
}

// Clamps instead of truncating, so a huge value keeps its sign and stays huge. The default
// -blockmaxsize of 87,841,638,446,235, divided by 1000, comes back as 2,147,483,647.
int SaturatedInt(int64_t n)
{
    return static_cast<int>(std::clamp<int64_t>(n, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

} // namespace

// Turns the pool's replacement policy into the text that setLivePolicyOption compares against, so
// a value read here and written back selects the same policy. The node must have a pool: the
// Assert stops the program otherwise, which is why getLivePolicyOption tests for one before
// calling.
QString CanonicalMempoolReplacement(const OptionsModel& model)
{
    const node::NodeContext* context = model.node().context();
    Assert(context && context->mempool);
    switch (context->mempool->CopyOptions().rbf_policy) {
    case RBFPolicy::NEVER: return QStringLiteral("never");
    case RBFPolicy::OPT_IN: return QStringLiteral("fee,optin");
    case RBFPolicy::ALWAYS: return QStringLiteral("fee,-optin");
    }
    // The switch has no default, which lets the compiler warn when a policy is added without a
    // text. The negated string literal is false, so a value outside the enumeration stops here and
    // the return merely satisfies the signature.
    Assert(!"a known replacement policy");
    return {};
}

// The counterpart for the TRUC policy, with the same need for a pool. The three words must match
// the ones setLivePolicyOption recognises.
QString CanonicalMempoolTRUC(const OptionsModel& model)
{
    const node::NodeContext* context = model.node().context();
    Assert(context && context->mempool);
    switch (context->mempool->CopyOptions().truc_policy) {
    case TRUCPolicy::REJECT: return QStringLiteral("reject");
    case TRUCPolicy::ACCEPT: return QStringLiteral("accept");
    case TRUCPolicy::ENFORCE: return QStringLiteral("enforce");
    }
    Assert(!"a known TRUC policy");
    return {};
}

// Answers in two stages: options kept outside the pool come first and work without one, then the
// rest are read from a copy of the pool's options. Units are converted to those the setter takes
// back, and options named Reject… are negated where the pool stores a permission. An unhandled
// option gives an invalid QVariant.
QVariant OptionsModel::getLivePolicyOption(OptionID option, const std::string& suffix) const
{
    const node::NodeContext* context = m_node.context();
    switch (option) {
    case MaxUploadTarget:
        if (context && context->connman) {
            // The running limit in whole MiB, rounded down: 5,000,000 bytes reads as 4.
            return SaturatedInt(static_cast<int64_t>(context->connman->GetMaxOutboundTarget() / 1'048'576));
        }
        // Without a connection manager there is no running limit to ask for, so the configured
        // argument stands in.
        return SaturatedInt(g_args.GetIntValue("-maxuploadtarget", 0));
    case MaxOrphanTx: return SaturatedInt(g_args.GetIntValue("-maxorphantx", 100));
    case BytesPerSigOp: return uint{g_bytes_per_sigop.load()};
    case BytesPerSigOpStrict: return uint{g_bytes_per_sigop_strict.load()};
    case MaxScriptSize: return uint{g_max_script_size.load()};
    // The weight counts quarter units, so a weight of 1 reads as 0.25. The setter multiplies by 4
    // to go back.
    case DatacarrierCost: return double(g_data_byte_weight.load()) * 0.25;
    // Read from the stored setting rather than the pool, which holds just the parsed target and
    // multiplier. With nothing stored the mode reads as "off".
    case DustDynamic: return QString::fromStdString(SettingToString(m_node.getStoredSetting(SettingName(option) + suffix), "off"));
    case BlockMinTxFee:
        if (!g_args.IsArgSpecified("-blockmintxfee")) return qlonglong{0};
        // An argument that does not parse as an amount reads as 0, the same as one that is not
        // set.
        return qlonglong{ParseCoinAmount(g_args.GetStringArg("-blockmintxfee", "")).value_or(0)};
    // Shown in spin boxes: a size beyond their range (the default size is no limit at all)
    // reads as the largest they hold rather than wrapping around.
    case BlockMaxSize: return SaturatedInt(g_args.GetIntValue("-blockmaxsize", 87'841'638'446'235) / 1000);
    // Divided by 1000 because the setter appends three zeros. The division rounds down, so a
    // configured 100,999 reads as 100.
    case BlockPrioritySize: return SaturatedInt(g_args.GetIntValue("-blockprioritysize", 100'000) / 1000);
    case BlockMaxWeight: return SaturatedInt(g_args.GetIntValue("-blockmaxweight", 2'400'000) / 1000);
    default: break;
    }

    // Everything below lives in the pool's options. Without a pool the answer is an invalid
    // QVariant, which differs from a real 0 or false.
    if (!context || !context->mempool) return {};
    // Working on a copy means the reads below need no pool lock and come from one consistent
    // state.
    const CTxMemPool::Options opts = context->mempool->CopyOptions();
    switch (option) {
    case MempoolReplacement: return CanonicalMempoolReplacement(*this);
    case MempoolTRUC: return CanonicalMempoolTRUC(*this);
    // Megabytes of 1,000,000 bytes, rounded down: 300,000,000 reads as 300.
    case MaxMempool: return SaturatedInt(opts.max_size_bytes / 1'000'000);
    case IncrementalRelayFee: return qlonglong{opts.incremental_relay_feerate.GetFeePerK()};
    // The pool keeps seconds and the option counts hours: 1,209,600 reads as 336.
    case MempoolExpiry: return SaturatedInt(opts.expiry / 3600);
    case RejectUnknownScripts: return opts.require_standard;
    case RejectUnknownWitness: return !opts.accept_unknown_witness;
    case RejectParasites: return opts.reject_parasites;
    case RejectTokens: return opts.reject_tokens;
    case SubDustFeePenalty: return opts.subdust_fee_penalty;
    case MinRelayTxFee: return qlonglong{opts.min_relay_feerate.GetFeePerK()};
    case MinRelayCoinblocks: return qlonglong{opts.min_relay_coinblocks};
    case MinRelayMaturity: return uint(opts.min_relay_maturity);
    case LimitAncestorCount: return qlonglong{opts.limits.ancestor_count};
    case LimitAncestorSize: return qlonglong{opts.limits.ancestor_size_vbytes / 1000};
    case LimitDescendantCount: return qlonglong{opts.limits.descendant_count};
    case LimitDescendantSize: return qlonglong{opts.limits.descendant_size_vbytes / 1000};
    case RejectBarePubkey: return !opts.permit_bare_pubkey;
    case RejectBareMultisig: return !opts.permit_bare_multisig;
    case PermitEphemeral: {
        // Dust alone permits nothing: without anchors and sends there is no output to be dust.
        if (!opts.permit_ephemeral_anchor && !opts.permit_ephemeral_send) return QStringLiteral("reject");
        // A leading "-" marks what is denied. Anchors and dust permitted without sends gives
        // "anchor,-send,dust". The setter hands text of this form to ParseMempoolOptionList.
        return QString::fromStdString(tinyformat::format("%sanchor,%ssend,%sdust", opts.permit_ephemeral_anchor ? "" : "-",
                                                  opts.permit_ephemeral_send ? "" : "-",
                                                  opts.permit_ephemeral_dust ? "" : "-"));
    }
    case RejectBareAnchor: return !opts.permit_bare_anchor;
    case RejectBareDatacarrier: return !opts.permit_bare_datacarrier;
    case MaxTxLegacySigops: return uint{opts.max_tx_legacy_sigops};
    // A switched-off data carrier has no size in the pool and reads as 0; the setter in turn takes
    // 0 or less as switching it off.
    case DatacarrierSize: return SaturatedInt(opts.max_datacarrier_bytes.value_or(0));
    case RejectNonStdDatacarrier: return !opts.accept_nonstd_datacarrier;
    // The configured floor, not the rate in force, which can lie above it when a dynamic target is
    // set.
    case DustRelayFee: return qlonglong{opts.dust_relay_feerate_floor.GetFeePerK()};
    default: return {};
    }
}

// Returns false when a value is refused, by its file or because it does not parse, and true when
// it was taken or is already current. Cases whose write can be refused do that write before
// touching the running node, so an early return leaves the node as it was; keep this order when
// adding a case.
bool OptionsModel::setLivePolicyOption(OptionID option, const QVariant& value, const std::string& suffix)
{
    // Stored without the comparison below and without touching the running node; the result is
    // that of the file write.
    if (option == UlmenPolicy) return writeRwConfig("ulmenpolicy", {{"ulmenpolicy", value.toString().toStdString()}});
    // An unchanged value counts as success and causes no file write, no trim and no restart
    // request.
    if (!changed(option, value, suffix)) return true;

    node::NodeContext* context = m_node.context();
    CTxMemPool* pool = context ? context->mempool.get() : nullptr;
    // The pool's options change under its lock only; a node without a pool stores the value for
    // its next start.
    const auto update_pool = [pool](const std::function<void(CTxMemPool::Options&)>& change) {
        // The change must have run by the time UpdateOptions returns: some callers capture locals
        // by reference, and DustRelayFee reads one straight afterwards.
        if (pool) pool->UpdateOptions(change);
    };
    // A lowered size limit or expiry removes the excess at once, within the same cs_main and pool
    // locks as the change. The value is written to its file before: a trim cannot be taken back
    // when the file refuses it.
    const auto update_pool_and_trim = [pool, context](const std::function<void(CTxMemPool::Options&)>& change) {
        if (!pool) return;
        // Trimming needs the active chainstate's coins. Without a chainstate manager the new
        // limits are set and nothing is removed.
        if (!context->chainman) {
            pool->UpdateOptions(change);
            return;
        }
        ChainstateManager& chainman = *context->chainman;
        pool->UpdateOptionsAndTrim(change, [pool, &chainman] {
            // UpdateOptionsAndTrim runs this with both locks held.
            AssertLockHeld(::cs_main);
            // Thread-safety analysis does not carry held locks into a lambda, so these assertions
            // state them for the call below.
            AssertLockHeld(pool->cs);
            LimitMempoolSize(*pool, chainman.ActiveChainstate().CoinsTip());
        });
    };
    // The read-write configuration file takes the value before the running node does, so a
    // refused value is not applied.
    const auto write = [this](const std::string& name, const std::string& text) {
        // The name appears twice because writeRwConfig takes an option and a map of keys to
        // change. DatacarrierSize calls it directly when it needs two keys in one rewrite.
        return writeRwConfig(name, {{name, text}});
    };

    // Three readings of the same value; each case uses the one that fits its option. A value Qt
    // cannot convert gives false or 0, so the cases do not see a conversion error.
    const bool b = value.toBool();
    const qlonglong n = value.toLongLong();
    const std::string text = value.toString().toStdString();

    switch (option) {
    case MempoolReplacement: {
        // Starting from ALWAYS makes "fee,-optin", and any text not matched below, select full
        // replacement.
        RBFPolicy policy{RBFPolicy::ALWAYS};
        if (text == "never") {
            policy = RBFPolicy::NEVER;
        } else if (text == "fee,optin") {
            policy = RBFPolicy::OPT_IN;
        }
        if (!write("mempoolreplacement", text)) return false;
        update_pool([policy](CTxMemPool::Options& opts) { opts.rbf_policy = policy; });
        // Keeps the separate full-replacement setting in step with the policy: "fee,-optin" stores
        // "1", the other two canonical texts store "0". It comes after the file write, so a
        // refused policy leaves it unchanged.
        storeNodeSetting("mempoolfullrbf", common::SettingsValue{policy == RBFPolicy::ALWAYS ? "1" : "0"});
        break;
    }
    case MempoolTRUC: {
        std::optional<TRUCPolicy> policy;
        if (text == "reject") policy = TRUCPolicy::REJECT;
        if (text == "accept") policy = TRUCPolicy::ACCEPT;
        if (text == "enforce") policy = TRUCPolicy::ENFORCE;
        // Text other than the three words leaves the optional empty, and the pool's policy is then
        // not changed.
        if (policy) update_pool([policy](CTxMemPool::Options& opts) { opts.truc_policy = *policy; });
        storeNodeSetting("mempooltruc", common::SettingsValue{text});
        break;
    }
    case MaxOrphanTx: {
        // Read before the write, which the arguments reflect at once.
        const int64_t previous = g_args.GetIntValue("-maxorphantx", 100);
        if (!write("maxorphantx", text)) return false;
        // A forced value takes precedence over other argument sources, including the command line,
        // so getLivePolicyOption reads the new limit back.
        g_args.ForceSetValue("-maxorphantx", text);
        // A larger limit reaches the peer manager at the next start, when it reads the option.
        if (static_cast<uint32_t>(n) < static_cast<uint32_t>(previous) && context && context->peerman) {
            // Reached when the limit shrinks, for example from 100 to 50; going from 100 to 200
            // skips the call.
            context->peerman->SetMaxOrphanTxs(static_cast<uint32_t>(n));
        }
        break;
    }
    case MaxMempool:
        if (!write("maxmempool", text)) return false;
        // The argument keeps the option's own unit, megabytes, while the pool takes bytes: "300"
        // here becomes 300,000,000 below.
        g_args.ForceSetValue("-maxmempool", text);
        update_pool_and_trim(
            [bytes = Scaled(n, 1'000'000)](CTxMemPool::Options& opts) { opts.max_size_bytes = bytes; });
        break;
    case IncrementalRelayFee:
        // The file holds the rate as an amount text, while the pool takes the integer per-kilobyte
        // rate that the getter returns.
        if (!write("incrementalrelayfee", FormatCoinAmount(n))) return false;
        update_pool([n](CTxMemPool::Options& opts) { opts.incremental_relay_feerate = CFeeRate{n}; });
        break;
    case MempoolExpiry:
        if (!write("mempoolexpiry", text)) return false;
        g_args.ForceSetValue("-mempoolexpiry", text);
        // Hours become seconds, saturated so that a huge entry means a very long expiry and cannot
        // overflow into a negative one that would empty the pool.
        update_pool_and_trim([seconds = Scaled(n, 3600)](CTxMemPool::Options& opts) { opts.expiry = seconds; });
        break;
    case RejectUnknownScripts:
        // The file's key means the opposite of the option: rejecting unknown scripts writes "0"
        // and sets require_standard to true.
        if (!write("acceptnonstdtxn", FlagText(!b))) return false;
        update_pool([b](CTxMemPool::Options& opts) { opts.require_standard = b; });
        break;
    case RejectUnknownWitness:
        // Node settings report no refusal here, so this case, like the others that use
        // storeNodeSetting alone, cannot fail.
        storeNodeSetting("acceptunknownwitness", common::SettingsValue{!b});
        update_pool([b](CTxMemPool::Options& opts) { opts.accept_unknown_witness = !b; });
        break;
    case RejectParasites:
        update_pool([b](CTxMemPool::Options& opts) { opts.reject_parasites = b; });
        storeNodeSetting("rejectparasites", common::SettingsValue{b});
        break;
    case RejectTokens:
        update_pool([b](CTxMemPool::Options& opts) { opts.reject_tokens = b; });
        storeNodeSetting("rejecttokens", common::SettingsValue{b});
        break;
    case SubDustFeePenalty:
        update_pool([b](CTxMemPool::Options& opts) { opts.subdust_fee_penalty = b; });
        storeNodeSetting("subdustfeepenalty", common::SettingsValue{b});
        break;
    case RejectSpkReuse:
        // Read once at start-up by the pool's conflict rules: nothing changes in the running node.
        if (!write("spkreuse", b ? "conflict" : "allow")) return false;
        // The member holds the choice, since the pool's live options have no counterpart that
        // getLivePolicyOption could read.
        m_reject_spk_reuse = b;
        setRestartRequired(true);
        break;
    case MinRelayTxFee:
        if (!write("minrelaytxfee", FormatCoinAmount(n))) return false;
        update_pool([n](CTxMemPool::Options& opts) { opts.min_relay_feerate = CFeeRate{n}; });
        break;
    case MinRelayCoinblocks:
        if (!storeOption(option, suffix, common::SettingsValue{static_cast<uint64_t>(n)})) return false;
        update_pool([n](CTxMemPool::Options& opts) { opts.min_relay_coinblocks = n; });
        break;
    case MinRelayMaturity: {
        const int32_t i = value.toInt();
        if (!storeOption(option, suffix, common::SettingsValue{i})) return false;
        update_pool([i](CTxMemPool::Options& opts) { opts.min_relay_maturity = i; });
        break;
    }
    case BytesPerSigOp:
        if (!write("bytespersigop", text)) return false;
        // A process-wide value outside the pool's options, so it takes effect directly, even in a
        // node without a pool.
        g_bytes_per_sigop = static_cast<uint32_t>(n);
        break;
    case BytesPerSigOpStrict:
        if (!write("bytespersigopstrict", text)) return false;
        g_bytes_per_sigop_strict = static_cast<uint32_t>(n);
        break;
    case LimitAncestorCount:
        if (!write("limitancestorcount", text)) return false;
        update_pool([n](CTxMemPool::Options& opts) { opts.limits.ancestor_count = n; });
        g_args.ForceSetValue("-limitancestorcount", text);
        break;
    case LimitAncestorSize:
        if (!write("limitancestorsize", text)) return false;
        // The option counts thousands of virtual bytes: 101 sets 101,000 in the pool, while the
        // file and the forced argument keep "101".
        update_pool([bytes = Scaled(n, 1000)](CTxMemPool::Options& opts) { opts.limits.ancestor_size_vbytes = bytes; });
        g_args.ForceSetValue("-limitancestorsize", text);
        break;
    case LimitDescendantCount:
        if (!write("limitdescendantcount", text)) return false;
        update_pool([n](CTxMemPool::Options& opts) { opts.limits.descendant_count = n; });
        g_args.ForceSetValue("-limitdescendantcount", text);
        break;
    case LimitDescendantSize:
        if (!write("limitdescendantsize", text)) return false;
        update_pool([bytes = Scaled(n, 1000)](CTxMemPool::Options& opts) { opts.limits.descendant_size_vbytes = bytes; });
        g_args.ForceSetValue("-limitdescendantsize", text);
        break;
    case RejectBarePubkey:
        update_pool([b](CTxMemPool::Options& opts) { opts.permit_bare_pubkey = !b; });
        storeNodeSetting("permitbarepubkey", common::SettingsValue{!b});
        break;
    case RejectBareMultisig:
        if (!write("permitbaremultisig", FlagText(!b))) return false;
        update_pool([b](CTxMemPool::Options& opts) { opts.permit_bare_multisig = !b; });
        break;
    case PermitEphemeral:
        if (!storeOption(option, suffix, common::SettingsValue{text})) return false;
        // Capturing `text` by reference is sound because the change runs before this function
        // returns. The list is parsed straight into the pool's options under its lock.
        update_pool([&text](CTxMemPool::Options& opts) { ParseMempoolOptionList(common::SettingsValue{text}, opts); });
        break;
    case RejectBareAnchor:
        update_pool([b](CTxMemPool::Options& opts) { opts.permit_bare_anchor = !b; });
        storeNodeSetting("permitbareanchor", common::SettingsValue{!b});
        break;
    case RejectBareDatacarrier:
        update_pool([b](CTxMemPool::Options& opts) { opts.permit_bare_datacarrier = !b; });
        storeNodeSetting("permitbaredatacarrier", common::SettingsValue{!b});
        break;
    case MaxScriptSize:
        if (!storeOption(option, suffix, common::SettingsValue{int64_t{n}})) return false;
        g_max_script_size = static_cast<uint32_t>(n);
        break;
    case MaxTxLegacySigops:
        if (!storeOption(option, suffix, common::SettingsValue{int64_t{n}})) return false;
        update_pool([n](CTxMemPool::Options& opts) { opts.max_tx_legacy_sigops = static_cast<uint32_t>(n); });
        break;
    case DatacarrierCost: {
        const double vbytes = value.toDouble();
        common::SettingsValue stored;
        stored.AssignReal(vbytes);
        // The cost is stored as entered; rounding to quarter units applies to the running value
        // alone.
        if (!storeOption(option, suffix, stored)) return false;
        // Weight units fit 32 bits; a larger or negative cost is clamped instead of wrapping.
        const double weight = std::isfinite(vbytes) ? std::trunc(vbytes * 4) : 0.0;
        // Converting a double outside the 32-bit range would be undefined, hence the clamp first.
        // A cost of 0.3 gives 1.2, truncated to 1, and reads back as 0.25; -1 gives 0, and so do
        // NaN and infinity.
        g_data_byte_weight = static_cast<uint32_t>(std::clamp(weight, 0.0, double(std::numeric_limits<uint32_t>::max())));
        break;
    }
    case DatacarrierSize: {
        const int i = value.toInt();
        if (i > 0) {
            // A size switches the data carrier on where it was off, both in one rewrite.
            const bool present = pool && pool->CopyOptions().max_datacarrier_bytes.has_value();
            // With the carrier off, or no pool to ask, a size of 83 writes both datacarriersize=83
            // and datacarrier=1. With it on, the size alone is written.
            std::map<std::string, std::string> changes{{"datacarriersize", text}};
            if (!present) changes.emplace("datacarrier", "1");
            if (!writeRwConfig("datacarriersize", changes)) return false;
            update_pool([i](CTxMemPool::Options& opts) { opts.max_datacarrier_bytes = static_cast<uint32_t>(i); });
        } else {
            if (!write("datacarrier", "0")) return false;
            // An empty optional is the pool's form of "off". The size key in the file is not part
            // of this write.
            update_pool([](CTxMemPool::Options& opts) { opts.max_datacarrier_bytes.reset(); });
        }
        break;
    }
    case RejectNonStdDatacarrier:
        storeNodeSetting("acceptnonstddatacarrier", common::SettingsValue{!b});
        update_pool([b](CTxMemPool::Options& opts) { opts.accept_nonstd_datacarrier = !b; });
        break;
    case DustRelayFee: {
        if (!write("dustrelayfee", FormatCoinAmount(n))) return false;
        bool recompute{false};
        update_pool([n, &recompute](CTxMemPool::Options& opts) {
            opts.dust_relay_feerate_floor = CFeeRate{n};
            // Without a dynamic target the rate simply follows the floor, down as well as up. With
            // one, a floor above the current rate lifts it at once: at a rate of 5000, a floor of
            // 6000 sets 6000, while 4000 leaves the rate to be recomputed.
            if (n > opts.dust_relay_feerate.GetFeePerK() || opts.dust_relay_target == 0) {
                opts.dust_relay_feerate = CFeeRate{n};
            } else {
                recompute = true;
            }
        });
        // `recompute` becomes true only inside the pool's callback, so the pool exists here. The
        // call is made after UpdateOptions has returned, not from within its change.
        if (recompute) pool->UpdateDynamicDustFeerate();
        break;
    }
    case DustDynamic: {
        // The text comes from the dialog's widgets or a hand-edited file: one that does not parse
        // is refused with nothing stored.
        const auto parsed = ParseMempoolOptionValue(text, DUST_DYNAMIC_MAX_TARGET);
        if (!parsed) return false;
        if (!storeOption(option, suffix, common::SettingsValue{text})) return false;
        // The parsed pair is target first, multiplier second. It is copied into the lambda, and
        // the text itself is what gets stored.
        update_pool([mode = *parsed](CTxMemPool::Options& opts) {
            opts.dust_relay_target = mode.first;
            opts.dust_relay_multiplier = mode.second;
        });
        break;
    }
    case BlockMinTxFee: {
        const std::string amount = FormatCoinAmount(n);
        if (!write("blockmintxfee", amount)) return false;
        // The getter reads this option from the arguments, so forcing the value is what makes it
        // current in the running process; no pool option is involved.
        g_args.ForceSetValue("-blockmintxfee", amount);
        break;
    }
    case BlockMaxSize:
    case BlockPrioritySize:
    case BlockMaxWeight: {
        // The value counts thousands.
        const std::string thousands = tinyformat::format("%d000", value.toInt());
        // Three options share this code, so the key comes from SettingName, and the argument is
        // the same name with a dash. Adding the zeros as text avoids an int overflow: 3,000,000
        // becomes "3000000000", beyond what a 32-bit int holds.
        const std::string name = SettingName(option);
        if (!write(name, thousands)) return false;
        g_args.ForceSetValue("-" + name, thousands);
        break;
    }
    // An option without a case here is neither stored nor applied, and still reports success.
    default: break;
    }
    return true;
}
