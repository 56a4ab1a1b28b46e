#ifndef HALMIRET_CONSENSUS_MLDSA_SPEND_H
#define HALMIRET_CONSENSUS_MLDSA_SPEND_H

// The ML-DSA spending rules are implemented in the script layer, beside the signature checker and
// the modern signature kinds that call them (see that header for the contract); this name keeps
// their consensus home reachable for callers above the script layer.

#include <script/mldsa_spend.h>

#endif // HALMIRET_CONSENSUS_MLDSA_SPEND_H
