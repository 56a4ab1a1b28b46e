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

#include <rest.h>
#include <rest_frame.h>
#include <util/string.h>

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

    const bool pieces_fit = pieces.size() == skip + 1 || pieces.size() == skip + 2;
    if (const auto* run = std::get_if<RestHeaderRange>(&range)) {
        // The hash is the last piece; the count the one before it, or the query's (5 by default).
        Check(pieces_fit && run->count >= 1 && run->count <= REST_MAX_HEADERS);
        Check(ParseRestHash(pieces.back()) == run->hash);
        if (pieces.size() == skip + 2) {
            Check(ParseRestHeaderCount(pieces[skip]) == run->count);
        } else if (run->count != 5) {
            Check(uri_part.find("count=") != std::string::npos);
        }
        return;
    }
    const std::string& error = std::get<std::string>(range);
    const std::string count_error = "Header count is invalid or out of acceptable range (1-2000): ";
    if (!pieces_fit) {
        Check(error == "Invalid URI format. Expected " + usage);
    } else if (StartsWith(error, count_error)) {
        const std::string text = error.substr(count_error.size());
        Check(!ParseRestHeaderCount(text) && (pieces.size() == skip + 1 || text == pieces[skip]));
    } else if (StartsWith(error, "Invalid hash: ")) {
        Check(error == "Invalid hash: " + pieces.back() && !ParseRestHash(pieces.back()));
    } else {
        // Only the query can fail otherwise, and only where the count comes from it.
        Check(pieces.size() == skip + 1 && !error.empty());
    }
}
