#include <qt/psbtfile.h>

#include <util/fs_helpers.h>
#include <util/strencodings.h>

#include <fstream>
#include <ios>
#include <string_view>

namespace {

/** The whole file, byte for byte; empty when it cannot be opened. */
std::vector<std::byte> ReadWholeFile(const fs::path& path)
{
    std::ifstream file{path, std::ios::binary};
    if (!file) return {};
    file.seekg(0, std::ios::end);
    const std::streamoff size = file.tellg();
    file.seekg(0, std::ios::beg);
    std::vector<std::byte> bytes(size > 0 ? static_cast<size_t>(size) : 0);
    file.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    bytes.resize(static_cast<size_t>(file.gcount()));
    return bytes;
}

} // namespace

std::vector<std::byte> DecodePsbtFileBytes(std::vector<std::byte> bytes)
{
    std::string_view text{reinterpret_cast<const char*>(bytes.data()), bytes.size()};
    const size_t last = text.find_last_not_of(" \t\n\r\f\v");
    text = text.substr(0, last == std::string_view::npos ? 0 : last + 1);
    if (auto decoded = Base64Decode(text)) {
        const auto* begin = reinterpret_cast<const std::byte*>(decoded->data());
        return {begin, begin + decoded->size()};
    }
    return bytes;
}

std::optional<std::vector<std::byte>> ReadPsbtFile(const fs::path& path)
{
    if (ReadStreamFile(path, MAX_PSBT_FILE_BYTES) >= MAX_PSBT_FILE_BYTES) return std::nullopt;
    return DecodePsbtFileBytes(ReadWholeFile(path));
}
