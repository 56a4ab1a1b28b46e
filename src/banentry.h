#ifndef HALMIRET_BANENTRY_H
#define HALMIRET_BANENTRY_H

// One ban, the ordered map of all bans, and their JSON form (the ban list file's content and
// what the ban manager hands out). Member names and their order are part of the file format:
// "version", "ban_created", "banned_until", then "address" in the map's form.
//
// Plain values without locks; the ban manager guards its map. Reading JSON throws the JSON
// value's std::runtime_error for a missing or mistyped member (see BanMapFromJson).

#include <netaddress.h>

#include <json/univalue.h>

#include <cstdint>
#include <map>

class CBanEntry
{
public:
    static constexpr int CURRENT_VERSION{1};

    int version{CURRENT_VERSION};
    int64_t ban_created{0};  //!< seconds since the Unix epoch
    int64_t banned_until{0}; //!< the ban holds while the current time is below this

    CBanEntry() = default;
    explicit CBanEntry(int64_t create_time) : ban_created{create_time} {}
    /** Reads "version", "ban_created" and "banned_until"; throws for missing or mistyped members. */
    explicit CBanEntry(const UniValue& json);

    /** The three members without "address". */
    UniValue ToJson() const;

    friend bool operator==(const CBanEntry&, const CBanEntry&) = default;
};

inline constexpr int BAN_ENTRY_VERSION{CBanEntry::CURRENT_VERSION};

/** Bans by subnet, in CSubNet order. */
using banmap_t = std::map<CSubNet, CBanEntry>;

/** An array of entry objects in map order, each ending in "address". */
UniValue BanMapToJson(const banmap_t& bans);

/**
 * Adds the array's entries to `bans` (which is not cleared), a later entry replacing an earlier
 * one of an equal subnet. Entries of another version or with an unparseable address are skipped
 * with a log line. A non-array value or a missing or mistyped member throws the JSON value's
 * runtime error, leaving the entries stored so far.
 */
void BanMapFromJson(const UniValue& bans_json, banmap_t& bans);

#endif // HALMIRET_BANENTRY_H
