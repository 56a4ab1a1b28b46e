// libFuzzer target for the node console's command-line reader, reading only (nothing runs): any
// line must end in true, false or the reader's own std::runtime_error, in time linear in its
// length; a filtered copy is written exactly when the line reads, differs from the line only by
// hidden ranges (so it carries the marker), and is never longer than one marker per line byte.
#include <test/fuzz/fuzz.h>

#include <qt/rpcconsole_engine.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

FUZZ_TARGET(console_parse)
{
    const std::string line(reinterpret_cast<const char*>(buffer.data()), buffer.size());
    std::string result{"unset"};
    std::string filtered{"unset"};
    try {
        const bool read = RPCConsole::RPCParseCommandLine(nullptr, result, line, /*execute=*/false, &filtered);
        if (!read && filtered != "unset") std::abort(); // no copy for a line that does not read
        if (read) {
            // Each hidden call's name takes at least nine bytes of the line and adds one
            // five-byte marker.
            if (filtered.size() > 5 * line.size() + 5) std::abort();
            // A copy that differs from the line does so by hiding something.
            if (filtered != line && filtered.find("(\xE2\x80\xA6)") == std::string::npos) std::abort();
        }
    } catch (const std::runtime_error&) {
        if (filtered != "unset") std::abort(); // an error writes no copy
    }
    return;
}
