// The mining commands: block templates for outside miners (getblocktemplate, with proposals and
// long polling), block and header submission, and block generation by the node itself.
//
// Templates come from the node's mining interface, which builds them with the block assembler on
// the active chain state. getblocktemplate keeps one process-wide cached template of the node's
// own settings, under cs_main; every other request (another work kind, limit, reserve or fee
// rate) gets a template of its own.

#include <rpc/mining.h>
#include <rpc/register.h>

#include <common/args.h>
#include <consensus/consensus.h>
#include <consensus/deployments.h>
#include <consensus/merkle.h>
#include <consensus/validation.h>
#include <consensus/weight_limit.h>
#include <consensus/work/work_kind.h>
#include <core_io.h>
#include <interfaces/mining.h>
#include <kernel/chain.h>
#include <kernel/chainparams.h>
#include <kernel/chainparams_select.h>
#include <kernel/pow.h>
#include <kernel/versionbits.h>
#include <node/context.h>
#include <node/miner.h>
#include <node/validation_signals.h>
#include <primitives/block.h>
#include <rpc/protocol.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <net.h>
#include <rpc/net.h>
#include <rpc/server_util.h>
#include <rpc/util.h>
#include <script/addresstype.h>
#include <script/descriptor.h>
#include <script/key_io.h>
#include <script/signingprovider.h>
#include <txmempool.h>
#include <util/arith_uint256.h>
#include <util/check.h>
#include <util/hex.h>
#include <util/signalinterrupt.h>
#include <util/strencodings.h>
#include <util/sync.h>
#include <util/time.h>
#include <util/tinyformat.h>
#include <validation.h>

#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

using interfaces::BlockTemplate;
using node::BlockAssemblerOptions;
using node::NodeContext;

namespace {

constexpr uint64_t DEFAULT_GENERATE_MAX_TRIES{1'000'000};
const char* const WORK_KIND_MESSAGE{"work_kind must be blake2b, sha256d, fp8gym, or poseidon2"};
//! The long poll's first wait, and each later one, in milliseconds of the steady clock.
constexpr double LONG_POLL_FIRST_SLICE_MS{60'000};
constexpr double LONG_POLL_NEXT_SLICE_MS{10'000};

// ---- Template JSON ----------------------------------------------------------------------------

std::string WorkKindName(const CBlockHeader& header, const Consensus::Params& consensus)
{
    if (const std::optional<uint8_t> id = HeaderWorkKind(header, consensus)) {
        if (const Consensus::WorkKind* kind = GetWorkKindById(*id)) return kind->Name();
    }
    return "blake2b";
}

uint64_t CheckedTxWeight(const CTransaction& tx)
{
    const uint64_t stripped = CheckedSerializeSize(tx, TX_NO_WITNESS);
    const uint64_t total = CheckedSerializeSize(tx, TX_WITH_WITNESS);
    constexpr uint64_t max{std::numeric_limits<uint64_t>::max()};
    if (stripped > (max - total) / (WITNESS_SCALE_FACTOR - 1)) {
        throw std::runtime_error("math exceeds bounds, block cannot be validated, it may be time to fork");
    }
    return stripped * (WITNESS_SCALE_FACTOR - 1) + total;
}

// ---- getblocktemplate -------------------------------------------------------------------------

/** The template cache (its fields belong to cs_main). The block the template builds on is
 *  kept by hash and looked up on use, so the cache never holds an entry pointer that a torn-down
 *  block index (a node restarted in the same process) could leave dangling. */
struct TemplateCache {
    std::optional<uint256> prev_hash GUARDED_BY(::cs_main);
    int64_t cached_build_time GUARDED_BY(::cs_main){0};
    uint32_t cached_updates_count GUARDED_BY(::cs_main){0};
    std::unique_ptr<BlockTemplate> block_template GUARDED_BY(::cs_main);
};

TemplateCache& GetTemplateCache()
{
    static TemplateCache cache;
    return cache;
}

bool SameOptions(const BlockAssemblerOptions& a, const BlockAssemblerOptions& b)
{
    return a.use_mempool == b.use_mempool && a.block_reserved_size == b.block_reserved_size &&
           a.block_reserved_weight == b.block_reserved_weight &&
           a.coinbase_output_max_additional_sigops == b.coinbase_output_max_additional_sigops &&
           a.coinbase_output_script == b.coinbase_output_script && a.nBlockMaxWeight == b.nBlockMaxWeight &&
           a.nBlockMaxSize == b.nBlockMaxSize && a.blockMinFeeRate == b.blockMinFeeRate &&
           a.test_block_validity == b.test_block_validity && a.print_priority == b.print_priority &&
           a.work_kind == b.work_kind;
}

/** The BIP 22 answer to a proposed block. */
UniValue ProposalAnswer(ChainstateManager& chainman, const UniValue& request_object, const uint256& tip)
    EXCLUSIVE_LOCKS_REQUIRED(::cs_main)
{
    const UniValue& data = request_object.FindValue("data");
    if (!data.IsStr()) throw MakeRpcErrorObject(RPC_TYPE_ERROR, "Missing data String key for proposal");
    CBlock block;
    if (!DecodeHexBlock(block, data.AsString())) throw MakeRpcErrorObject(RPC_DESERIALIZATION_ERROR, "Block decode failed");

    if (const CBlockIndex* known = chainman.m_blockman.LookupBlockIndex(GetBlockIdentity(block))) {
        if (known->nStatus & BLOCK_FAILED_MASK) return "duplicate-invalid";
        if ((known->nStatus & BLOCK_VALID_MASK) >= BLOCK_VALID_SCRIPTS) return "duplicate";
        return "duplicate-inconclusive";
    }
    if (block.hashPrevBlock != tip) return "inconclusive-not-best-prevblk";
    BlockValidationState state;
    // The state carries the verdict.
    (void)TestBlockValidity(state, chainman.GetParams(), chainman.ActiveChainstate(), block,
                            chainman.m_blockman.LookupBlockIndex(block.hashPrevBlock), /*fCheckPOW=*/false,
                            /*fCheckMerkleRoot=*/true);
    return BlockStateToBip22Result(state);
}

/** The unsigned 64-bit value of an option, or none when the key is absent or null. */
std::optional<uint64_t> OptionalU64(const UniValue& object, const std::string& key)
{
    const UniValue& value = object.FindValue(key);
    if (value.IsNull()) return std::nullopt;
    return value.getInt<uint64_t>();
}

/** Reserved amounts from outside are checked here, with a caller's error, so that only a bug
 *  can reach the internal checks of Clamped. */
void CheckOptionBounds(const BlockAssemblerOptions& options)
{
    if (node::OptionsWithinBounds(options)) return;
    throw MakeRpcErrorObject(
        RPC_INVALID_PARAMETER,
        tinyformat::format("Reserved amounts out of bounds: blockreservedweight must be between %u and %u, "
                           "blockreservedsize at most %u and blockreservedsigops at most %u",
                           node::MINIMUM_BLOCK_RESERVED_WEIGHT, node::BLOCK_WEIGHT_CEILING, node::BLOCK_SIZE_CEILING,
                           node::BLOCK_SIGOPS_CEILING));
}

RPCHelpMan getblocktemplate()
{
    const BlockAssemblerOptions defaults{};
    return RPCHelpMan{
        "getblocktemplate",
        "\nIf the request parameters include a 'mode' key, that is used to explicitly select between the default 'template' request or a 'proposal'.\n"
        "It returns data needed to construct a block to work on.\n"
        "The request and the template follow BIPs 22, 23, 9 and 145:\n"
        "    https://github.com/bitcoin/bips/blob/master/bip-0022.mediawiki\n"
        "    https://github.com/bitcoin/bips/blob/master/bip-0023.mediawiki\n"
        "    https://github.com/bitcoin/bips/blob/master/bip-0009.mediawiki#getblocktemplate_changes\n"
        "    https://github.com/bitcoin/bips/blob/master/bip-0145.mediawiki\n",
        {
            {"template_request", RPCArg::Type::OBJ, RPCArg::Presence::REQUIRED, "Format of the template",
             {
                 {"mode", RPCArg::Type::STR, RPCArg::Presence::OMITTABLE, "This must be set to \"template\", \"proposal\" (see BIP 23), or omitted"},
                 {"blockmaxsize", RPCArg::Type::NUM, RPCArg::DefaultText{"set by -blockmaxsize"}, "limit of the block's serialized size (disables template cache)"},
                 {"blockmaxweight", RPCArg::Type::NUM, RPCArg::DefaultText{"set by -blockmaxweight"}, "limit of the block's weight (disables template cache)"},
                 {"blockreservedsigops", RPCArg::Type::NUM, RPCArg::Default{defaults.coinbase_output_max_additional_sigops}, "sigop cost reserved for the coinbase (disables template cache)"},
                 {"blockreservedsize", RPCArg::Type::NUM, RPCArg::Default{defaults.block_reserved_size}, "serialized size reserved for the coinbase (disables template cache)"},
                 {"blockreservedweight", RPCArg::Type::NUM, RPCArg::Default{defaults.block_reserved_weight}, "weight reserved for the coinbase (disables template cache)"},
                 {"capabilities", RPCArg::Type::ARR, RPCArg::Presence::OMITTABLE, "",
                  {
                      {"str", RPCArg::Type::STR, RPCArg::Presence::OMITTABLE, "client side supported feature, 'longpoll', 'coinbasevalue', 'proposal', 'skip_validity_test', 'serverlist', 'workid'"},
                  }},
                 {"rules", RPCArg::Type::ARR, RPCArg::Presence::REQUIRED, "A list of strings",
                  {
                      {"segwit", RPCArg::Type::STR, RPCArg::Presence::REQUIRED, "(literal) indicates client side segwit support"},
                      {"blake2b", RPCArg::Type::STR, RPCArg::Presence::OMITTABLE, "(literal) indicates client side BLAKE2b header support"},
                      {"str", RPCArg::Type::STR, RPCArg::Presence::OMITTABLE, "other client side supported softfork deployment"},
                  }},
                 {"longpollid", RPCArg::Type::STR, RPCArg::Presence::OMITTABLE, "delay processing request until the result would vary significantly from the \"longpollid\" of a prior template"},
                 {"minfeerate", RPCArg::Type::NUM, RPCArg::DefaultText{"set by -blockmintxfee"}, "minimum fee rate of included packages, in zelts per virtual byte (disables template cache)"},
                 {"work_kind", RPCArg::Type::STR, RPCArg::Default{"blake2b"}, "Work kind: blake2b, sha256d, fp8gym, or poseidon2"},
                 {"data", RPCArg::Type::STR_HEX, RPCArg::Presence::OMITTABLE, "proposed block data to check, encoded in hexadecimal; valid only for mode=\"proposal\""},
             }},
        },
        {
            RPCResult{"If the proposal was accepted with mode=='proposal'", RPCResult::Type::JSON_NULL, "", "", {}},
            RPCResult{"If the proposal was not accepted with mode=='proposal'", RPCResult::Type::STR, "", "According to BIP22", {}},
            RPCResult{"Otherwise", RPCResult::Type::OBJ, "", "",
                      {
                          {RPCResult::Type::NUM, "version", "The preferred block version"},
                          {RPCResult::Type::ARR, "rules", "specific block rules that are to be enforced",
                           {{RPCResult::Type::STR, "", "name of a rule the client must understand to some extent; see BIP 9 for format"}}},
                          {RPCResult::Type::OBJ_DYNAMIC_KEYS, "vbavailable", "set of pending, supported versionbit (BIP 9) softfork deployments",
                           {{RPCResult::Type::NUM, "rulename", "identifies the bit number as indicating acceptance and readiness for the named softfork rule"}}},
                          {RPCResult::Type::ARR, "capabilities", "",
                           {{RPCResult::Type::STR, "value", "A supported feature, for example 'proposal'"}}},
                          {RPCResult::Type::NUM, "vbrequired", "bit mask of versionbits the server requires set in submissions"},
                          {RPCResult::Type::STR, "previousblockhash", "The hash of current highest block"},
                          {RPCResult::Type::STR, "work_kind", "Work kind for this template: blake2b, sha256d, fp8gym, or poseidon2"},
                          {RPCResult::Type::ARR, "transactions", "contents of non-coinbase transactions that should be included in the next block",
                           {{RPCResult::Type::OBJ, "", "",
                             {
                                 {RPCResult::Type::STR_HEX, "data", "transaction data encoded in hexadecimal (byte-for-byte)"},
                                 {RPCResult::Type::STR_HEX, "txid", "transaction hash excluding witness data, shown in byte-reversed hex"},
                                 {RPCResult::Type::STR_HEX, "hash", "transaction hash including witness data, shown in byte-reversed hex"},
                                 {RPCResult::Type::ARR, "depends", "array of numbers",
                                  {{RPCResult::Type::NUM, "", "transactions before this one (by 1-based index in 'transactions' list) that must be present in the final block if this one is"}}},
                                 {RPCResult::Type::NUM, "fee", "difference in value between transaction inputs and outputs (in tokens); for coinbase transactions, this is a negative Number of the total collected block fees (ie, not including the block subsidy); if key is not present, fee is unknown and clients MUST NOT assume there isn't one"},
                                 {RPCResult::Type::NUM, "sigops", "total SigOps cost, as counted for purposes of block limits; if key is not present, sigop cost is unknown and clients MUST NOT assume it is zero"},
                                 {RPCResult::Type::NUM, "weight", "total transaction weight, as counted for purposes of block limits"},
                                 {RPCResult::Type::NUM, "priority", /*optional=*/true, "transaction coin-age priority (non-standard)"},
                             }}}},
                          {RPCResult::Type::OBJ_DYNAMIC_KEYS, "coinbaseaux", "data that should be included in the coinbase's scriptSig content",
                           {{RPCResult::Type::STR_HEX, "key", "values must be in the coinbase (keys may be ignored)"}}},
                          {RPCResult::Type::NUM, "coinbasevalue", "maximum allowable input to coinbase transaction, including the generation award and transaction fees (in tokens)"},
                          {RPCResult::Type::STR, "longpollid", "an id to include with a request to longpoll on an update to this template"},
                          {RPCResult::Type::STR, "target", "The hash target"},
                          {RPCResult::Type::NUM_TIMESTAMP, "mintime", "The minimum timestamp appropriate for the next block time, expressed in UNIX epoch time. Adjusted for the proposed BIP94 timewarp rule."},
                          {RPCResult::Type::ARR, "mutable", "list of ways the block template may be changed",
                           {{RPCResult::Type::STR, "value", "A way the block template may be changed, e.g. 'time', 'transactions', 'prevblock'"}}},
                          {RPCResult::Type::STR_HEX, "noncerange", "A range of valid nonces"},
                          {RPCResult::Type::NUM, "sigoplimit", "limit of sigops in blocks"},
                          {RPCResult::Type::NUM, "sizelimit", "limit of block size"},
                          {RPCResult::Type::NUM, "weightlimit", /*optional=*/true, "limit of block weight", {}, /*no_type_check=*/true},
                          {RPCResult::Type::NUM_TIMESTAMP, "curtime", "current timestamp in UNIX epoch time. Adjusted for the proposed BIP94 timewarp rule."},
                          {RPCResult::Type::STR, "bits", "compressed target of next block"},
                          {RPCResult::Type::NUM, "height", "The height of the next block"},
                          {RPCResult::Type::STR_HEX, "signet_challenge", /*optional=*/true, "Only on signet"},
                          {RPCResult::Type::STR_HEX, "default_witness_commitment", /*optional=*/true, "a valid witness commitment for the unmodified block template"},
                      }},
        },
        RPCHelpExamples{FormatCliHelpExample("getblocktemplate", "'{\"rules\": [\"segwit\", \"blake2b\"]}'") +
                        FormatRpcHelpExample("getblocktemplate", "{\"rules\": [\"segwit\", \"blake2b\"]}")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            NodeContext& node = EnsureAnyNodeContext(request.context);
            ChainstateManager& chainman = EnsureChainman(node);
            interfaces::Mining& miner = EnsureMining(node);
            WAIT_LOCK(::cs_main, cs_main_lock);
            uint256 tip = CHECK_NONFATAL(miner.getTip())->hash;

            BlockAssemblerOptions options;
            if (node.args) node::ReadBlockCreateOptions(*node.args, options);
            const BlockAssemblerOptions options_def = node::Clamped(options);
            std::string mode{"template"};
            UniValue lpval{UniValue::VNULL};
            std::set<std::string> client_rules;
            bool custom_template{false};

            const UniValue& request_object = request.params[0];
            if (!request_object.IsNull()) {
                const UniValue& mode_value = request_object.FindValue("mode");
                if (mode_value.IsStr()) {
                    mode = mode_value.AsString();
                } else if (!mode_value.IsNull()) {
                    throw MakeRpcErrorObject(RPC_INVALID_PARAMETER, "Invalid mode");
                }
                lpval = request_object.FindValue("longpollid");

                if (mode == "proposal") return ProposalAnswer(chainman, request_object, tip);

                const UniValue& rules = request_object.FindValue("rules");
                if (rules.IsArray()) {
                    for (const UniValue& rule : rules.Values()) client_rules.insert(rule.AsString());
                }

                if (const auto value = OptionalU64(request_object, "blockmaxsize")) {
                    options.nBlockMaxSize = *value;
                    if (*value > node::BLOCK_SIZE_CEILING) {
                        throw MakeRpcErrorObject(RPC_INVALID_PARAMETER, tinyformat::format("Specified blockmaxsize (%llu) exceeds consensus maximum block size", *value));
                    }
                }
                if (const auto value = OptionalU64(request_object, "blockmaxweight")) {
                    options.nBlockMaxWeight = *value;
                    if (*value > node::BLOCK_WEIGHT_CEILING) {
                        throw MakeRpcErrorObject(RPC_INVALID_PARAMETER, tinyformat::format("Specified blockmaxweight (%llu) exceeds consensus maximum block weight", *value));
                    }
                }
                if (const auto value = OptionalU64(request_object, "blockreservedsize")) options.block_reserved_size = *value;
                if (const auto value = OptionalU64(request_object, "blockreservedweight")) options.block_reserved_weight = *value;
                if (const auto value = OptionalU64(request_object, "blockreservedsigops")) options.coinbase_output_max_additional_sigops = *value;
                if (const UniValue& value = request_object.FindValue("minfeerate"); !value.IsNull()) {
                    options.blockMinFeeRate = CFeeRate{ParseAmountValue(value, 8), 100'000'000};
                }
                if (const UniValue& value = request_object.FindValue("work_kind"); !value.IsNull()) {
                    options.work_kind = ParseWorkKindName(value.AsString());
                }
                CheckOptionBounds(options);
                options = node::Clamped(options);
                custom_template = !SameOptions(options, options_def);

                const UniValue& capabilities = request_object.FindValue("capabilities");
                if (capabilities.IsArray()) {
                    for (const UniValue& capability : capabilities.Values()) {
                        if (capability.IsStr() && capability.AsString() == "skip_validity_test") options.test_block_validity = false;
                    }
                }
            }

            if (mode != "template") throw MakeRpcErrorObject(RPC_INVALID_PARAMETER, "Invalid mode");

            if (!miner.onTestChain()) {
                // A template is only worth mining when the block can reach someone and builds on
                // a chain that is not still catching up.
                if (EnsureConnman(node).GetNodeCount(NodeDirection::ALL_NODES) == 0) {
                    throw MakeRpcErrorObject(RPC_CLIENT_NOT_CONNECTED, "Halmiret is not connected!");
                }
                if (miner.inInitialBlockDownload()) {
                    throw MakeRpcErrorObject(RPC_CLIENT_IN_INITIAL_DOWNLOAD, "Halmiret is in initial sync and waiting for blocks...");
                }
            }

            CTxMemPool& mempool = EnsureMempool(node);
            TemplateCache& cache = GetTemplateCache();

            if (!lpval.IsNull()) {
                uint256 watched;
                uint32_t lp_count;
                if (lpval.IsStr()) {
                    const std::string& lpstr = lpval.AsString();
                    watched = ParseHashArg(UniValue{lpstr.substr(0, 64)}, "longpollid");
                    lp_count = static_cast<uint32_t>(ParseTrimmedInt64(lpstr.size() > 64 ? std::string_view{lpstr}.substr(64) : std::string_view{}));
                } else {
                    watched = tip;
                    lp_count = cache.cached_updates_count;
                }
                {
                    // The wait is the one stretch without cs_main, so blocks can arrive meanwhile.
                    cs_main_lock.unlock();
                    // A pool change alone is looked at only between slices, so a stream of new
                    // transactions does not send every waiting miner a new template each time.
                    double timeout_ms{LONG_POLL_FIRST_SLICE_MS};
                    while (watched == tip && IsRPCRunning()) {
                        const std::optional<interfaces::BlockRef> now = miner.waitForTipChange(watched, timeout_ms);
                        if (!now) break;
                        tip = now->hash;
                        if (mempool.TransactionsUpdatedCount() != lp_count) break;
                        timeout_ms = LONG_POLL_NEXT_SLICE_MS;
                    }
                    cs_main_lock.lock();
                }
                tip = CHECK_NONFATAL(miner.getTip())->hash;
                if (!IsRPCRunning()) throw MakeRpcErrorObject(RPC_SHUTTING_DOWN, "Shutting down");
            }

            const Consensus::Params& consensus = chainman.GetConsensus();
            if (consensus.fSignetBlocks && !client_rules.contains("signet")) {
                throw MakeRpcErrorObject(RPC_INVALID_PARAMETER, "getblocktemplate must be called with the signet rule set (call with {\"rules\": [\"segwit\", \"signet\"]})");
            }
            if (!client_rules.contains("segwit")) {
                throw MakeRpcErrorObject(RPC_INVALID_PARAMETER, "getblocktemplate must be called with the segwit rule set (call with {\"rules\": [\"segwit\"]})");
            }

            bool refresh;
            if (cache.prev_hash == tip) {
                refresh = !custom_template && mempool.TransactionsUpdatedCount() != cache.cached_updates_count &&
                          GetTimeSeconds() - cache.cached_build_time > 5;
            } else {
                refresh = !custom_template;
            }
            const bool one_off = custom_template || (refresh && !options.test_block_validity);

            if (one_off) {
                const uint32_t counter = mempool.TransactionsUpdatedCount();
                const CBlockIndex* prev = chainman.m_blockman.LookupBlockIndex(tip);
                const std::unique_ptr<BlockTemplate> tmpl = miner.createNewBlockFromTemplate(options);
                CHECK_NONFATAL(tmpl);
                return TemplateToJSON(consensus, chainman, tmpl.get(), prev, client_rules, counter);
            }
            if (refresh) {
                CHECK_NONFATAL(SameOptions(options, options_def));
                // Cleared first, so that a failed build leaves no usable cache behind.
                cache.prev_hash.reset();
                cache.cached_updates_count = mempool.TransactionsUpdatedCount();
                cache.cached_build_time = GetTimeSeconds();
                cache.block_template.reset();
                cache.block_template = miner.createNewBlock(BlockAssemblerOptions{});
                CHECK_NONFATAL(cache.block_template);
                cache.prev_hash = tip;
            }
            const CBlockIndex* pindexPrev = chainman.m_blockman.LookupBlockIndex(*CHECK_NONFATAL(cache.prev_hash));
            CHECK_NONFATAL(pindexPrev);
            return TemplateToJSON(consensus, chainman, cache.block_template.get(), pindexPrev, client_rules,
                                  cache.cached_updates_count);
        }};
}

// ---- Submission -------------------------------------------------------------------------------

/** Catches the BlockChecked result of one block. Deliveries for the same block may come from a
 *  peer's thread while the command reads the result, hence the mutex. */
class SubmitBlockStateCatcher final : public CValidationInterface
{
public:
    explicit SubmitBlockStateCatcher(const uint256& block_id) : m_block_id{block_id} {}

    void BlockChecked(const CBlock& block, const BlockValidationState& state) override
    {
        if (GetBlockIdentity(block) != m_block_id) return;
        LOCK(m_mutex);
        m_found = true;
        m_state = state;
    }

    std::optional<BlockValidationState> Result() const
    {
        LOCK(m_mutex);
        if (!m_found) return std::nullopt;
        return m_state;
    }

private:
    const uint256 m_block_id;
    mutable Mutex m_mutex;
    bool m_found GUARDED_BY(m_mutex){false};
    BlockValidationState m_state GUARDED_BY(m_mutex);
};

RPCHelpMan submitblock()
{
    return RPCHelpMan{
        "submitblock",
        "\nAttempts to submit new block to network.\n"
        "The block and the answers follow BIP 22:\n"
        "    https://github.com/bitcoin/bips/blob/master/bip-0022.mediawiki\n",
        {
            {"hexdata", RPCArg::Type::STR_HEX, RPCArg::Presence::REQUIRED, "the hex-encoded block data to submit"},
            {"dummy", RPCArg::Type::STR, RPCArg::DefaultText{"ignored"}, "dummy value, for compatibility with BIP22. This value is ignored."},
        },
        {
            RPCResult{"If the block was accepted", RPCResult::Type::JSON_NULL, "", "", {}},
            RPCResult{"Otherwise", RPCResult::Type::STR, "", "According to BIP22", {}},
        },
        RPCHelpExamples{FormatCliHelpExample("submitblock", "\"mydata\"") + FormatRpcHelpExample("submitblock", "\"mydata\"")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            auto block = std::make_shared<CBlock>();
            if (!DecodeHexBlock(*block, request.params[0].AsString())) {
                throw MakeRpcErrorObject(RPC_DESERIALIZATION_ERROR, "Block decode failed");
            }
            ChainstateManager& chainman = EnsureAnyChainman(request.context);
            {
                LOCK(::cs_main);
                if (const CBlockIndex* prev = chainman.m_blockman.LookupBlockIndex(block->hashPrevBlock)) {
                    chainman.FillCoinbaseWitnessNonce(*block, prev);
                }
            }

            auto catcher = std::make_shared<SubmitBlockStateCatcher>(GetBlockIdentity(*block));
            ValidationSignals& signals = *CHECK_NONFATAL(chainman.m_options.signals);
            signals.RegisterSharedInterface(catcher);
            // Unsubscribed however processing ends, so no catcher outlives its call in the hub.
            struct Unsubscribe {
                ValidationSignals& signals;
                const std::shared_ptr<SubmitBlockStateCatcher>& catcher;
                ~Unsubscribe() { signals.UnregisterSharedInterface(catcher); }
            };
            bool new_block{false};
            bool accepted;
            {
                const Unsubscribe unsubscribe{signals, catcher};
                accepted = chainman.ProcessNewBlock(block, /*force_processing=*/true, /*min_pow_checked=*/true, &new_block);
            }

            if (!new_block && accepted) return "duplicate";
            if (const std::optional<BlockValidationState> state = catcher->Result()) return BlockStateToBip22Result(*state);
            return "inconclusive";
        }};
}

RPCHelpMan submitheader()
{
    return RPCHelpMan{
        "submitheader",
        "\nDecode the given hexdata as a header and submit it as a candidate chain tip if valid."
        "\nThrows when the header is invalid.\n",
        {{"hexdata", RPCArg::Type::STR_HEX, RPCArg::Presence::REQUIRED, "the hex-encoded block header data"}},
        RPCResult{RPCResult::Type::JSON_NULL, "", "None"},
        RPCHelpExamples{FormatCliHelpExample("submitheader", "\"aabbcc\"") + FormatRpcHelpExample("submitheader", "\"aabbcc\"")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            CBlockHeader header;
            if (!DecodeHexBlockHeader(header, request.params[0].AsString())) {
                throw MakeRpcErrorObject(RPC_DESERIALIZATION_ERROR, "Block header decode failed");
            }
            ChainstateManager& chainman = EnsureAnyChainman(request.context);
            {
                LOCK(::cs_main);
                if (!chainman.m_blockman.LookupBlockIndex(header.hashPrevBlock)) {
                    throw MakeRpcErrorObject(RPC_VERIFY_ERROR, "Must submit previous header (" + header.hashPrevBlock.GetHex() + ") first");
                }
            }
            BlockValidationState state;
            // The state carries the verdict.
            (void)chainman.ProcessNewBlockHeaders({&header, 1}, /*min_pow_checked=*/true, state, /*ppindex=*/nullptr,
                                                  /*check_pow=*/true);
            if (state.IsValid()) return UniValue::VNULL;
            if (state.IsError()) throw MakeRpcErrorObject(RPC_VERIFY_ERROR, state.ToString());
            throw MakeRpcErrorObject(RPC_VERIFY_ERROR, state.GetRejectReason());
        }};
}

// ---- Generation -------------------------------------------------------------------------------

/** True when the stored block of `block_id` is on the active chain. ProcessNewBlock reports a
 *  refused block only through BlockChecked, so its result alone does not tell. */
bool BecameActive(ChainstateManager& chainman, const uint256& block_id)
{
    LOCK(::cs_main);
    const CBlockIndex* entry = chainman.m_blockman.LookupBlockIndex(block_id);
    return entry && !(entry->nStatus & BLOCK_FAILED_MASK) && chainman.ActiveChain().Contains(entry);
}

/** Searches the nonce of `block` within `max_tries`; false when the budget ran out or the node
 *  shuts down. True with an empty `out` when the nonce space was used up without a solution. */
bool MineOneBlock(ChainstateManager& chainman, CBlock&& block, uint64_t& max_tries, std::shared_ptr<const CBlock>& out,
                  bool submit)
{
    out.reset();
    block.hashMerkleRoot = ComputeBlockMerkleRoot(block);
    if (max_tries == 0) return false;
    const Consensus::Params& consensus = chainman.GetConsensus();
    while (block.nNonce < std::numeric_limits<uint32_t>::max()) {
        if (CheckProofOfWork(block, consensus)) break;
        if (chainman.m_interrupt) break;
        ++block.nNonce;
        if (--max_tries == 0) return false;
    }
    if (max_tries == 0 || chainman.m_interrupt) return false;
    if (block.nNonce == std::numeric_limits<uint32_t>::max()) return true;

    out = std::make_shared<const CBlock>(std::move(block));
    if (!submit) return true;
    const bool processed = chainman.ProcessNewBlock(out, /*force_processing=*/true, /*min_pow_checked=*/true, /*new_block=*/nullptr);
    if (!processed || !BecameActive(chainman, GetBlockIdentity(*out))) {
        throw MakeRpcErrorObject(RPC_INTERNAL_ERROR, "ProcessNewBlock, block not accepted");
    }
    return true;
}

UniValue GenerateBlocks(ChainstateManager& chainman, interfaces::Mining& miner, const CScript& coinbase_output_script,
                        int nblocks, uint64_t max_tries, uint8_t work_kind)
{
    UniValue hashes{UniValue::VARR};
    while (nblocks > 0) {
        if (chainman.m_interrupt) break;
        BlockAssemblerOptions options;
        options.coinbase_output_script = coinbase_output_script;
        options.work_kind = work_kind;
        const std::unique_ptr<BlockTemplate> block_template = miner.createNewBlock(options);
        CHECK_NONFATAL(block_template);
        std::shared_ptr<const CBlock> mined;
        if (!MineOneBlock(chainman, CBlock{block_template->block()}, max_tries, mined, /*submit=*/true)) break;
        if (mined) {
            --nblocks;
            hashes.Append(GetBlockIdentity(*mined).GetHex());
        }
    }
    return hashes;
}

/** The coinbase script of a descriptor; false with the parser's error when the text is no
 *  descriptor, RPC errors for descriptors that cannot pay a coinbase. */
bool ScriptFromDescriptor(const std::string& descriptor, CScript& script, std::string& error)
{
    FlatSigningProvider key_provider;
    const auto descs = ParseDescriptors(descriptor, key_provider, error, /*require_checksum=*/false);
    if (descs.empty()) return false;
    if (descs.size() > 1) throw MakeRpcErrorObject(RPC_INVALID_PARAMETER, "Multipath descriptor not accepted");
    const auto& desc = descs.at(0);
    if (desc->IsRange()) {
        throw MakeRpcErrorObject(RPC_INVALID_PARAMETER, "Ranged descriptor not accepted. Maybe pass through deriveaddresses first?");
    }
    FlatSigningProvider provider;
    std::vector<CScript> scripts;
    if (!desc->Expand(0, key_provider, scripts, provider)) {
        throw MakeRpcErrorObject(RPC_INVALID_ADDRESS_OR_KEY, "Cannot derive script without private keys");
    }
    CHECK_NONFATAL(scripts.size() > 0 && scripts.size() <= 4);
    // Of a combo() expansion, the witness key-hash script (third of four, second of two or three).
    script = scripts.size() == 1 ? scripts[0] : scripts.size() == 4 ? scripts[2] : scripts[1];
    return true;
}

RPCHelpMan generatetodescriptor()
{
    return RPCHelpMan{
        "generatetodescriptor",
        "Mine to a specified descriptor and return the block hashes.",
        {
            {"num_blocks", RPCArg::Type::NUM, RPCArg::Presence::REQUIRED, "How many blocks are generated."},
            {"descriptor", RPCArg::Type::STR, RPCArg::Presence::REQUIRED, "The descriptor to send the newly generated coins to."},
            {"maxtries", RPCArg::Type::NUM, RPCArg::Default{DEFAULT_GENERATE_MAX_TRIES}, "How many iterations to try."},
        },
        RPCResult{RPCResult::Type::ARR, "", "hashes of blocks generated", {{RPCResult::Type::STR_HEX, "", "blockhash"}}},
        RPCHelpExamples{"\nGenerate 11 blocks to mydesc\n" + FormatCliHelpExample("generatetodescriptor", "11 \"mydesc\"")},
        [](const RPCHelpMan& self, const JSONRPCRequest& request) -> UniValue {
            const int num_blocks = self.Arg<int>("num_blocks");
            const uint64_t max_tries = self.Arg<uint64_t>("maxtries");
            CScript script;
            std::string error;
            if (!ScriptFromDescriptor(self.Arg<std::string>("descriptor"), script, error)) {
                throw MakeRpcErrorObject(RPC_INVALID_ADDRESS_OR_KEY, error);
            }
            NodeContext& node = EnsureAnyNodeContext(request.context);
            interfaces::Mining& miner = EnsureMining(node);
            ChainstateManager& chainman = EnsureChainman(node);
            return GenerateBlocks(chainman, miner, script, num_blocks, max_tries, /*work_kind=*/0);
        }};
}

RPCHelpMan generate()
{
    return RPCHelpMan{"generate", "has been replaced by the -generate cli option. Refer to -help for more information.", {}, {}, RPCHelpExamples{""},
                      [](const RPCHelpMan& self, const JSONRPCRequest&) -> UniValue {
                          throw MakeRpcErrorObject(RPC_METHOD_NOT_FOUND, self.FormatHelpText());
                      }};
}

RPCHelpMan generatetoaddress()
{
    return RPCHelpMan{
        "generatetoaddress",
        "Mine to a specified address and return the block hashes.",
        {
            {"nblocks", RPCArg::Type::NUM, RPCArg::Presence::REQUIRED, "How many blocks are generated."},
            {"address", RPCArg::Type::STR, RPCArg::Presence::REQUIRED, "The address to send the newly generated coins to."},
            {"maxtries", RPCArg::Type::NUM, RPCArg::Default{DEFAULT_GENERATE_MAX_TRIES}, "How many iterations to try."},
            {"work_kind", RPCArg::Type::STR, RPCArg::Default{"blake2b"}, "Work kind: blake2b, sha256d, fp8gym, or poseidon2"},
        },
        RPCResult{RPCResult::Type::ARR, "", "hashes of blocks generated", {{RPCResult::Type::STR_HEX, "", "blockhash"}}},
        RPCHelpExamples{"\nGenerate 11 blocks to myaddress\n" + FormatCliHelpExample("generatetoaddress", "11 \"myaddress\"")},
        [](const RPCHelpMan& self, const JSONRPCRequest& request) -> UniValue {
            const int num_blocks = self.Arg<int>("nblocks");
            // A negative budget would wrap to an all but endless search on an RPC thread.
            const int tries = self.Arg<int>("maxtries");
            if (tries < 0) throw std::runtime_error("JSON integer out of range");
            const CTxDestination destination = AddressToDestination(self.Arg<std::string>("address"));
            if (!IsValidDestination(destination)) throw MakeRpcErrorObject(RPC_INVALID_ADDRESS_OR_KEY, "Error: Invalid address");
            NodeContext& node = EnsureAnyNodeContext(request.context);
            interfaces::Mining& miner = EnsureMining(node);
            ChainstateManager& chainman = EnsureChainman(node);
            const uint8_t work_kind = ParseWorkKindName(self.Arg<std::string>("work_kind"));
            return GenerateBlocks(chainman, miner, ScriptForDestination(destination), num_blocks,
                                  static_cast<uint64_t>(tries), work_kind);
        }};
}

RPCHelpMan generateblock()
{
    return RPCHelpMan{
        "generateblock",
        "Mine a set of ordered transactions to a specified address or descriptor and return the block hash.",
        {
            {"output", RPCArg::Type::STR, RPCArg::Presence::REQUIRED, "The address or descriptor to send the newly generated coins to."},
            {"transactions", RPCArg::Type::ARR, RPCArg::Presence::REQUIRED,
             "An array of hex strings which are either txids or raw transactions.\n"
             "Txids must reference transactions currently in the mempool.\n"
             "All transactions must be valid and in valid order, otherwise the block will be rejected.",
             {{"rawtx/txid", RPCArg::Type::STR_HEX, RPCArg::Presence::OMITTABLE, ""}}},
            {"submit", RPCArg::Type::BOOL, RPCArg::Default{true}, "Whether to submit the block before the RPC call returns or to return it as hex."},
        },
        RPCResult{RPCResult::Type::OBJ, "", "",
                  {
                      {RPCResult::Type::STR_HEX, "hash", "hash of generated block"},
                      {RPCResult::Type::STR_HEX, "hex", /*optional=*/true, "hex of generated block, only present when submit=false"},
                  }},
        RPCHelpExamples{"\nGenerate a block to myaddress, with txs rawtx and mempool_txid\n" +
                        FormatCliHelpExample("generateblock", R"("myaddress" '["rawtx", "mempool_txid"]')")},
        [](const RPCHelpMan& self, const JSONRPCRequest& request) -> UniValue {
            const std::string& output = self.Arg<std::string>("output");
            CScript coinbase_output_script;
            std::string error;
            if (!ScriptFromDescriptor(output, coinbase_output_script, error)) {
                const CTxDestination destination = AddressToDestination(output);
                if (!IsValidDestination(destination)) {
                    throw MakeRpcErrorObject(RPC_INVALID_ADDRESS_OR_KEY, "Error: Invalid address or descriptor");
                }
                coinbase_output_script = ScriptForDestination(destination);
            }

            NodeContext& node = EnsureAnyNodeContext(request.context);
            interfaces::Mining& miner = EnsureMining(node);
            const CTxMemPool& mempool = EnsureMempool(node);

            std::vector<CTransactionRef> txs;
            for (const UniValue& item : request.params[1].AsArray().Values()) {
                const std::string& text = item.AsString();
                if (text.size() == 64 && IsHexString(text)) {
                    const CTransactionRef tx = mempool.get(uint256::FromHex(text).value());
                    if (!tx) throw MakeRpcErrorObject(RPC_INVALID_ADDRESS_OR_KEY, tinyformat::format("Transaction %s not in mempool.", text));
                    txs.push_back(tx);
                } else {
                    CMutableTransaction mtx;
                    if (!DecodeHexTransaction(mtx, text, /*allow_legacy=*/false, /*allow_extended=*/true)) {
                        throw MakeRpcErrorObject(RPC_DESERIALIZATION_ERROR,
                                                 tinyformat::format("Transaction decode failed for %s. Make sure the tx has at least one input.", text));
                    }
                    txs.push_back(MakeTransactionRef(std::move(mtx)));
                }
            }
            const bool submit = request.params[2].IsNull() || request.params[2].AsBool();

            ChainstateManager& chainman = EnsureChainman(node);
            CBlock block;
            {
                LOCK(::cs_main);
                BlockAssemblerOptions options;
                options.use_mempool = false;
                options.coinbase_output_script = coinbase_output_script;
                {
                    const std::unique_ptr<BlockTemplate> block_template = miner.createNewBlock(options);
                    CHECK_NONFATAL(block_template);
                    block = block_template->block();
                }
                CHECK_NONFATAL(block.vtx.size() == 1);
                block.vtx.insert(block.vtx.end(), txs.begin(), txs.end());
                node::RefreshBlockCommitments(block, chainman);

                BlockValidationState state;
                if (!TestBlockValidity(state, chainman.GetParams(), chainman.ActiveChainstate(), block,
                                       chainman.m_blockman.LookupBlockIndex(block.hashPrevBlock), /*fCheckPOW=*/false,
                                       /*fCheckMerkleRoot=*/false)) {
                    throw MakeRpcErrorObject(RPC_VERIFY_ERROR, tinyformat::format("TestBlockValidity failed: %s", state.ToString()));
                }
            }

            std::shared_ptr<const CBlock> mined;
            uint64_t max_tries{DEFAULT_GENERATE_MAX_TRIES};
            if (!MineOneBlock(chainman, std::move(block), max_tries, mined, submit) || !mined) {
                throw MakeRpcErrorObject(RPC_MISC_ERROR, "Failed to make block.");
            }

            UniValue result{UniValue::VOBJ};
            result.AppendField("hash", mined->GetHash().GetHex());
            if (!submit) {
                DataStream stream;
                ParamsStream{stream, TX_WITH_WITNESS} << *mined;
                result.AppendField("hex", HexStr(stream));
            }
            return result;
        }};
}

} // namespace

UniValue TemplateToJSON(const Consensus::Params& consensus, ChainstateManager& chainman,
                        const BlockTemplate* block_template, const CBlockIndex* pindexPrev,
                        const std::set<std::string>& client_rules, uint32_t counter)
{
    CHECK_NONFATAL(block_template);
    const CBlock& block = block_template->block();
    const std::vector<CAmount>& fees = block_template->transactionFees();
    const std::vector<int64_t>& sigops = block_template->transactionSigops();
    const std::vector<double>& priorities = block_template->transactionPriorities();
    const int next_height = pindexPrev ? pindexPrev->nHeight + 1 : 0;
    const bool pre_segwit = next_height < chainman.GetConsensus().nSegwitActivationHeight;

    UniValue capabilities{UniValue::VARR};
    capabilities.Append("proposal");
    capabilities.Append("work_kind");

    UniValue transactions{UniValue::VARR};
    transactions.Reserve(block.vtx.size());
    std::map<uint256, int64_t> positions;
    for (size_t i = 0; i < block.vtx.size(); ++i) {
        const CTransaction& tx = *block.vtx[i];
        positions.emplace(tx.GetHash().ToUint256(), static_cast<int64_t>(i));
        if (tx.IsCoinBase()) continue;

        UniValue entry{UniValue::VOBJ};
        entry.Reserve(8);
        entry.AppendField("data", EncodeHexTransaction(tx));
        entry.AppendField("txid", tx.GetHash().GetHex());
        entry.AppendField("hash", tx.GetWitnessId().GetHex());
        UniValue depends{UniValue::VARR};
        for (const CTxIn& in : tx.vin) {
            const auto it = positions.find(in.prevout.hash.ToUint256());
            if (it != positions.end()) depends.Append(it->second);
        }
        entry.AppendField("depends", std::move(depends));
        entry.AppendField("fee", fees.at(i));
        int64_t tx_sigops = sigops.at(i);
        if (pre_segwit) {
            CHECK_NONFATAL(tx_sigops % WITNESS_SCALE_FACTOR == 0);
            tx_sigops /= WITNESS_SCALE_FACTOR;
        }
        entry.AppendField("sigops", tx_sigops);
        entry.AppendField("weight", CheckedTxWeight(tx));
        if (i != 0 && !priorities.empty()) {
            UniValue priority;
            priority.AssignReal(priorities.at(i));
            entry.AppendField("priority", std::move(priority));
        }
        transactions.Append(std::move(entry));
    }

    // A copy, so the cached template keeps its header while each answer carries a fresh time.
    CBlockHeader header = block;
    node::UpdateBlockTime(&header, chainman.GetParams(), pindexPrev);
    header.nNonce = 0;
    if (IsSoftwareExpired(header.nTime)) throw MakeRpcErrorObject(RPC_SHUTTING_DOWN, "node software has expired");

    arith_uint256 target;
    target.DecodeCompact(header.nBits);

    UniValue mutable_fields{UniValue::VARR};
    mutable_fields.Append("time");
    mutable_fields.Append("transactions");
    mutable_fields.Append("prevblock");

    UniValue rules{UniValue::VARR};
    rules.Append("csv");
    if (!pre_segwit) rules.Append("!segwit");
    if (consensus.fSignetBlocks) rules.Append("!signet");
    if (header.header_v2) {
        rules.Append("!blake2b");
        rules.Append("!sha256d");
        rules.Append("!fp8gym");
        rules.Append("!poseidon2");
        if (!client_rules.contains("blake2b")) {
            throw MakeRpcErrorObject(RPC_INVALID_PARAMETER, "Support for 'blake2b' rule requires explicit client support");
        }
    }

    UniValue vbavailable{UniValue::VOBJ};
    uint32_t vbrequired{0};
    uint32_t version = static_cast<uint32_t>(header.nVersion);
    for (int j = 0; j < static_cast<int>(Consensus::MAX_VERSION_BITS_DEPLOYMENTS); ++j) {
        const auto pos = static_cast<Consensus::VersionBitsDeploymentId>(j);
        const VBDeploymentInfo& info = VersionBitsDeploymentNames[pos];
        const Consensus::VersionBitsDeployment& dep = consensus.vVersionBitsDeployments[pos];
        const ThresholdState state = chainman.m_versionbitscache.DeploymentState(pindexPrev, consensus, pos);
        const bool client_knows = client_rules.contains(std::string{info.name});
        switch (state) {
        case ThresholdState::DEFINED:
        case ThresholdState::FAILED:
        case ThresholdState::EXPIRED:
            break;
        case ThresholdState::LOCKED_IN:
        case ThresholdState::STARTED: {
            uint32_t mask = DeploymentBitMask(consensus, pos);
            if (state == ThresholdState::LOCKED_IN) {
                // Below the unlock height only the unreserved bits may be signalled.
                if (next_height < 0 || next_height < consensus.nVersionReservedUnlockHeight) mask &= 0xf00033ffU;
                version |= mask;
            }
            vbavailable.AppendField(DeploymentRuleName(pos), dep.bit);
            if (state == ThresholdState::STARTED) {
                const int64_t max_height = dep.max_activation_height;
                const int64_t window = consensus.nMinerConfirmationWindow;
                if (max_height != Consensus::VersionBitsDeployment::NO_LIMIT && max_height - 2 * window <= next_height &&
                    next_height < max_height - window) {
                    vbrequired |= DeploymentBitMask(consensus, pos);
                }
            }
            if (!client_knows && !info.templateForce) version &= ~mask;
            break;
        }
        case ThresholdState::ACTIVE:
            rules.Append(DeploymentRuleName(pos));
            if (!client_knows && !info.templateForce) {
                throw MakeRpcErrorObject(RPC_INVALID_PARAMETER,
                                         tinyformat::format("Support for '%s' rule requires explicit client support", info.name));
            }
            break;
        }
    }
    if (pindexPrev) rules.Append("reduced_data");

    const uint64_t weight_limit = pindexPrev ? NextBlockWeightLimit(pindexPrev->m_weight_limit, pindexPrev->m_full_blocks,
                                                                    pindexPrev->m_empty_blocks, next_height, consensus.nHalvingInterval)
                                                   .limit
                                             : NextBlockWeightLimit(0, 0, 0, 0, consensus.nHalvingInterval).limit;
    const BlockWeightLimits limits{weight_limit};
    constexpr uint64_t int64_max{static_cast<uint64_t>(std::numeric_limits<int64_t>::max())};
    uint64_t sigop_limit = limits.max_block_sigops_cost;
    uint64_t size_limit = std::min(limits.max_block_serialized_size, int64_max);
    if (pre_segwit) {
        CHECK_NONFATAL(sigop_limit % WITNESS_SCALE_FACTOR == 0);
        sigop_limit /= WITNESS_SCALE_FACTOR;
        CHECK_NONFATAL(size_limit % WITNESS_SCALE_FACTOR == 0);
        size_limit /= WITNESS_SCALE_FACTOR;
    }

    UniValue result{UniValue::VOBJ};
    result.Reserve(24);
    result.AppendField("capabilities", std::move(capabilities));
    const uint32_t shown_version = (header.header_v2 ? BLOCK_HEADER_V2_BIT : 0U) | (version & 0x7fffffffU);
    result.AppendField("version", uint64_t{shown_version});
    result.AppendField("rules", std::move(rules));
    result.AppendField("vbavailable", std::move(vbavailable));
    result.AppendField("vbrequired", uint64_t{vbrequired});
    result.AppendField("previousblockhash", block.hashPrevBlock.GetHex());
    result.AppendField("work_kind", WorkKindName(block, consensus));
    result.AppendField("transactions", std::move(transactions));
    result.AppendField("coinbaseaux", UniValue{UniValue::VOBJ});
    result.AppendField("coinbasevalue", block.vtx.at(0)->vout.at(0).nValue);
    result.AppendField("longpollid", (pindexPrev ? pindexPrev->GetBlockHash() : uint256{}).GetHex() + tinyformat::format("%u", counter));
    result.AppendField("target", target.GetHex());
    result.AppendField("mintime", pindexPrev ? node::GetMinimumTime(pindexPrev, consensus.RetargetInterval()) : int64_t{0});
    result.AppendField("mutable", std::move(mutable_fields));
    result.AppendField("noncerange", "00000000ffffffff");
    result.AppendField("sigoplimit", sigop_limit);
    result.AppendField("sizelimit", size_limit);
    if (!pre_segwit) {
        if (weight_limit <= int64_max) {
            result.AppendField("weightlimit", weight_limit);
        } else {
            result.AppendField("weightlimit", tinyformat::format("%u", weight_limit));
        }
    }
    result.AppendField("curtime", int64_t{header.nTime});
    result.AppendField("bits", tinyformat::format("%08x", header.nBits));
    result.AppendField("height", int64_t{next_height});
    if (consensus.fSignetBlocks) result.AppendField("signet_challenge", HexStr(consensus.signet_challenge));
    if (const std::vector<unsigned char>& commitment = block_template->coinbaseCommitment(); !commitment.empty()) {
        result.AppendField("default_witness_commitment", HexStr(commitment));
    }
    return result;
}

uint8_t ParseWorkKindName(const std::string& name)
{
    static const std::array<const char*, 4> names{"blake2b", "sha256d", "fp8gym", "poseidon2"};
    for (size_t i = 0; i < names.size(); ++i) {
        if (name == names[i]) return static_cast<uint8_t>(i);
    }
    throw MakeRpcErrorObject(RPC_INVALID_PARAMETER, WORK_KIND_MESSAGE);
}

std::string DeploymentRuleName(Consensus::VersionBitsDeploymentId id)
{
    const VBDeploymentInfo& info = VersionBitsDeploymentNames.at(id);
    std::string name{info.name};
    return info.templateForce ? name : "!" + name;
}

UniValue BlockStateToBip22Result(const BlockValidationState& state)
{
    if (state.IsValid()) return UniValue::VNULL;
    if (state.IsError()) throw MakeRpcErrorObject(RPC_VERIFY_ERROR, state.ToString());
    if (state.IsInvalid()) {
        const std::string& reason = state.GetRejectReason();
        return reason.empty() ? "rejected" : reason;
    }
    return "valid?";
}

void RegisterMiningRpcCommands(CRPCCommandTable& table)
{
    static const std::vector<CRPCCommand> commands{
        {"mining", &getnetworkhashps},
        {"mining", &getmininginfo},
        {"mining", &prioritisetransaction},
        {"mining", &getprioritisedtransactions},
        {"mining", &getblocktemplate},
        {"mining", &submitblock},
        {"mining", &submitheader},
        {"hidden", &generatetoaddress},
        {"hidden", &generatetodescriptor},
        {"hidden", &generateblock},
        {"hidden", &generate},
    };
    for (const CRPCCommand& command : commands) table.appendCommand(command.name, &command);
}
