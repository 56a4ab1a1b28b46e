#include <node/mempool_args.h>

#include <common/args.h>
#include <common/messages.h>
#include <kernel/chainparams.h>
#include <node/ui_interface.h>
#include <policy/fees.h>
#include <util/logging.h>
#include <util/moneystr.h>
#include <util/strencodings.h>
#include <util/tinyformat.h>

#include <charconv>
#include <limits>
#include <optional>

namespace {
constexpr uint32_t DEFAULT_DUST_TARGET_LIMIT{1008};
constexpr uint32_t MAX_DATACARRIER_BYTES{38};
constexpr std::string_view WORD_SEPARATORS{",+"};

bilingual_str Message(const char* text)
{
    return TranslateLiteral(text);
}

/** `value` × `factor` for a field, or the out-of-range error naming the option. */
util::Result<int64_t> Scaled(const std::string& option, int64_t value, int64_t factor)
{
    int64_t product;
    if (__builtin_mul_overflow(value, factor, &product)) {
        return util::Error{tinyformat::FormatBilingual(TranslateLiteral("-%s=%d is out of range"), option, value)};
    }
    return product;
}

/** Reads an optional integer option scaled by `factor` into `field`. */
util::Result<void> ReadScaled(const ArgsManager& args, const std::string& option, int64_t factor, int64_t& field)
{
    const std::optional<int64_t> value = args.GetOptionalIntArg("-" + option);
    if (!value) return {};
    auto scaled = Scaled(option, *value, factor);
    if (!scaled) return util::Error{scaled.GetError()};
    field = scaled.value();
    return {};
}

/** Reads a coin-amount fee-rate option, when set, into `field`. */
util::Result<void> ReadFeeRate(const ArgsManager& args, const std::string& option, CFeeRate& field)
{
    if (!args.IsArgSpecified("-" + option)) return {};
    const std::string text = args.GetStringArg("-" + option, "");
    const std::optional<CAmount> amount = ParseCoinAmount(text);
    if (!amount) return util::Error{InvalidAmountError(option, text)};
    field = CFeeRate{*amount};
    return {};
}

/** Digits only, at least one; nothing else. */
std::optional<uint64_t> ParseDigits(std::string_view text)
{
    if (text.empty()) return std::nullopt;
    uint64_t value{0};
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    return value;
}

void ApplyReplacementPolicy(const ArgsManager& args, kernel::MemPoolOptions& opts)
{
    const bool replacement_set = args.IsArgSpecified("-mempoolreplacement");
    if (!replacement_set && !args.IsArgSpecified("-mempoolfullrbf")) return;
    bool fee = args.GetBoolValue("-mempoolreplacement", false);
    std::optional<bool> optin;
    if (!fee) {
        for (const std::string& word : SplitOnAnyOf(args.GetStringArg("-mempoolreplacement", ""), WORD_SEPARATORS)) {
            if (word == "optin") {
                optin = true;
            } else if (word == "-optin") {
                optin = false;
            } else if (word == "fee") {
                fee = true;
            }
        }
    }
    if (optin == true) {
        opts.rbf_policy = RBFPolicy::OPT_IN;
    } else if (args.GetBoolValue("-mempoolfullrbf", false)) {
        if (replacement_set && !optin.has_value() && !fee) {
            opts.rbf_policy = RBFPolicy::NEVER;
            ShowInitWarning(Message("False mempoolreplacement option contradicts true mempoolfullrbf; disallowing all RBF"));
        } else {
            opts.rbf_policy = RBFPolicy::ALWAYS;
        }
    } else if (optin == false) {
        opts.rbf_policy = fee ? RBFPolicy::ALWAYS : RBFPolicy::NEVER;
    } else if (fee) {
        if (!args.GetBoolValue("-mempoolfullrbf", true)) {
            opts.rbf_policy = RBFPolicy::OPT_IN;
        } else if (opts.rbf_policy == RBFPolicy::NEVER) {
            opts.rbf_policy = RBFPolicy::ALWAYS;
        }
    } else if (replacement_set) {
        opts.rbf_policy = RBFPolicy::NEVER;
    } else if (opts.rbf_policy == RBFPolicy::ALWAYS) {
        opts.rbf_policy = RBFPolicy::OPT_IN;
    }
}

void ApplyTrucPolicy(const ArgsManager& args, kernel::MemPoolOptions& opts)
{
    if (!args.IsArgSpecified("-mempooltruc")) return;
    bool enforce_marked = args.GetBoolValue("-mempooltruc", false);
    bool enforce = enforce_marked;
    bool accept_marked{false};
    bool accept{false};
    for (const std::string& word : SplitOnAnyOf(args.GetStringArg("-mempooltruc", ""), WORD_SEPARATORS)) {
        if (word == "optin" || word == "enforce") {
            enforce_marked = enforce = true;
        } else if (word == "-optin" || word == "-enforce") {
            enforce_marked = true;
            enforce = false;
        } else if (word == "accept") {
            accept_marked = accept = true;
        } else if (word == "reject" || word == "0") {
            accept_marked = true;
            accept = false;
        }
    }
    if (accept_marked && !accept) {
        opts.truc_policy = TRUCPolicy::REJECT;
    } else if (enforce_marked) {
        opts.truc_policy = enforce ? TRUCPolicy::ENFORCE : TRUCPolicy::ACCEPT;
    } else if (accept_marked) {
        opts.truc_policy = TRUCPolicy::ACCEPT;
    }
}
} // namespace

std::vector<std::string> SplitOnAnyOf(std::string_view text, std::string_view separators)
{
    std::vector<std::string> pieces;
    size_t start{0};
    for (size_t i = 0; i < text.size(); ++i) {
        if (separators.find(text[i]) == std::string_view::npos) continue;
        pieces.emplace_back(text.substr(start, i - start));
        start = i + 1;
    }
    pieces.emplace_back(text.substr(start));
    return pieces;
}

util::Result<std::pair<int32_t, int32_t>> ParseMempoolOptionValue(std::string_view text, uint32_t max_target)
{
    if (text == "0" || text == "off") return std::pair<int32_t, int32_t>{0, kernel::DEFAULT_DUST_RELAY_MULTIPLIER};
    int32_t multiplier{kernel::DEFAULT_DUST_RELAY_MULTIPLIER};
    std::string_view rest{text};
    if (const size_t star = text.find('*'); star != std::string_view::npos) {
        int64_t parsed;
        if (!ParseDecimalFixedPoint(text.substr(0, star), 3, &parsed) || parsed < 1 ||
            parsed > std::numeric_limits<int32_t>::max()) {
            return util::Error{Message("failed to parse multiplier")};
        }
        multiplier = static_cast<int32_t>(parsed);
        rest = text.substr(star + 1);
    }
    const auto quoted = [&] {
        return util::Error{tinyformat::FormatBilingual(TranslateLiteral("\"%s\""), std::string{rest})};
    };
    if (rest.size() < 7) return quoted();
    constexpr std::string_view TARGET{"target:"};
    constexpr std::string_view MEMPOOL{"mempool:"};
    if (rest.starts_with(TARGET)) {
        const auto blocks = ParseDigits(rest.substr(TARGET.size()));
        if (!blocks || *blocks > 65'535) return util::Error{Message("failed to parse target block count")};
        if (*blocks < 2) return util::Error{Message("target must be at least 2 blocks")};
        if (max_target != 0 && *blocks > max_target) {
            return util::Error{tinyformat::FormatBilingual(TranslateLiteral("target can only be at most %s blocks"), max_target)};
        }
        return std::pair<int32_t, int32_t>{-static_cast<int32_t>(*blocks), multiplier};
    }
    if (rest.starts_with(MEMPOOL)) {
        std::string_view number = rest.substr(MEMPOOL.size());
        const bool negative = number.starts_with('-');
        if (negative) number.remove_prefix(1);
        const auto magnitude = ParseDigits(number);
        if (!magnitude || *magnitude > std::numeric_limits<uint32_t>::max()) {
            return util::Error{Message("failed to parse mempool position")};
        }
        const int64_t position = negative ? -static_cast<int64_t>(*magnitude) : static_cast<int64_t>(*magnitude);
        if (position < std::numeric_limits<int32_t>::min() || position > std::numeric_limits<int32_t>::max()) {
            return util::Error{Message("failed to parse mempool position")};
        }
        if (position <= 0) return util::Error{Message("mempool position must be at least 1 kB")};
        return std::pair<int32_t, int32_t>{static_cast<int32_t>(position), multiplier};
    }
    return quoted();
}

void ParseMempoolOptionList(const common::SettingsValue& value, kernel::MemPoolOptions& opts)
{
    const bool start = SettingToBool(value, false);
    struct Kind {
        bool marked;
        bool permitted;
    };
    Kind anchor{start, start}, dust{start, start}, send{start, start};
    for (std::string word : SplitOnAnyOf(SettingToString(value, ""), WORD_SEPARATORS)) {
        bool sense{true};
        if (word.starts_with('-')) {
            word.erase(0, 1);
            sense = false;
        }
        if (word == "anchor") {
            anchor = {true, sense};
        } else if (word == "dust") {
            dust = {true, sense};
        } else if (word == "send") {
            send = {true, sense};
        } else if (word == "reject" || word == "0") {
            anchor = dust = send = {true, !sense};
        }
    }
    opts.permit_ephemeral_anchor = anchor.marked ? anchor.permitted : true;
    if (send.marked) {
        opts.permit_ephemeral_send = send.permitted;
        opts.permit_ephemeral_dust = dust.marked ? dust.permitted : send.permitted;
    } else if (dust.marked) {
        opts.permit_ephemeral_dust = dust.permitted;
        opts.permit_ephemeral_send = (dust.permitted && anchor.marked) ? !anchor.permitted : dust.permitted;
    } else {
        opts.permit_ephemeral_send = false;
        opts.permit_ephemeral_dust = false;
    }
}

util::Result<void> ApplyArgsManOptions(const ArgsManager& args, const CChainParams& /*chainparams*/,
                                       kernel::MemPoolOptions& opts)
{
    opts.check_ratio = static_cast<int32_t>(args.GetIntValue("-checkmempool", opts.check_ratio));
    if (auto r = ReadScaled(args, "maxmempool", 1'000'000, opts.max_size_bytes); !r) return r;
    if (auto r = ReadScaled(args, "mempoolexpiry", 60 * 60, opts.expiry); !r) return r;
    opts.min_relay_coinblocks = args.GetIntValue("-minrelaycoinblocks", opts.min_relay_coinblocks);
    opts.min_relay_maturity = static_cast<int32_t>(args.GetIntValue("-minrelaymaturity", opts.min_relay_maturity));

    if (auto r = ReadFeeRate(args, "incrementalrelayfee", opts.incremental_relay_feerate); !r) return r;
    if (args.IsArgSpecified("-minrelaytxfee")) {
        if (auto r = ReadFeeRate(args, "minrelaytxfee", opts.min_relay_feerate); !r) return r;
    } else if (args.IsArgSpecified("-incrementalrelayfee") && opts.min_relay_feerate < opts.incremental_relay_feerate) {
        // The relay minimum must cover what replacing or evicting a transaction costs.
        opts.min_relay_feerate = opts.incremental_relay_feerate;
        LogInfo("Increasing minrelaytxfee to %s to match incrementalrelayfee\n", opts.min_relay_feerate.Format());
    }
    if (auto r = ReadFeeRate(args, "dustrelayfee", opts.dust_relay_feerate); !r) return r;

    if (args.IsArgSpecified("-dustdynamic")) {
        const uint32_t max_target = opts.estimator ? opts.estimator->HighestTargetTracked(FeeEstimateHorizon::HORIZON_LONG)
                                                   : DEFAULT_DUST_TARGET_LIMIT;
        const auto parsed = ParseMempoolOptionValue(args.GetStringArg("-dustdynamic", "off"), max_target);
        if (!parsed) {
            return util::Error{tinyformat::FormatBilingual(TranslateLiteral("Invalid mode for dustdynamic: %s"), parsed.GetError())};
        }
        opts.dust_relay_target = parsed.value().first;
        opts.dust_relay_multiplier = parsed.value().second;
    }

    opts.max_tx_legacy_sigops = static_cast<uint32_t>(args.GetIntValue("-maxtxlegacysigops", opts.max_tx_legacy_sigops));
    opts.permit_bare_anchor = args.GetBoolValue("-permitbareanchor", opts.permit_bare_anchor);
    opts.permit_bare_pubkey = args.GetBoolValue("-permitbarepubkey", false);
    opts.permit_bare_multisig = args.GetBoolValue("-permitbaremultisig", false);
    opts.reject_parasites = args.GetBoolValue("-rejectparasites", true);
    opts.reject_tokens = args.GetBoolValue("-rejecttokens", true);
    opts.subdust_fee_penalty = args.GetBoolValue("-subdustfeepenalty", true);

    if (!args.GetBoolValue("-datacarrier", true)) {
        opts.max_datacarrier_bytes = std::nullopt;
    } else {
        uint32_t size = static_cast<uint32_t>(args.GetIntValue("-datacarriersize", MAX_DATACARRIER_BYTES));
        if (size > MAX_DATACARRIER_BYTES) {
            LogWarning("Limiting datacarriersize to %s", MAX_DATACARRIER_BYTES);
            size = MAX_DATACARRIER_BYTES;
        }
        opts.max_datacarrier_bytes = size;
    }
    opts.datacarrier_fullcount = args.GetBoolValue("-datacarrierfullcount", true);
    opts.accept_nonstd_datacarrier = args.GetBoolValue("-acceptnonstddatacarrier", false);
    opts.permit_bare_datacarrier = args.GetBoolValue("-permitbaredatacarrier", opts.permit_bare_datacarrier);
    opts.require_standard = !args.GetBoolValue("-acceptnonstdtxn", false);
    opts.accept_unknown_witness = args.GetBoolValue("-acceptunknownwitness", opts.accept_unknown_witness);

    ApplyReplacementPolicy(args, opts);
    ApplyTrucPolicy(args, opts);
    if (args.IsArgSpecified("-permitephemeral")) ParseMempoolOptionList(args.GetEffectiveSetting("-permitephemeral"), opts);
    opts.persist_v1_dat = args.GetBoolValue("-persistmempoolv1", opts.persist_v1_dat);

    opts.limits.ancestor_count = args.GetIntValue("-limitancestorcount", opts.limits.ancestor_count);
    if (auto r = ReadScaled(args, "limitancestorsize", 1'000, opts.limits.ancestor_size_vbytes); !r) return r;
    opts.limits.descendant_count = args.GetIntValue("-limitdescendantcount", opts.limits.descendant_count);
    if (auto r = ReadScaled(args, "limitdescendantsize", 1'000, opts.limits.descendant_size_vbytes); !r) return r;
    return {};
}
