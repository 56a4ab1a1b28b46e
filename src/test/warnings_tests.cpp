// The node's warnings: one message per identity, kernel warnings listed before node warnings,
// Add keeps or replaces as asked, and only real changes tell the user interface.

#include <node/ui_interface.h>
#include <node/warnings.h>

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

std::vector<std::string> Originals(const node::Warnings& warnings)
{
    std::vector<std::string> out;
    for (const auto& m : warnings.Messages()) out.push_back(m.original);
    return out;
}

/** Counts NotifyAlertChanged while it lives. */
class AlertCounter
{
public:
    AlertCounter() : m_connection{g_node_ui_signals.NotifyAlertChanged.connect([this] { ++m_count; })} {}
    int Take() { return std::exchange(m_count, 0); }

private:
    int m_count{0};
    boost::signals2::scoped_connection m_connection;
};

} // namespace

TEST(Warnings, KernelWarningsComeFirstThenNodeWarningsEachByNumber)
{
    node::Warnings warnings;
    EXPECT_TRUE(warnings.Messages().empty());
    warnings.Add(node::Warning::TIP_STALLED, Untranslated("stall"));
    warnings.Add(kernel::Warning::UNRECOGNISED_VERSIONS, Untranslated("k3"));
    warnings.Add(node::Warning::CLOCK_OUT_OF_SYNC, Untranslated("clock"));
    warnings.Add(kernel::Warning::UNKNOWN_NEW_RULES_ACTIVATED, Untranslated("k0"));
    warnings.Add(node::Warning::FATAL_INTERNAL_ERROR, Untranslated("fatal"));
    warnings.Add(kernel::Warning::LARGE_WORK_INVALID_CHAIN, Untranslated("k1"));
    EXPECT_EQ(Originals(warnings), (std::vector<std::string>{"k0", "k1", "k3", "clock", "fatal", "stall"}));
}

TEST(Warnings, AddKeepsOrReplacesAndOnlyChangesNotify)
{
    node::Warnings warnings;
    AlertCounter alerts;
    struct Step {
        const char* what;
        bool replace;
        bool changed;
        const char* stored;
    };
    const Step steps[]{
        {"first", false, true, "first"},
        {"second", false, false, "first"},   // an existing message stays without the flag
        {"first", true, false, "first"},     // same text: nothing changed
        {"second", true, true, "second"},    // replaced
    };
    for (const Step& s : steps) {
        EXPECT_EQ(warnings.Add(node::Warning::CLOCK_OUT_OF_SYNC, Untranslated(s.what), s.replace), s.changed) << s.what;
        EXPECT_EQ(alerts.Take(), s.changed ? 1 : 0) << s.what;
        EXPECT_EQ(Originals(warnings), std::vector<std::string>{s.stored});
    }

    // A kernel and a node warning with the same number are different warnings.
    EXPECT_TRUE(warnings.Add(kernel::Warning::UNKNOWN_NEW_RULES_ACTIVATED, Untranslated("kernel 0")));
    EXPECT_EQ(warnings.Messages().size(), 2U);
    alerts.Take();

    EXPECT_TRUE(warnings.Remove(node::Warning::CLOCK_OUT_OF_SYNC));
    EXPECT_EQ(alerts.Take(), 1);
    EXPECT_FALSE(warnings.Remove(node::Warning::CLOCK_OUT_OF_SYNC));
    EXPECT_EQ(alerts.Take(), 0);
    EXPECT_EQ(Originals(warnings), std::vector<std::string>{"kernel 0"});
}

TEST(Warnings, AHandlerMayReadTheWarningsItIsToldAbout)
{
    // The signal is emitted after the lock is released; reading inside the handler must work.
    node::Warnings warnings;
    std::vector<std::string> seen;
    boost::signals2::scoped_connection c{g_node_ui_signals.NotifyAlertChanged.connect([&] { seen = Originals(warnings); })};
    warnings.Add(node::Warning::TIP_STALLED, Untranslated("stalled"));
    EXPECT_EQ(seen, std::vector<std::string>{"stalled"});
}
