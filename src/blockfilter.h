#ifndef HALMIRET_BLOCKFILTER_H
#define HALMIRET_BLOCKFILTER_H

// The compact block filter types and their names. The names are what the operator writes in
// -blockfilterindex and what log lines and RPC answers show; each type has exactly one name and
// the lookup is exact (case matters). Pure and thread-safe.

#include <cstdint>
#include <string>

enum class BlockFilterType : uint8_t {
    BASIC = 0,
    V0 = 2,
    //! The type of a filter that was never given one.
    UNKNOWN = 255,
};

/** The type's name, or the empty text for a value that names no type. */
const std::string& BlockFilterTypeName(BlockFilterType filter_type);

/** Fills `filter_type` and answers true when `name` is exactly the name of a type. */
bool BlockFilterTypeFromName(const std::string& name, BlockFilterType& filter_type);

/** Every type's name in type order, joined by ", ". */
const std::string& ListBlockFilterTypes();

#endif
