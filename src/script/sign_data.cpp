// The signature record of one input: key and script lookups, the one ECDSA signing step every
// template shares, and the merge of two copies of a record.

#include <script/sign.h>

#include <cassert>

bool FindPubKey(const SigningProvider& provider, const SignatureData& sigdata, const CKeyID& keyid, CPubKey& pubkey)
{
    if (const auto it = sigdata.signatures.find(keyid); it != sigdata.signatures.end()) {
        pubkey = it->second.first;
        return true;
    }
    if (const auto it = sigdata.pubkey_origins.find(keyid); it != sigdata.pubkey_origins.end()) {
        pubkey = it->second.first;
        return true;
    }
    if (const auto it = sigdata.taproot_pubkeys.find(keyid); it != sigdata.taproot_pubkeys.end()) {
        pubkey = it->second.EvenYFullKey();
        return true;
    }
    return provider.GetPubKey(keyid, pubkey);
}

bool LookupScript(const SigningProvider& provider, const SignatureData& sigdata, const CScriptID& scriptid,
                  CScript& script)
{
    if (provider.GetCScript(scriptid, script)) return true;
    // The record's scripts come from an earlier pass or a partially signed transaction.
    if (CScriptID(sigdata.redeem_script) == scriptid) {
        script = sigdata.redeem_script;
        return true;
    }
    if (CScriptID(sigdata.witness_script) == scriptid) {
        script = sigdata.witness_script;
        return true;
    }
    return false;
}

bool CreateSig(const BaseSignatureCreator& creator, SignatureData& sigdata, const SigningProvider& provider,
               std::vector<unsigned char>& sig_out, const CPubKey& pubkey, const CScript& script_code,
               SigVersion sigversion)
{
    const CKeyID keyid = pubkey.GetID();
    if (const auto it = sigdata.signatures.find(keyid); it != sigdata.signatures.end()) {
        // A stored signature may come from outside (a partially signed transaction) and be bogus;
        // reusing it unchecked would block our own signing of this input for good. Keep it when it
        // verifies, or when we cannot make a replacement (nothing is lost then).
        const std::vector<unsigned char>& stored = it->second.second;
        const std::vector<unsigned char> key_bytes(pubkey.begin(), pubkey.end());
        if (creator.Checker().CheckECDSASignature(stored, key_bytes, script_code, sigversion, SighashRules::UNIFIED)) {
            sig_out = stored;
            return true;
        }
        std::vector<unsigned char> fresh;
        if (creator.CreateSig(provider, fresh, keyid, script_code, sigversion)) {
            it->second = {pubkey, fresh};
            sig_out = std::move(fresh);
            return true;
        }
        sig_out = stored;
        return true;
    }

    KeyOriginInfo info;
    if (provider.GetKeyOrigin(keyid, info)) sigdata.pubkey_origins.emplace(keyid, std::make_pair(pubkey, std::move(info)));

    if (creator.CreateSig(provider, sig_out, keyid, script_code, sigversion)) {
        const auto i = sigdata.signatures.emplace(keyid, std::make_pair(pubkey, sig_out));
        assert(i.second);
        return true;
    }
    sigdata.missing_sigs.push_back(keyid);
    return false;
}

void SignatureData::MergeFrom(SignatureData other)
{
    if (complete) return;
    if (other.complete) {
        *this = std::move(other);
        return;
    }
    if (redeem_script.empty() && !other.redeem_script.empty()) redeem_script = std::move(other.redeem_script);
    if (witness_script.empty() && !other.witness_script.empty()) witness_script = std::move(other.witness_script);
    signatures.merge(other.signatures);
}
