// libFuzzer target for the window's loader of a transaction file the user picks: qt_psbt_file
// writes the input to a file of its own and reads it back as the Load PSBT action does (the size
// check, base64 text or the serialized form, trailing white space forgiven), then decodes the
// transaction. A file the loader hands on must be exactly the input, or the input's base64
// decoded; a transaction that decodes must decode again, to the same bytes, from its own
// serialization.
#include <test/fuzz/fuzz.h>

#include <psbt.h>
#include <qt/psbtfile.h>
#include <test/util/tempdir.h>
#include <util/fs.h>
#include <util/streams.h>

#include <cstddef>
#include <fstream>
#include <optional>
#include <span>
#include <string>
#include <vector>

FUZZ_TARGET_INIT(psbt_file, FuzzInitRegtest)
{
    static test::TempDir dir;
    const fs::path path = dir.path() / "input.psbt";
    {
        std::ofstream file{path, std::ios::binary | std::ios::trunc};
        file.write(reinterpret_cast<const char*>(buffer.data()), static_cast<std::streamsize>(buffer.size()));
        Check(static_cast<bool>(file));
    }
    const std::optional<std::vector<std::byte>> bytes = ReadPsbtFile(path);
    Check(bytes.has_value());
    const auto input = std::as_bytes(buffer);
    Check(*bytes == DecodePsbtFileBytes(std::vector<std::byte>(input.begin(), input.end())));

    PartiallySignedTransaction psbt;
    std::string error;
    if (!DecodeRawPsbt(psbt, *bytes, error)) {
        Check(!error.empty());
        return;
    }
    DataStream serialized;
    serialized << psbt;
    PartiallySignedTransaction again;
    Check(DecodeRawPsbt(again, MakeByteSpan(serialized), error));
    DataStream reserialized;
    reserialized << again;
    Check(serialized.str() == reserialized.str());
}
