// The miniscript fallback of P2WSH witness scripts and tapscript leaves: the signer's one entry
// into miniscript decoding and satisfaction.

#include <script/sign.h>

#include <script/miniscript_satisfy.h>

MiniscriptSatisfaction SatisfyMiniscript(const SigningProvider& provider, const BaseSignatureCreator& creator,
                                         SignatureData& sigdata, const CScript& script, SigVersion sigversion,
                                         const uint256* leaf_hash, std::vector<valtype>& stack)
{
    return SatisfyMiniscriptScript(provider, creator, sigdata, script, sigversion, leaf_hash, stack);
}
