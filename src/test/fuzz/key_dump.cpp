// Fuzz target for the key dump that importwallet reads, line by line:
//   key_dump  the line reader (with a small line limit, so that the refusal of a long line is
//             reached), each line's fields (keys, scripts, times, labels), the label decoding
//             and the ISO 8601 time reader; a time that reads writes back as the same text.
#include <test/fuzz/fuzz.h>

#include <util/isodate.h>
#include <wallet/rpc/keydump.h>
#include <wallet/secret_file.h>

#include <sstream>
#include <string>

FUZZ_TARGET_INIT(key_dump, FuzzInitRegtest)
{
    FuzzInput in{buffer};
    const size_t max_line = 64 + in.U16();
    std::istringstream file{in.RestText()};
    wallet::WalletDumpEntries entries;
    wallet::WipedString line;
    for (;;) {
        const wallet::DumpLineRead read = wallet::ReadDumpLine(file, line, max_line);
        if (read != wallet::DumpLineRead::OK) break;
        Check(line.size() <= max_line);
        const std::string_view text{line};
        wallet::ParseWalletDumpLine(text, entries);
        (void)wallet::DecodeDumpLabel(text);
        if (const auto time = ParseIsoDateTime(text)) Check(FormatIsoDateTime(*time) == text);
    }
}
