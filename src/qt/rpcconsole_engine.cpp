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
#include <cstring>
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
// Longest word that can still match under Qt's case folding (a UTF-8 character is at most 4 bytes).
constexpr size_t MAX_MATCHABLE_WORD{4 * MAX_FILTERED_NAME};

/** The bytes that mean something outside quotes; every other byte is part of a word. */
constexpr std::array<bool, 256> UNQUOTED_SPECIAL = [] {
    std::array<bool, 256> table{};
    for (const unsigned char c : {' ', '\t', ',', '(', ')', '\n', '"', '\'', '\\'}) table[c] = true;
    return table;
}();

/** Where the run of unquoted word bytes from `from` ends. */
[[gnu::always_inline]] inline size_t WordEnd(std::string_view line, size_t from)
{
    while (from < line.size() && !UNQUOTED_SPECIAL[static_cast<unsigned char>(line[from])]) ++from;
    return from;
}

/** The first position from `from` that holds `a` or `b` (the line's size when none does).
 *  Quoted texts can be megabytes long; memchr reads them many bytes at a time. */
[[gnu::always_inline]] inline size_t FindEither(std::string_view line, size_t from, char a, char b)
{
    if (from >= line.size()) return line.size();
    const char* const begin = line.data() + from;
    size_t length = line.size() - from;
    const void* found_a = std::memchr(begin, a, length);
    if (found_a) length = static_cast<size_t>(static_cast<const char*>(found_a) - begin);
    const void* found_b = a == b ? nullptr : std::memchr(begin, b, length);
    if (found_b) return from + static_cast<size_t>(static_cast<const char*>(found_b) - begin);
    return from + length;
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
[[gnu::noinline]] bool IsSensitiveCommand(std::string_view word)
{
    // Plain ASCII words (every real method name) are compared byte-wise; the list is lower-case
    // ASCII. Other words take Qt's case folding, under which some non-ASCII letters (the Kelvin
    // sign, the long s) match ASCII ones: those must be filtered too.
    if (word.size() > MAX_MATCHABLE_WORD) return false;
    const bool ascii = std::all_of(word.begin(), word.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (ascii) return word.size() <= MAX_FILTERED_NAME && IsAsciiSensitive(word);
    return HISTORY_FILTER.contains(QString::fromUtf8(word.data(), static_cast<int>(word.size())), Qt::CaseInsensitive);
}

/** The text a result contributes: a JSON string's content, else its JSON text indented by 2. */
std::string ResultText(const UniValue& value)
{
    if (value.IsNull()) return "null"; // every result of a read that runs nothing
    return value.IsStr() ? value.GetValStr() : value.Serialize(2);
}

/** A plain unsigned decimal number that fits 64 bits (no sign, no blanks, at least one digit). */
bool ParseIndex(std::string_view text, uint64_t& index)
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

    /** Writes `line` with every recorded range replaced by "(…)" into `out`, reusing its room. */
    void WriteFiltered(std::string_view line, std::string& out) const
    {
        if (m_ranges.empty()) {
            out.assign(line);
            return;
        }
        // Ranges open only while no sensitive call is open, so they are disjoint and recorded in
        // increasing order: one forward pass builds the copy.
        out.clear();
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
    }

private:
    /** Handles `byte`, the one at the position (or the line feed after the line's end). It and
     *  the steps every word takes are inlined into the reading loop, and the rarer steps kept out
     *  of it: a call for each word and blank cost more than the reading itself. */
    [[gnu::always_inline]] void Handle(std::string_view line, char byte, std::string& result)
    {
        switch (m_state) {
        case ParseState::Blank:
        case ParseState::AfterComma:
        case ParseState::InBrackets:
        case ParseState::Argument:
            if (!UNQUOTED_SPECIAL[static_cast<unsigned char>(byte)]) {
                // A word's bytes join it in one step.
                AppendRun(line, WordEnd(line, m_pos + 1));
                m_state = ParseState::Argument;
                break;
            }
            HandleUnquoted(byte);
            break;
        case ParseState::SingleQuoted:
            if (byte == '\'') {
                m_state = ParseState::Argument;
            } else {
                AppendRun(line, FindEither(line, m_pos + 1, '\'', '\''));
            }
            break;
        case ParseState::DoubleQuoted:
            if (byte == '"') {
                m_state = ParseState::Argument;
            } else if (byte == '\\') {
                m_state = ParseState::DoubleQuotedEscaped;
            } else {
                AppendRun(line, FindEither(line, m_pos + 1, '"', '\\'));
            }
            break;
        case ParseState::DoubleQuotedEscaped:
            if (byte != '"' && byte != '\\') AppendByte('\\');
            AppendByte(byte);
            m_state = ParseState::DoubleQuoted;
            break;
        case ParseState::Escaped:
            AppendByte(byte);
            m_state = ParseState::Argument;
            break;
        case ParseState::Executed:
            HandleAfterCall(byte, result);
            break;
        case ParseState::Query:
            if (byte == '[') {
                ClearWord();
            } else if (byte == ']') {
                EndQuery();
                m_state = ParseState::Executed;
            } else {
                AppendRun(line, FindEither(line, m_pos + 1, '[', ']'));
            }
            break;
        }
    }

    /** A byte just after a call was closed: a query opens, or the result joins the enclosing
     *  call (or, at the outermost level, becomes the line's result). Kept out of the per-byte
     *  path, which it would only slow down. */
    [[gnu::noinline]] void HandleAfterCall(char byte, std::string& result)
    {
        if (byte == '[') {
            ClearWord();
            m_state = ParseState::Query;
            return;
        }
        Close();
        ClearWord();
        m_word = ResultText(m_last_result);
        if (!m_word.empty()) {
            if (!m_open.empty()) {
                Push();
            } else {
                result = m_word;
            }
        }
        ClearWord();
        m_state = ParseState::Blank;
        HandleUnquoted(byte);
    }

    /** Appends the bytes from the current one up to `end` to the word, and moves the position
     *  to the last byte appended. */
    [[gnu::always_inline]] void AppendRun(std::string_view line, size_t end)
    {
        if (m_pos >= line.size()) {
            AppendByte('\n'); // the line feed after the end
            return;
        }
        AppendPiece(line.substr(m_pos, end - m_pos));
        m_pos = end - 1;
    }

    // The word being read is m_word followed by m_piece, a run of the line not copied yet. Most
    // words are one run (an unquoted word, or a quoted text), and most are never looked at: a
    // filtering read only compares the first word of each call with HISTORY_FILTER, and only a
    // run keeps the words. So a run is copied only when a second part joins it, and a filtering
    // read keeps no more of a word than a sensitive name could be.

    /** How much of the word this reading keeps. */
    size_t WordRoom() const
    {
        if (m_execute) return std::numeric_limits<size_t>::max();
        // One byte more than the longest matchable word, so a longer word still fails to match.
        return MAX_MATCHABLE_WORD + 1 - std::min(m_word.size(), MAX_MATCHABLE_WORD + 1);
    }

    [[gnu::always_inline]] void AppendPiece(std::string_view piece)
    {
        if (m_word.empty() && m_piece.empty()) {
            m_piece = piece;
            return;
        }
        KeepPiece();
        m_word.append(piece.substr(0, std::min(piece.size(), WordRoom())));
    }

    void AppendByte(char byte)
    {
        KeepPiece();
        if (WordRoom() != 0) m_word += byte;
    }

    /** Copies the pending run into the word. */
    [[gnu::noinline]] void KeepPiece()
    {
        if (m_piece.empty()) return;
        m_word.assign(m_piece.substr(0, std::min(m_piece.size(), WordRoom())));
        m_piece = {};
    }

    /** The word's text (m_piece is only ever pending while m_word is empty). */
    std::string_view Word() const { return m_word.empty() ? m_piece : std::string_view{m_word}; }

    void ClearWord()
    {
        m_word.clear();
        m_piece = {};
    }

    [[gnu::always_inline]] void HandleUnquoted(char byte)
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
            AppendByte(byte);
            m_state = ParseState::Argument;
            return;
        }
    }

    /** A word ended by a bracket or a line feed. */
    [[gnu::noinline]] void Bracket(char byte)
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
    [[gnu::always_inline]] void Push()
    {
        if (m_open.empty()) OpenCall();
        if (m_open.back() == 0 && m_sensitive_depth == 0 && IsSensitiveCommand(Word())) {
            m_sensitive_depth = 1;
            m_filter_begin = m_pos;
        }
        m_open.back() = 1;
        if (m_execute) {
            if (m_word.empty()) {
                m_calls.back().emplace_back(m_piece);
            } else {
                m_calls.back().push_back(std::move(m_word));
            }
        }
        ClearWord();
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

    [[gnu::noinline]] void Run()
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
        ClearWord();
    }

    void EndQuery()
    {
        const std::string_view key = Word();
        if (key.empty() || !m_execute) return;
        if (m_last_result.IsArray()) {
            uint64_t index;
            if (!ParseIndex(key, index)) throw std::runtime_error("Invalid result query");
            UniValue element = m_last_result[static_cast<size_t>(index)];
            m_last_result = std::move(element);
        } else if (m_last_result.IsObject()) {
            UniValue element = m_last_result[std::string{key}];
            m_last_result = std::move(element);
        } else {
            throw std::runtime_error("Invalid result query");
        }
    }

    interfaces::Node* const m_node;
    const bool m_execute;
    const std::string m_uri;
    size_t m_pos{0};
    std::string m_word;
    std::string_view m_piece;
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
        reader.WriteFiltered(command, *filtered);
    }
    if (state == ParseState::Executed) result = ResultText(reader.LastResult());
    return true;
}
