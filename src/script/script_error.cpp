/*
 * Turns a script verification result code into a fixed English sentence for logs and error
 * messages. One switch maps each named code to its own literal, and whatever it does not answer
 * ends at a shared fallback string. Nothing is looked up, stored or shared, so the text depends on
 * the argument alone and calls can run on several threads at once. The codes are produced
 * elsewhere, for example by the Schnorr check in sigchecker.cpp, which writes one through its
 * error pointer.
 */
#include <script/script_error.h>

// Accepts any value of the type, success included, so a caller can print the result without
// testing it first. The literal is converted to a std::string that the caller owns.
std::string ScriptErrorText(ScriptError_t serror)
{
    // There is no default label, so a compiler that warns about unhandled enumerators can point
    // out a newly added code that has no text here. Adding a default would silence that warning.
    switch (serror) {
    case SCRIPT_ERR_OK: return "No error";
    case SCRIPT_ERR_EVAL_FALSE: return "Script evaluated without error but finished with a false/empty top stack element";
    case SCRIPT_ERR_OP_RETURN: return "OP_RETURN was encountered";
    case SCRIPT_ERR_SCRIPT_SIZE: return "Script is too big";
    case SCRIPT_ERR_PUSH_SIZE: return "Push value size limit exceeded";
    case SCRIPT_ERR_OP_COUNT: return "Operation limit exceeded";
    case SCRIPT_ERR_STACK_SIZE: return "Stack size limit exceeded";
    case SCRIPT_ERR_SIG_COUNT: return "Signature count negative or greater than pubkey count";
    case SCRIPT_ERR_PUBKEY_COUNT: return "Pubkey count negative or limit exceeded";
    case SCRIPT_ERR_VERIFY: return "Script failed an OP_VERIFY operation";
    case SCRIPT_ERR_EQUALVERIFY: return "Script failed an OP_EQUALVERIFY operation";
    case SCRIPT_ERR_CHECKMULTISIGVERIFY: return "Script failed an OP_CHECKMULTISIGVERIFY operation";
    case SCRIPT_ERR_CHECKSIGVERIFY: return "Script failed an OP_CHECKSIGVERIFY operation";
    case SCRIPT_ERR_NUMEQUALVERIFY: return "Script failed an OP_NUMEQUALVERIFY operation";
    case SCRIPT_ERR_BAD_OPCODE: return "Opcode missing or not understood";
    case SCRIPT_ERR_DISABLED_OPCODE: return "Attempted to use a disabled opcode";
    case SCRIPT_ERR_INVALID_STACK_OPERATION: return "Operation not valid with the current stack size";
    case SCRIPT_ERR_INVALID_ALTSTACK_OPERATION: return "Operation not valid with the current altstack size";
    case SCRIPT_ERR_UNBALANCED_CONDITIONAL: return "Invalid OP_IF construction";
    case SCRIPT_ERR_NEGATIVE_LOCKTIME: return "Negative locktime";
    case SCRIPT_ERR_UNSATISFIED_LOCKTIME: return "Locktime requirement not satisfied";
    // CheckSchnorrSignature reports this when the checker insists on SIGHASH_ALL and the 65th
    // signature byte is neither that type nor its unified form.
    case SCRIPT_ERR_SIG_HASHTYPE: return "Signature hash type missing or not understood";
    case SCRIPT_ERR_SIG_UNIFIED_NOT_ACTIVE: return "Signature opts in to the hardfork, which is not active here";
    case SCRIPT_ERR_SIG_DER: return "Non-canonical DER signature";
    // Example: the single byte 0x05 pushed as the two bytes 0x01 0x05, although the one-byte
    // opcode OP_5 puts the same element on the stack.
    case SCRIPT_ERR_MINIMALDATA: return "Data push larger than necessary";
    case SCRIPT_ERR_SIG_PUSHONLY: return "Only push operators allowed in signatures";
    case SCRIPT_ERR_SIG_HIGH_S: return "Non-canonical signature: S value is unnecessarily high";
    case SCRIPT_ERR_SIG_NULLDUMMY: return "Dummy CHECKMULTISIG argument must be zero";
    case SCRIPT_ERR_PUBKEYTYPE: return "Public key is neither compressed or uncompressed";
    case SCRIPT_ERR_CLEANSTACK: return "Stack size must be exactly one after execution";
    case SCRIPT_ERR_MINIMALIF: return "OP_IF/NOTIF argument must be minimal";
    case SCRIPT_ERR_SIG_NULLFAIL: return "Signature must be zero for failed CHECK(MULTI)SIG operation";
    case SCRIPT_ERR_DISCOURAGE_UPGRADABLE_NOPS: return "NOPx reserved for soft-fork upgrades";
    case SCRIPT_ERR_DISCOURAGE_UPGRADABLE_WITNESS_PROGRAM: return "Witness version reserved for soft-fork upgrades";
    case SCRIPT_ERR_DISCOURAGE_UPGRADABLE_TAPROOT_VERSION: return "Taproot version reserved for soft-fork upgrades";
    case SCRIPT_ERR_DISCOURAGE_OP_SUCCESS: return "OP_SUCCESSx reserved for soft-fork upgrades";
    case SCRIPT_ERR_DISCOURAGE_UPGRADABLE_PUBKEYTYPE: return "Public key version reserved for soft-fork upgrades";
    case SCRIPT_ERR_WITNESS_PROGRAM_WRONG_LENGTH: return "Witness program has incorrect length";
    case SCRIPT_ERR_WITNESS_PROGRAM_WITNESS_EMPTY: return "Witness program was passed an empty witness";
    case SCRIPT_ERR_WITNESS_PROGRAM_MISMATCH: return "Witness program hash mismatch";
    case SCRIPT_ERR_WITNESS_MALLEATED: return "Witness requires empty scriptSig";
    case SCRIPT_ERR_WITNESS_MALLEATED_P2SH: return "Witness requires only-redeemscript scriptSig";
    case SCRIPT_ERR_WITNESS_UNEXPECTED: return "Witness provided for non-witness script";
    case SCRIPT_ERR_WITNESS_PUBKEYTYPE: return "Using non-compressed keys in segwit";
    case SCRIPT_ERR_TAPROOT_NOT_ENABLED: return "Taproot is not enabled; witness v1 spends are invalid";
    // Set for a signature that is neither 64 bytes nor 65 bytes (64 plus a type byte) long.
    case SCRIPT_ERR_SCHNORR_SIG_SIZE: return "Invalid Schnorr signature size";
    // Two cases share this text: a 65-byte signature that spells out the default type, and a
    // signature hash that could not be computed for the given type.
    case SCRIPT_ERR_SCHNORR_SIG_HASHTYPE: return "Invalid Schnorr signature hash type";
    case SCRIPT_ERR_SCHNORR_SIG: return "Invalid Schnorr signature";
    case SCRIPT_ERR_TAPROOT_WRONG_CONTROL_SIZE: return "Invalid Taproot control block size";
    case SCRIPT_ERR_TAPSCRIPT_VALIDATION_WEIGHT: return "Too much signature validation relative to witness weight";
    case SCRIPT_ERR_TAPSCRIPT_CHECKMULTISIG: return "OP_CHECKMULTISIG(VERIFY) is not available in tapscript";
    case SCRIPT_ERR_TAPSCRIPT_MINIMALIF: return "OP_IF/NOTIF argument must be minimal in tapscript";
    case SCRIPT_ERR_OP_CODESEPARATOR: return "Using OP_CODESEPARATOR in non-witness script";
    case SCRIPT_ERR_SIG_FINDANDDELETE: return "Signature is found in scriptCode";
    // The count is a real enumerator and needs a label like the rest, but it names no failure, so
    // it shares the generic text.
    case SCRIPT_ERR_UNKNOWN_ERROR:
    case SCRIPT_ERR_ERROR_COUNT:
        break;
    }
    // Also reached by an integer cast to the type that matches no label, so the function returns a
    // string for every input.
    return "unknown error";
}
