#ifndef HALMIRET_EXTERNAL_SIGNER_H
#define HALMIRET_EXTERNAL_SIGNER_H

// An external signer: a separate program (typically the bridge to a hardware device) that holds
// the wallet's keys. The node starts it with an argument vector, optionally writes one line to
// its standard input and reads one line of JSON from its standard output; four exchanges exist:
// enumerate, displayaddress, getdescriptors and signtx.
//
// Only the configured -signer command is split at blanks; every other argument (fingerprint,
// chain, descriptor) is passed as one argument of its own. What a signer answers is outside data:
// the enumerate entries are checked, descriptors must carry a checksum and no private key, and a
// signed PSBT must be of the very transaction that was sent. Immutable after construction; each
// exchange runs its own child process on the calling thread.

#include <json/univalue.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

struct PartiallySignedTransaction;

class ExternalSigner
{
public:
    ExternalSigner(std::string command, std::string chain, std::string fingerprint, std::string name);

    std::string m_command;
    std::string m_chain;
    std::string m_fingerprint;
    std::string m_name;

    /** " --chain " and the network name. */
    std::string ChainArgument() const;

    /**
     * Runs `command` enumerate and appends one signer per answer entry, stopping quietly at the
     * first fingerprint already listed. Throws std::runtime_error for a malformed answer (signers
     * appended before the bad entry stay) and for the runner's errors. With a `timeout`, a tool
     * still running after it is killed and the call throws.
     */
    static bool Enumerate(const std::string& command, std::vector<ExternalSigner>& signers, const std::string& chain,
                          std::optional<std::chrono::milliseconds> timeout = std::nullopt);

    /** Asks the device to show the address of `descriptor`; the answer is returned as it came.
     *  With a `timeout`, a tool still running after it is killed and the call throws. */
    UniValue DisplayAddress(const std::string& descriptor,
                            std::optional<std::chrono::milliseconds> timeout = std::nullopt) const;

    /** The signer's descriptors for `account`. Every text in "receive" and "internal" must parse
     *  with its checksum and hold no private key, else std::runtime_error. */
    UniValue GetDescriptors(int account) const;

    /** Has the signer sign `psbt`, which is replaced on success. A signer that answers with a PSBT
     *  of another transaction is refused. */
    bool SignTransaction(PartiallySignedTransaction& psbt, std::string& error) const;

    // The readers of the answers, separate from the runs so that what a signer program can answer
    // is checked on its own. They trust nothing in `answer`.

    /** Appends one signer per entry of an enumerate `answer` as Enumerate does (same errors). */
    static void ReadEnumerateAnswer(const UniValue& answer, const std::string& command, const std::string& chain,
                                    std::vector<ExternalSigner>& signers);
    /** Checks a getdescriptors `answer` as GetDescriptors does (same errors). */
    static void CheckDescriptorsAnswer(const UniValue& answer);
    /** Takes a signtx `answer` for `psbt` as SignTransaction does: false with `error` set when it
     *  holds an error, no PSBT, an undecodable one or one of another transaction. */
    static bool ReadSignAnswer(const UniValue& answer, PartiallySignedTransaction& psbt, std::string& error);

private:
    /** The -signer command split at blanks, then " --fingerprint <fp> --chain <chain>". */
    std::vector<std::string> BaseArguments(bool with_stdin) const;
};

#endif // HALMIRET_EXTERNAL_SIGNER_H
