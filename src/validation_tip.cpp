// The bookkeeping after a chain state's tip moved: the pool's update counter, the warnings about
// block versions this software does not know, and the "new best" log line.

#include <validation.h>

#include <kernel/notifications_interface.h>
#include <kernel/warning.h>
#include <txmempool.h>
#include <util/isodate.h>
#include <util/logging.h>
#include <util/tinyformat.h>
#include <util/translation.h>

#include <cmath>
#include <set>
#include <string>
#include <vector>

namespace {

//! Blocks looked at for unexpected versions, and how many of them must show one.
constexpr int UNKNOWN_VERSION_WINDOW{100};
// Compared with `>`, so 50 odd blocks in the window are still tolerated and the 51st is the first
// that matters.
constexpr int UNKNOWN_VERSION_THRESHOLD{50};
//! Signalling thresholds of the low bits and of the high bits.
constexpr int LOW_BIT_THRESHOLD{50};
// Used for bits 13 to 28, where it takes 76 signalling blocks; bits 0 to 12 use the low threshold
// and need 51.
constexpr int HIGH_BIT_THRESHOLD{75};
//! Bits whose unexpected use breaks the version-bits protocol.
constexpr int32_t VERSION_PROTOCOL_BITS{0x1fffe000};
constexpr int32_t VERSIONBITS_TOP_MASK{int32_t(0xe0000000)};
constexpr int32_t VERSIONBITS_TOP_BITS{0x20000000};

// Seen once, warned about for the rest of the process. Touched under cs_main only.
std::set<uint8_t> g_unknown_version_bits;
//! -1: no unrecognised version seen; -2: more than one.
int32_t g_unrecognised_version{-1};

// Clears the sign bit, so a real version is never negative and cannot be mistaken for the -1 and
// -2 markers of `g_unrecognised_version`. Both sides of a version comparison must pass through
// here.
int32_t Version31(int32_t version) { return version & 0x7fffffff; }

} // namespace

void UpdateTipLog(const ChainstateManager& chainman, const CCoinsViewCache& coins_tip, const CBlockIndex* tip,
                  const std::string& func_name, const std::string& prefix, const std::string& warning_messages)
{
    const uint32_t full_version = uint32_t(tip->nVersion) | (tip->header_v2 ? BLOCK_HEADER_V2_BIT : 0);
    // In `(%utxo)` the conversion is `%u`, followed by the plain letters "txo": 1200 cached coins
    // print as "(1200txo)". The work is shown as a base-2 logarithm, so a chain work of 2^80
    // prints as 80.
    LogPrintLevel_(::VLLog::LogFlags::ALL, ::VLLog::Level::INFO, /*should_ratelimit=*/false,
                   "%s%s: new best=%s height=%d version=0x%08x log2_work=%f tx=%lu date='%s' progress=%f "
                   "cache=%.1fMiB(%utxo)%s\n",
                   prefix, func_name, tip->GetBlockHash().ToString(), tip->nHeight, full_version,
                   std::log(tip->nChainWork.ToDouble()) / std::log(2.0), tip->m_chain_tx_count,
                   FormatIsoDateTime(tip->nTime), chainman.GuessVerificationProgress(tip),
                   coins_tip.DynamicMemoryUsage() * (1.0 / (1 << 20)), coins_tip.CachedCoinCount(),
                   warning_messages.empty() ? std::string{} : tinyformat::format(" warning='%s'", warning_messages));
}

// Call with cs_main held, as the two warning globals change here. The warnings gathered on the way
// are both raised as notifications and joined into the one log line at the end.
void Chainstate::UpdateTip(const CBlockIndex* new_tip)
{
    // A chain state other than the active one must leave the mempool counter and the warnings
    // alone. It logs only at heights divisible by 2000, such as 4000 but not 4001.
    if (this != &m_chainman.ActiveChainstate()) {
        if (new_tip->nHeight % 2000 == 0) {
            UpdateTipLog(m_chainman, CoinsTip(), new_tip, "UpdateTip", "[background validation] ", "");
        }
        return;
    }
    if (m_mempool) m_mempool->BumpTransactionsUpdated(1);

    std::vector<bilingual_str> warnings;
    const Consensus::Params& params = m_chainman.GetConsensus();
    kernel::Notifications& notifications = m_chainman.GetNotifications();
    if (!m_chainman.InInitialBlockDownload()) {
        for (int bit = 0; bit < VERSIONBITS_NUM_BITS; ++bit) {
            // Each bit has its own cache slot, because the states cached for one bit would be
            // wrong answers for another.
            const ThresholdState state = WarningBitsConditionChecker{m_chainman, bit}.GetStateFor(
                new_tip, params, m_chainman.m_warningcache[size_t(bit)]);
            if (state != ThresholdState::ACTIVE && state != ThresholdState::LOCKED_IN) continue;
            const bilingual_str warning{Untranslated(tinyformat::format(
                "WARNING: Unknown new rules activated (versionbit %i) - this software is not secure", bit))};
            notifications.raiseWarning(kernel::Warning::UNKNOWN_NEW_RULES_ACTIVATED, warning, false);
            warnings.push_back(warning);
        }
        int unrecognised{0};
        std::array<int, 29> bit_counts{};
        const CBlockIndex* entry = new_tip;
        // Ends early at the genesis block: a chain of 30 blocks is counted over 30, which can
        // never pass a threshold. A block skipped by `continue` still uses up a place in the
        // window.
        for (int i = 0; i < UNKNOWN_VERSION_WINDOW && entry; ++i, entry = entry->pprev) {
            const int32_t version = Version31(entry->nVersion);
            const int32_t expected = Version31(m_chainman.m_versionbitscache.ComputeVersion(entry->pprev, params));
            if (version <= 4) continue;
            if ((version & VERSIONBITS_TOP_MASK) != VERSIONBITS_TOP_BITS) {
                // The first version past the threshold is remembered, and a different one after it
                // turns the value into -2. From there it stays -2, since no masked version equals
                // it.
                if (++unrecognised > UNKNOWN_VERSION_THRESHOLD) {
                    if (g_unrecognised_version == -1) {
                        g_unrecognised_version = version;
                    } else if (g_unrecognised_version != version) {
                        g_unrecognised_version = -2;
                    }
                }
                continue;
            }
            for (int bit = 0; bit <= 28; ++bit) {
                if (bit == 8 || bit == 9) continue; // the proof-of-work kind
                const int32_t mask = int32_t{1} << bit;
                // Only a bit that is set but not expected counts: version 0x20000006 against an
                // expected 0x20000002 adds one for bit 2 and nothing for bit 1.
                if (!(version & mask) || (expected & mask)) continue;
                if (++bit_counts[bit] > (bit <= 12 ? LOW_BIT_THRESHOLD : HIGH_BIT_THRESHOLD)) {
                    g_unknown_version_bits.insert(uint8_t(bit));
                }
            }
        }
        // The counts start again at zero with each tip but the set is never emptied, so a bit
        // found once is reported at every later tip handled outside initial download.
        if (!g_unknown_version_bits.empty()) {
            std::string bits;
            for (const uint8_t bit : g_unknown_version_bits) bits += (bits.empty() ? "" : ", ") + std::to_string(bit);
            const bilingual_str warning{Untranslated(tinyformat::format(
                "Warning: Miners are attempting to activate unknown new rules (bit %s)! You may or may not need to act "
                "to remain secure",
                bits))};
            notifications.raiseWarning(kernel::Warning::UNKNOWN_NEW_RULES_SIGNALLED, warning, true);
            warnings.push_back(warning);
        }
        if (g_unrecognised_version != -1) {
            const bilingual_str warning{Untranslated(
                g_unrecognised_version == -2
                    ? std::string{"Warning: Unrecognised block versions are being mined! Unknown rules may or may not "
                                  "be in effect"}
                    : tinyformat::format(
                          "Warning: Unrecognised block version (0x%08x) is being mined! Unknown rules may or "
                          "may not be in effect",
                          g_unrecognised_version))};
            notifications.raiseWarning(kernel::Warning::UNRECOGNISED_VERSIONS, warning, true);
            warnings.push_back(warning);
        }
    }
    const int32_t tip_version = Version31(new_tip->nVersion);
    // Also runs during initial block download. A tip using none of bits 13 to 28 passes unchecked,
    // like 0x20000001; with one of them set, like 0x20002000, the whole 31-bit version must equal
    // the computed one.
    if ((tip_version & VERSION_PROTOCOL_BITS) &&
        tip_version != Version31(m_chainman.m_versionbitscache.ComputeVersion(new_tip->pprev, params))) {
        warnings.push_back(Untranslated("Miner violated version bit protocol"));
    }
    std::string joined;
    for (const bilingual_str& w : warnings) joined += (joined.empty() ? "" : ", ") + w.original;
    UpdateTipLog(m_chainman, CoinsTip(), new_tip, "UpdateTip", "", joined);
}
