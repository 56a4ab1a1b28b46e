#ifndef HALMIRET_SCRIPT_DATACARRIER_H
#define HALMIRET_SCRIPT_DATACARRIER_H

// Measures of arbitrary data carried inside output scripts and witnesses, for the relay policy.
//
// These only count bytes; what limit applies and what a transaction that exceeds it is refused
// with belong to the policy that calls them. They read untrusted scripts and witnesses and never
// fail: anything unreadable is reported through the documented fallback value. Pure functions.
// The combined measure of one output is CScript::DataCarrierBytes (script/script.h).

#include <script/script.h>

#include <cstddef>
#include <cstdint>

/**
 * Bytes of a "stamp" that a run of pay-to-witness-script-hash outputs carries, counted at its
 * first output: 41 for each 32-byte program the stamp needs, or 0 when this output does not open
 * one (not P2WSH, no "stamp:" marker, or fewer than the needed outputs left, this one included).
 */
uint64_t MatchStampScript(const CScript& script, size_t outputs_left);

/**
 * Data bytes of a five-item witness whose script (item 3) carries an "op" token envelope and whose
 * item 4 is a 65-byte control block; 0 for every other witness.
 */
uint64_t WitnessTokenDataBytes(const CScriptWitness& witness);

#endif
