// The help text of the option store and the help options.

#include <common/args.h>

#include <util/string.h>

namespace {

constexpr size_t SCREEN_WIDTH{79};
constexpr size_t OPTION_INDENT{2};
constexpr size_t MESSAGE_INDENT{7};

const char* CategoryHeading(OptionsCategory category)
{
    switch (category) {
    case OptionsCategory::OPTIONS: return "Options:";
    case OptionsCategory::CONNECTION: return "Connection options:";
    case OptionsCategory::WALLET: return "Wallet options:";
    case OptionsCategory::WALLET_DEBUGGING_TESTING: return "Wallet debugging/testing options:";
    case OptionsCategory::ZEROMQ_NOTIFICATION: return "ZeroMQ notification options:";
    case OptionsCategory::DEBUGGING_TESTING: return "Debugging/Testing options:";
    case OptionsCategory::CHAIN_SELECTION: return "Chain selection options:";
    case OptionsCategory::NODE_RELAY: return "Node relay options:";
    case OptionsCategory::BLOCK_CREATION: return "Block creation options:";
    case OptionsCategory::RPC_SERVER: return "RPC server options:";
    case OptionsCategory::UI: return "UI Options:";
    case OptionsCategory::COMMANDS: return "Commands:";
    case OptionsCategory::REGISTER_COMMANDS: return "Register Commands:";
    case OptionsCategory::CLI_COMMANDS: return "CLI Commands:";
    case OptionsCategory::IPC_INTERPROCESS_CONNECTION: return "IPC interprocess connection options:";
    case OptionsCategory::STATISTIC: return "Statistic options:";
    case OptionsCategory::HIDDEN: break;
    }
    return "";
}

} // namespace

std::string HelpGroupHeading(const std::string& heading) { return heading + "\n\n"; }

std::string HelpOptionEntry(const std::string& option, const std::string& message)
{
    return std::string(OPTION_INDENT, ' ') + option + "\n" + std::string(MESSAGE_INDENT, ' ') +
           FormatParagraph(message, SCREEN_WIDTH - MESSAGE_INDENT, MESSAGE_INDENT) + "\n\n";
}

void SetupHelpArgs(ArgsManager& args)
{
    args.AddArg("-help", "Print this help message and exit (also -h or -?)", ArgsManager::NO_NEGATION,
                OptionsCategory::OPTIONS);
    args.AddHiddenOptions({"-h", "-?"}, ArgsManager::NO_NEGATION);
}

std::string ArgsManager::BuildHelpText() const
{
    const bool show_debug = GetBoolValue("-help-debug", false);

    std::string usage;
    LOCK(m_mutex);
    for (const auto& [category, options] : m_option_table) {
        if (category == OptionsCategory::HIDDEN) break;
        if (category != OptionsCategory::WALLET_DEBUGGING_TESTING || show_debug) {
            usage += HelpGroupHeading(CategoryHeading(category));
        }
        for (const auto& [name, spec] : options) {
            if (!show_debug && (spec.flags & DEBUG_HELP_ONLY)) continue;
            usage += HelpOptionEntry(name + spec.help_suffix, spec.help_text);
        }
    }
    return usage;
}

bool ArgsManager::HelpOptionGiven() const
{
    for (const char* arg : {"-?", "-h", "-help", "-help-debug"}) {
        if (IsArgSpecified(arg)) return true;
    }
    return false;
}
