// Fuzz target rest_header_range: the header runs that /rest/headers/ and /rest/blockfilterheaders/
// read from a request target, "<count>/<hash>" or "<hash>" with the count in the query, as their
// handlers cut the target into pieces and read the run (ReadRestHeaderRange, which the handlers'
// ParseRestHeaderRange answers with).
//
// Input: a byte (bit 0: the filter headers' form, whose first piece names the filter type), then
// the target after the prefix, as the server hands it over (format suffix and query included).
//
// A run is accepted exactly when its pieces are as many as the form has, its count (written, or
// the query's, 5 when absent) is 1 to 2,000 in decimal digits and its hash has 64 hex digits; a
// refusal is one of the four 400 messages, the count's and the hash's naming the text refused.
#include <test/fuzz/fuzz.h>

#include <http/httpserver.h>
#include <rest.h>
#include <rest_frame.h>
#include <util/string.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace {

bool StartsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

} // namespace

FUZZ_TARGET(rest_header_range)
{
    FuzzInput in{buffer};
    const bool filter_form = in.Byte() & 1;
    const std::string uri_part = in.RestText();
    const std::string prefix = filter_form ? "/rest/blockfilterheaders/" : "/rest/headers/";
    const std::string usage = filter_form ? "/rest/blockfilterheaders/<filtertype>/<blockhash>.<ext>?count=<count>"
                                          : "/rest/headers/<hash>.<ext>?count=<count>";
    const size_t skip = filter_form ? 1 : 0;
    std::string param;
    (void)ParseRestFormat(param, uri_part);
    const std::vector<std::string> pieces = SplitString(param, "/");
    const auto range = ReadRestHeaderRange(pieces, skip, usage, prefix + uri_part);

    // What the run should be, read again by other means.
    std::optional<std::string> count_text;
    std::string hash_text;
    bool query_refused{false};
    if (pieces.size() == skip + 2) {
        count_text = pieces[skip];
        hash_text = pieces[skip + 1];
    } else if (pieces.size() == skip + 1) {
        hash_text = pieces[skip];
        try {
            count_text = GetUriQueryParameter(prefix + uri_part, "count").value_or("5");
        } catch (const std::runtime_error&) {
            query_refused = true;
        }
    }

    if (const auto* run = std::get_if<RestHeaderRange>(&range)) {
        Check(count_text && !query_refused);
        Check(run->count >= 1 && run->count <= REST_MAX_HEADERS);
        Check(!count_text->empty() && count_text->find_first_not_of("0123456789") == std::string::npos);
        Check(std::to_string(run->count) == count_text->substr(count_text->find_first_not_of('0')));
        Check(hash_text.size() == 64 && hash_text.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos);
        Check(ParseRestHash(hash_text) == run->hash);
        return;
    }
    const std::string& error = std::get<std::string>(range);
    if (!count_text && !query_refused) {
        Check(error == "Invalid URI format. Expected " + usage);
    } else if (query_refused) {
        Check(!error.empty() && !StartsWith(error, "Invalid URI format") && !StartsWith(error, "Header count") &&
              !StartsWith(error, "Invalid hash"));
    } else if (StartsWith(error, "Header count is invalid or out of acceptable range (1-2000): ")) {
        Check(error.substr(error.find(": ") + 2) == *count_text && !ParseRestHeaderCount(*count_text));
    } else {
        Check(error == "Invalid hash: " + hash_text && ParseRestHeaderCount(*count_text) && !ParseRestHash(hash_text));
    }
}
