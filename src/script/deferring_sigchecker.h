#ifndef HALMIRET_SCRIPT_DEFERRING_SIGCHECKER_H
#define HALMIRET_SCRIPT_DEFERRING_SIGCHECKER_H

// A signature checker that answers every question by asking another checker. It exists to be
// derived from: a subclass overrides the checks it wants to watch or change and inherits plain
// forwarding for the rest, so it keeps working when the checker interface grows a check.
//
// The wrapped checker is borrowed and must outlive this one; the object adds no state of its
// own, so it is as thread-safe as the checker it wraps.

#include <script/sigchecker.h>

class DeferringSignatureChecker : public BaseSignatureChecker
{
protected:
    const BaseSignatureChecker& m_checker;

public:
    explicit DeferringSignatureChecker(const BaseSignatureChecker& checker) : m_checker{checker} {}

    bool CheckECDSASignature(const std::vector<unsigned char>& sig, const std::vector<unsigned char>& pubkey,
                             const CScript& script_code, SigVersion sigversion, SighashRules rules) const override
    {
        return m_checker.CheckECDSASignature(sig, pubkey, script_code, sigversion, rules);
    }
    bool CheckSchnorrSignature(std::span<const unsigned char> sig, std::span<const unsigned char> pubkey,
                               SigVersion sigversion, ScriptExecutionData& execdata, ScriptError* serror,
                               SighashRules rules) const override
    {
        return m_checker.CheckSchnorrSignature(sig, pubkey, sigversion, execdata, serror, rules);
    }
    bool CheckLockTime(const CScriptNum& lock_time) const override { return m_checker.CheckLockTime(lock_time); }
    bool CheckSequence(const CScriptNum& sequence) const override { return m_checker.CheckSequence(sequence); }
    bool CheckUnifiedWitnessKeySpend(std::span<const unsigned char> program,
                                     const std::vector<std::vector<unsigned char>>& witness) const override
    {
        return m_checker.CheckUnifiedWitnessKeySpend(program, witness);
    }
    bool GetUnifiedSighash(uint256& out) const override { return m_checker.GetUnifiedSighash(out); }
    bool VerifyMlDsaSignature(const ModernSigKind& kind, const uint256& key_hash, std::span<const unsigned char> pubkey,
                              std::span<const unsigned char> sig, std::span<const unsigned char> msg) const override
    {
        return m_checker.VerifyMlDsaSignature(kind, key_hash, pubkey, sig, msg);
    }
};

#endif // HALMIRET_SCRIPT_DEFERRING_SIGCHECKER_H
