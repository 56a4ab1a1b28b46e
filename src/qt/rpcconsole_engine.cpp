#include <qt/rpcconsole_engine.h>

#include <interfaces/node.h>
#include <json/univalue.h>
#include <qt/consoletheme.h>
#include <rpc/client.h>

#include <QUrl>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string_view>
#include <utility>
#include <vector>

namespace {

enum class ParseState {
    Blank,               // between words
    AfterComma,          // after a comma that ended an argument or followed an opening bracket
    InBrackets,          // just after the opening bracket of a call
    Argument,            // inside an unquoted word, or just after a closing quote
    SingleQuoted,
    DoubleQuoted,
    Escaped,             // after a backslash outside quotes
    DoubleQuotedEscaped, // after a backslash inside double quotes
    Executed,            // just after a call was closed
    Query,               // inside "[" ... "]" after a call
};

// Longest name in HISTORY_FILTER; a longer ASCII word can never match.
constexpr size_t MAX_FILTERED_NAME{32};

/** The bytes that mean something outside quotes; every other byte is part of a word. */
constexpr std::array<bool, 256> UNQUOTED_SPECIAL = [] {
    std::array<bool, 256> table{};
    for (const unsigned char c : {' ', '\t', ',', '(', ')', '\n', '"', '\'', '\\'}) table[c] = true;
    return table;
}();

/** Where the run of bytes from `from` that `stops` does not mark ends. */
template <typename Stops>
size_t RunEnd(std::string_view line, size_t from, Stops stops)
{
    while (from < line.size() && !stops(static_cast<unsigned char>(line[from]))) ++from;
    return from;
}

bool IsAsciiSensitive(std::string_view word)
{
    for (const QString& name : HISTORY_FILTER) {
        if (static_cast<size_t>(name.size()) != word.size()) continue;
        bool equal{true};
        for (size_t i = 0; i < word.size() && equal; ++i) {
            char c = word[i];
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            equal = name.at(static_cast<int>(i)).unicode() == static_cast<unsigned char>(c);
        }
        if (equal) return true;
    }
    return false;
}

/** Whether a method name is in HISTORY_FILTER, compared as Qt compares texts without case. */
bool IsSensitiveCommand(const std::string& word)
{
    // Plain ASCII words (every real method name) are compared byte-wise; the list is lower-case
    // ASCII. Other words take Qt's case folding, under which some non-ASCII letters (the Kelvin
    // sign, the long s) match ASCII ones: those must be filtered too.
    const bool ascii = std::all_of(word.begin(), word.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (ascii) return word.size() <= MAX_FILTERED_NAME && IsAsciiSensitive(word);
    if (word.size() > 4 * MAX_FILTERED_NAME) return false;
    return HISTORY_FILTER.contains(QString::fromStdString(word), Qt::CaseInsensitive);
}

/** The text a result contributes: a JSON string's content, else its JSON text indented by 2. */
std::string ResultText(const UniValue& value)
{
    if (value.IsNull()) return "null"; // every result of a read that runs nothing
    return value.IsStr() ? value.GetValStr() : value.Serialize(2);
}

/** A plain unsigned decimal number that fits 64 bits (no sign, no blanks, at least one digit). */
bool ParseIndex(const std::string& text, uint64_t& index)
{
    if (text.empty()) return false;
    uint64_t value{0};
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) return false;
        value = value * 10 + digit;
    }
    index = value;
    return true;
}

/** The state of one reading of one line. */
class CommandLineReader
{
public:
    CommandLineReader(interfaces::Node* node, bool execute, std::string uri)
        : m_node{node}, m_execute{execute}, m_uri{std::move(uri)}
    {
        OpenCall();
    }

    /** Handles every byte of `line`, then, with `terminate`, a line feed after its end. */
    void Read(std::string_view line, bool terminate, std::string& result)
    {
        for (m_pos = 0; m_pos < line.size(); ++m_pos) Handle(line, line[m_pos], result);
        // The line is not copied to append the line feed: a console line may be 16 MiB.
        if (terminate) {
            m_pos = line.size();
            Handle(line, '\n', result);
            ++m_pos;
        }
    }

    ParseState State() const { return m_state; }
    const UniValue& LastResult() const { return m_last_result; }

    /** The range that a call closed at the very end would record (the Executed state's last
     *  close, which only the filtered copy needs). */
    void CloseForFilter() { CloseRange(); }

    /** `line` with every recorded range replaced by "(…)". */
    std::string Filtered(std::string_view line) const
    {
        // Ranges open only while no sensitive call is open, so they are disjoint and recorded in
        // increasing order: one forward pass builds the copy.
        std::string out;
        out.reserve(line.size());
        size_t copied{0};
        for (const auto& [begin, end] : m_ranges) {
            const size_t from = std::min(begin, line.size());
            const size_t to = std::min(std::max(end, from), line.size());
            out.append(line.substr(copied, from - copied));
            out.append("(\xE2\x80\xA6)");
            copied = to;
        }
        out.append(line.substr(copied));
        return out;
    }

private:
    /** Handles `byte`, the one at the position (or the line feed after the line's end). */
    void Handle(std::string_view line, char byte, std::string& result)
    {
        switch (m_state) {
        case ParseState::Blank:
        case ParseState::AfterComma:
        case ParseState::InBrackets:
        case ParseState::Argument:
            if (!UNQUOTED_SPECIAL[static_cast<unsigned char>(byte)]) {
                // A word's bytes join it in one step.
                AppendRun(line, [](unsigned char c) { return UNQUOTED_SPECIAL[c]; });
                m_state = ParseState::Argument;
                break;
            }
            HandleUnquoted(byte);
            break;
        case ParseState::SingleQuoted:
            if (byte == '\'') {
                m_state = ParseState::Argument;
            } else {
                AppendRun(line, [](unsigned char c) { return c == '\''; });
            }
            break;
        case ParseState::DoubleQuoted:
            if (byte == '"') {
                m_state = ParseState::Argument;
            } else if (byte == '\\') {
                m_state = ParseState::DoubleQuotedEscaped;
            } else {
                AppendRun(line, [](unsigned char c) { return c == '"' || c == '\\'; });
            }
            break;
        case ParseState::DoubleQuotedEscaped:
            if (byte != '"' && byte != '\\') m_current += '\\';
            m_current += byte;
            m_state = ParseState::DoubleQuoted;
            break;
        case ParseState::Escaped:
            m_current += byte;
            m_state = ParseState::Argument;
            break;
        case ParseState::Executed:
            if (byte == '[') {
                m_current.clear();
                m_state = ParseState::Query;
                break;
            }
            Close();
            m_current = ResultText(m_last_result);
            if (!m_current.empty()) {
                if (!m_open.empty()) {
                    Push();
                } else {
                    result = m_current;
                }
            }
            m_current.clear();
            m_state = ParseState::Blank;
            HandleUnquoted(byte);
            break;
        case ParseState::Query:
            if (byte == '[') {
                m_current.clear();
            } else if (byte == ']') {
                EndQuery();
                m_state = ParseState::Executed;
            } else {
                AppendRun(line, [](unsigned char c) { return c == '[' || c == ']'; });
            }
            break;
        }
    }

    /** Appends the bytes from the current one up to the next that `stops` marks, and moves the
     *  position to the last byte appended. */
    template <typename Stops>
    void AppendRun(std::string_view line, Stops stops)
    {
        if (m_pos >= line.size()) {
            m_current += '\n'; // the line feed after the end
            return;
        }
        const size_t end = RunEnd(line, m_pos + 1, stops);
        m_current.append(line.substr(m_pos, end - m_pos));
        m_pos = end - 1;
    }

    void HandleUnquoted(char byte)
    {
        switch (byte) {
        case ' ':
        case '\t':
            if (m_state == ParseState::Argument) Push();
            m_state = ParseState::Blank;
            return;
        case ',':
            if (m_state == ParseState::AfterComma) throw std::runtime_error("Invalid Syntax");
            if (m_state == ParseState::Argument) {
                Push();
                m_state = ParseState::AfterComma;
            } else if (m_state == ParseState::InBrackets) {
                m_state = ParseState::AfterComma;
            } else {
                m_state = ParseState::Blank;
            }
            return;
        case '(':
        case ')':
        case '\n':
            if (m_state == ParseState::AfterComma) throw std::runtime_error("Invalid Syntax");
            if (m_state == ParseState::Argument) {
                Bracket(byte);
            } else if (byte != '(' && !m_open.empty()) {
                Run();
                m_state = ParseState::Executed;
            }
            return;
        case '"':
            m_state = ParseState::DoubleQuoted;
            return;
        case '\'':
            m_state = ParseState::SingleQuoted;
            return;
        case '\\':
            m_state = ParseState::Escaped;
            return;
        default:
            m_current += byte;
            m_state = ParseState::Argument;
            return;
        }
    }

    /** A word ended by a bracket or a line feed. */
    void Bracket(char byte)
    {
        if (byte == '(') {
            if (m_open.empty()) throw std::runtime_error("Invalid Syntax");
            if (m_open.back() != 0) {
                // A nested call inside an open one.
                if (m_sensitive_depth != 0) ++m_sensitive_depth;
                OpenCall();
            }
        }
        if (m_open.empty()) throw std::runtime_error("Invalid Syntax");
        Push();
        if (byte == '(') {
            m_state = ParseState::InBrackets;
        } else {
            Run();
            m_state = ParseState::Executed;
        }
    }

    /** The current word joins the innermost call, and is cleared. */
    void Push()
    {
        if (m_open.empty()) OpenCall();
        if (m_open.back() == 0 && m_sensitive_depth == 0 && IsSensitiveCommand(m_current)) {
            m_sensitive_depth = 1;
            m_filter_begin = m_pos;
        }
        m_open.back() = 1;
        if (m_execute) m_calls.back().push_back(std::move(m_current));
        m_current.clear();
    }

    void CloseRange()
    {
        if (m_sensitive_depth == 0) return;
        if (--m_sensitive_depth == 0) {
            m_ranges.emplace_back(m_filter_begin, m_pos);
            m_filter_begin = 0;
        }
    }

    /** The innermost call's list is taken off the stack. */
    void Close()
    {
        CloseRange();
        m_open.pop_back();
        if (m_execute) m_calls.pop_back();
    }

    void OpenCall()
    {
        m_open.push_back(0);
        if (m_execute) m_calls.emplace_back();
    }

    void Run()
    {
        if (m_execute) {
            const std::vector<std::string>& call = m_calls.back();
            // ")" or "()" alone: nothing names the call.
            if (call.empty()) throw std::runtime_error("Invalid Syntax");
            const std::vector<std::string> args(call.begin() + 1, call.end());
            UniValue params;
            try {
                params = RPCConvertArgs(call.front(), args);
            } catch (const std::runtime_error& e) {
                throw RPCConsole::ArgumentConversionError(e.what());
            }
            m_last_result = m_node->runRpcCommand(call.front(), params, m_uri);
        }
        m_current.clear();
    }

    void EndQuery()
    {
        if (m_current.empty() || !m_execute) return;
        if (m_last_result.IsArray()) {
            uint64_t index;
            if (!ParseIndex(m_current, index)) throw std::runtime_error("Invalid result query");
            UniValue element = m_last_result[static_cast<size_t>(index)];
            m_last_result = std::move(element);
        } else if (m_last_result.IsObject()) {
            UniValue element = m_last_result[m_current];
            m_last_result = std::move(element);
        } else {
            throw std::runtime_error("Invalid result query");
        }
    }

    interfaces::Node* const m_node;
    const bool m_execute;
    const std::string m_uri;
    size_t m_pos{0};
    std::string m_current;
    // One entry per open call, innermost last: whether it has a word yet. Only a run needs the
    // words themselves, so a parse that runs nothing keeps one byte per level, however deep.
    std::vector<char> m_open;
    std::vector<std::vector<std::string>> m_calls; // the words of each open call, when running
    UniValue m_last_result;
    int m_sensitive_depth{0};
    size_t m_filter_begin{0};
    std::vector<std::pair<size_t, size_t>> m_ranges;
    ParseState m_state{ParseState::Blank};
};

} // namespace

bool RPCConsole::RPCParseCommandLine(interfaces::Node* node, std::string& result, const std::string& command,
                                     bool execute, std::string* filtered, const std::optional<QString>& wallet_name)
{
    std::string uri;
    if (execute && wallet_name) uri = "/wallet/" + QUrl::toPercentEncoding(*wallet_name).toStdString();

    CommandLineReader reader{node, execute, std::move(uri)};
    reader.Read(command, /*terminate=*/command.empty() || command.back() != '\n', result);

    const ParseState state = reader.State();
    if (state != ParseState::Blank && state != ParseState::Argument && state != ParseState::Executed) return false;
    if (filtered) {
        if (state == ParseState::Executed) reader.CloseForFilter();
        *filtered = reader.Filtered(command);
    }
    if (state == ParseState::Executed) result = ResultText(reader.LastResult());
    return true;
}
