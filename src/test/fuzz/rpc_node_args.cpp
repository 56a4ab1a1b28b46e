// Fuzz target for the node commands that read every argument before they fetch a node component,
// run as the server runs them (the argument list checked against the command's own description,
// then its handler) with no node behind them:
//   rpc_node_args  the first byte picks the command, the rest is its params array:
//     0 testmempoolaccept: the raw transactions (1 to 25 hex strings), maxfeerate, ignore_rejects
//     1 submitpackage: the package, maxfeerate, maxburnamount (each transaction checked against
//       it) and the package's shape (a child with its unrelated parents)
//     2 scantxoutset "start": the scan objects (descriptor texts, or objects with "desc" and
//       "range"), each expanded to its scripts and inferred back to a descriptor
// Arguments that pass end in the error for the missing node ("Node context not found"); every
// refusal is a JSON error object, or, for a value of the wrong JSON kind, the JSON library's
// std::runtime_error. A failed internal check (NonFatalCheckError) or a crash is a finding.
#include <test/fuzz/fuzz.h>

#include <json/univalue.h>
#include <rpc/blockchain_scan.h>
#include <rpc/mempool_submit.h>
#include <rpc/request.h>
#include <rpc/util.h>
#include <util/check.h>

#include <cstdint>
#include <stdexcept>
#include <string>

namespace {

/** Ranged descriptors cost a derivation a position: the default range is searched, larger ones
 *  would only time out. */
constexpr int64_t MAX_FUZZ_RANGE_END{1000};

bool SmallRanges(const UniValue& scan_objects)
{
    if (!scan_objects.IsArray()) return true;
    for (const UniValue& object : scan_objects.Values()) {
        if (!object.IsObject()) continue;
        const UniValue& range = object.FindValue("range");
        const UniValue& end = range.IsArray() && range.size() == 2 ? range[1] : range;
        if (!end.IsNum()) continue;
        try {
            if (end.getInt<int64_t>() > MAX_FUZZ_RANGE_END) return false;
        } catch (const std::runtime_error&) {}
    }
    return true;
}

} // namespace

FUZZ_TARGET_INIT(rpc_node_args, FuzzInitRegtest)
{
    if (buffer.empty()) return;
    UniValue params;
    if (!params.Parse(std::string(buffer.begin() + 1, buffer.end())) || !params.IsArray()) return;
    JSONRPCRequest request;
    RPCHelpMan (*command)(){nullptr};
    switch (buffer[0] % 3) {
    case 0: command = testmempoolaccept; break;
    case 1: command = submitpackage; break;
    case 2: {
        if (!SmallRanges(params)) return;
        UniValue start{UniValue::VARR};
        start.Append("start");
        start.Append(std::move(params));
        params = std::move(start);
        command = scantxoutset;
        break;
    }
    }
    request.params = std::move(params);
    try {
        (void)command().HandleRequest(request);
        // Without a node no call can succeed.
        Check(false);
    } catch (const UniValue& error) {
        Check(error.IsObject());
    } catch (const NonFatalCheckError&) {
        Check(false);
    } catch (const std::runtime_error&) {}
}
