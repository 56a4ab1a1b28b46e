#include <common/signing_rules.h>

SighashRules SigningRulesForChain(const ArgsManager&, const CChainParams&) { return SighashRules::UNIFIED_ON; }

// Equal to SigningRulesForChain of the process-wide options and selected parameters, which
// cannot differ; answered directly so that callers need not reach the chain parameters.
SighashRules CurrentSigningRules() { return SighashRules::UNIFIED_ON; }

SighashRules CurrentSignatureCheckRules() { return SighashRules::UNIFIED_ON; }
