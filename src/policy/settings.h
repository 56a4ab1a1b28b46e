#ifndef HALMIRET_POLICY_SETTINGS_H
#define HALMIRET_POLICY_SETTINGS_H

// Process-wide relay-policy settings that are not part of the memory pool's options: start-up
// writes them from "-maxscriptsize", "-bytespersigop", "-bytespersigopstrict", "-datacarriercost"
// and "-spkreuse" before any transaction is checked, and the interface's settings may change them
// while the node runs.
//
// Each is a single atomic of at most 32 bits, so a reader on any thread sees either the old or the
// new value, never a torn one. A check reads each setting it needs once (or accepts that a concurrent change
// can affect later steps of the same check); no two settings are meant to change together.

#include <atomic>
#include <cstdint>

/** Largest output, spent and redeem script, and serialized witness, in bytes. */
static constexpr uint32_t DEFAULT_MAX_SCRIPT_SIZE{1650};
/** Virtual bytes charged per signature operation in virtual-size computations. */
static constexpr uint32_t DEFAULT_BYTES_PER_SIGOP{20};
/** Weight units charged per byte of embedded data (one virtual byte). */
static constexpr uint32_t DEFAULT_WEIGHT_PER_DATA_BYTE{4};

extern std::atomic<uint32_t> g_max_script_size;
extern std::atomic<uint32_t> g_bytes_per_sigop;
extern std::atomic<uint32_t> g_data_byte_weight;
/** Least virtual bytes per accurately counted signature operation of a relayed transaction; 0
 *  turns the check off. */
extern std::atomic<uint32_t> g_bytes_per_sigop_strict;
/** Output-script reuse makes pool transactions paying to or spending from the same script
 *  conflicts of each other (off: reuse is allowed). */
extern std::atomic<bool> g_spk_reuse_conflict;

#endif
