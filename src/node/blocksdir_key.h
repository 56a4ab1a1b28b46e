#ifndef HALMIRET_NODE_BLOCKSDIR_KEY_H
#define HALMIRET_NODE_BLOCKSDIR_KEY_H

// The blocks directory's key file, as the block manager keeps it: InitBlocksdirXorKey
// (node/blockstorage.h) reads or makes the key; these are the parts the manager uses besides.

#include <node/blockstorage.h>
#include <util/fs.h>
#include <util/obfuscation.h>

#include <array>
#include <cstddef>

namespace node {

//! The key file's name in the blocks directory.
inline constexpr const char* XOR_KEY_FILENAME{"xor.dat"};

using XorKeyBytes = std::array<std::byte, Obfuscation::KEY_SIZE>;

/** Whether a new key must not be stored yet: a block index exists already and the blocks folder
 *  has no key file, so the folder may not be the one the index knows (a disk not mounted). */
bool HoldsBackNewXorKey(const BlockManagerOpts& opts);

/** Writes `obfuscation`'s key to `path`, synced with its folder entry. Throws std::runtime_error
 *  naming the file when it cannot be written. */
void StoreXorKey(const fs::path& path, const Obfuscation& obfuscation);

} // namespace node

#endif // HALMIRET_NODE_BLOCKSDIR_KEY_H
