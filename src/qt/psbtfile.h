#ifndef HALMIRET_QT_PSBTFILE_H
#define HALMIRET_QT_PSBTFILE_H

// Reading a partially signed transaction from a file the user picked: the file holds either the
// serialized transaction or its base64 text, maybe with a final line break. Only trailing white
// space is forgiven; anything else that is not base64 is taken as the serialized form, for the
// decoder to judge. Takes no lock; touches only the file.

#include <util/fs.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

/** A file of this many bytes or more is refused before it is read (decimal, whatever the
 *  message's "100 MiB" says). */
inline constexpr uint64_t MAX_PSBT_FILE_BYTES{100'000'000};

/** The transaction's bytes in `bytes`, the whole content of a file: its base64 text decoded, or
 *  the content itself. */
std::vector<std::byte> DecodePsbtFileBytes(std::vector<std::byte> bytes);

/** The transaction's bytes in the file at `path`; std::nullopt when the file has
 *  MAX_PSBT_FILE_BYTES or more (counted before reading, so an oversized file costs no memory). A
 *  file that cannot be opened gives no bytes, and the decoder then says why. */
std::optional<std::vector<std::byte>> ReadPsbtFile(const fs::path& path);

#endif // HALMIRET_QT_PSBTFILE_H
