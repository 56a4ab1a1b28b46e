#ifndef HALMIRET_COMMON_SIGNING_RULES_H
#define HALMIRET_COMMON_SIGNING_RULES_H

// Which signature-hash rules signers and signature checkers use. This network signs every new
// signature with the unified, replay-protected hash, on every chain and whatever the options
// say; the selectors exist so that signing code names the decision in one place instead of
// hard-coding it. Pure and thread-safe.

#include <script/verify_flags.h>

class ArgsManager;
class CChainParams;

/** The rules of new signatures on a chain: always SighashRules::UNIFIED_ON. */
SighashRules SigningRulesForChain(const ArgsManager& args, const CChainParams& params);

/** The rules of new signatures on the selected chain (call only after network selection). */
SighashRules CurrentSigningRules();

/** The rules under which signatures are read back and verified: SighashRules::UNIFIED_ON. */
SighashRules CurrentSignatureCheckRules();

#endif
