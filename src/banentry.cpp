/*
 * Converts the ban map to and from a JSON array of objects; the subnet is the map's key and not
 * part of an entry, so it is appended after the entry's own members on writing and parsed
 * separately on reading.
 */
#include <banentry.h>

#include <netbase.h>
#include <util/logging.h>

CBanEntry::CBanEntry(const UniValue& json)
    : version{json["version"].getInt<int>()},
      ban_created{json["ban_created"].getInt<int64_t>()},
      banned_until{json["banned_until"].getInt<int64_t>()}
{
}

UniValue CBanEntry::ToJson() const
{
    UniValue json{UniValue::VOBJ};
    json.AppendFieldUnchecked("version", version);
    json.AppendFieldUnchecked("ban_created", ban_created);
    json.AppendFieldUnchecked("banned_until", banned_until);
    return json;
}

UniValue BanMapToJson(const banmap_t& bans)
{
    UniValue out{UniValue::VARR};
    out.Reserve(bans.size());
    for (const auto& [subnet, entry] : bans) {
        UniValue json = entry.ToJson();
        json.AppendFieldUnchecked("address", subnet.ToString());
        out.Append(std::move(json));
    }
    return out;
}

void BanMapFromJson(const UniValue& bans_json, banmap_t& bans)
{
    for (const UniValue& element : bans_json.Values()) {
        // Checked before the other members are read, so an entry of another version may lack them
        // or type them differently without making the whole load throw. A missing version itself
        // still throws.
        const int version = element["version"].getInt<int>();
        if (version != BAN_ENTRY_VERSION) {
            LogInfo("Dropping entry with unknown version (%s) from ban list\n", version);
            continue;
        }
        const std::string& text = element["address"].AsString();
        const CSubNet subnet = LookupSubNet(text);
        if (!subnet.IsValid()) {
            LogInfo("Dropping entry with unparseable address or subnet (%s) from ban list\n", text);
            continue;
        }
        bans.insert_or_assign(subnet, CBanEntry{element});
    }
}
