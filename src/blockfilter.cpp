#include <blockfilter.h>

#include <array>
#include <utility>

namespace {

const std::array<std::pair<BlockFilterType, std::string>, 2> g_filter_type_names{{
    {BlockFilterType::BASIC, "basic"},
    {BlockFilterType::V0, "v0"},
}};

} // namespace

const std::string& BlockFilterTypeName(BlockFilterType filter_type)
{
    static const std::string EMPTY;
    for (const auto& [type, name] : g_filter_type_names) {
        if (type == filter_type) return name;
    }
    return EMPTY;
}

bool BlockFilterTypeFromName(const std::string& name, BlockFilterType& filter_type)
{
    for (const auto& [type, type_name] : g_filter_type_names) {
        if (type_name == name) {
            filter_type = type;
            return true;
        }
    }
    return false;
}

const std::string& ListBlockFilterTypes()
{
    static const std::string LIST = [] {
        std::string out;
        for (const auto& [type, name] : g_filter_type_names) {
            if (!out.empty()) out += ", ";
            out += name;
        }
        return out;
    }();
    return LIST;
}
