/*
 * Turns one declaration of an RPC command into its help text, its argument checks and the call of
 * its handler, and supplies the parsers and error builders that handlers share. HandleRequest is
 * the path of a call: it serves the table and help modes first, then checks argument types, lends
 * the request to the typed accessors through m_req, runs the handler and, on demand, holds the
 * reply against the documented results. ArgValue and OptionalArg therefore work only while a
 * handler runs. Help text is collected as two-column rows first and padded at the end, when the
 * widest row is known.
 */
#include <rpc/util.h>

#include <common/args.h>
#include <config/halmiret-config.h>
#include <consensus/amount.h>
#include <consensus/weight_limit.h>
#include <core_io.h>
#include <kernel/chain.h>
#include <kernel/pow.h>
#include <primitives/transaction_decode.h>
#include <psbt.h>
#include <rpc/protocol.h>
#include <rpc/server.h>
#include <script/descriptor.h>
#include <script/key_io.h>
#include <script/signingprovider.h>
#include <script/solver.h>
#include <util/arith_uint256.h>
#include <util/clientversion.h>
#include <util/hex.h>
#include <util/strencodings.h>
#include <util/string.h>
#include <util/tinyformat.h>

#include <limits>
#include <map>
#include <stdexcept>

namespace {

// Off unless -rpcdoccheck is given. With it, mistakes in the documentation become errors: a quoted
// summary on a non-string argument, or a reply that fits none of the documented shapes.
bool DocCheckEnabled()
{
    return g_args.GetBoolValue("-rpcdoccheck", false);
}

// AMOUNT stays out although a string is accepted for it, so ArgTable reports such an argument as
// not being a string.
bool IsStringKind(RPCArg::Type type)
{
    return type == RPCArg::Type::STR || type == RPCArg::Type::STR_HEX;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Arguments

std::string RPCArg::PrimaryName() const
{
    // m_names holds alternatives joined by '|', and the first one is shown in help. Without a '|'
    // find returns npos, and substr then takes the whole text.
    return m_names.substr(0, m_names.find('|'));
}

std::string RPCArg::GetName() const
{
    // Meant for arguments with a single name: one with aliases fails this check instead of
    // printing the raw list with its '|'.
    CHECK_NONFATAL(std::string::npos == m_names.find('|'));
    return m_names;
}

bool RPCArg::MayBeOmitted() const
{
    // A default, whether a value or just text, makes an argument optional by itself, so only a
    // Presence needs a closer look.
    if (const auto* presence = std::get_if<Presence>(&m_fallback)) return *presence == Presence::OMITTABLE;
    return true;
}

std::string RPCArg::TypeText() const
{
    switch (m_type) {
    case Type::OBJ:
    case Type::OBJ_NAMED_PARAMS:
    case Type::OBJ_USER_KEYS:
        return "json object";
    case Type::ARR:
        return "json array";
    case Type::STR:
    case Type::STR_HEX:
        return "string";
    case Type::NUM:
        return "numeric";
    case Type::BOOL:
        return "boolean";
    case Type::AMOUNT:
        return "numeric or string";
    case Type::RANGE:
        return "numeric or array";
    }
    // The switch has no default, so a type that has no case above ends here.
    throw std::runtime_error("unknown argument type");
}

// Gives the value hint of an argument, for the synopsis line or for a help row. Strings appear in
// quotes and scalars bare, so a reader can tell how each is written in JSON.
std::string RPCArg::ToString(bool oneline) const
{
    // A hand-written summary replaces the generated text in the synopsis only; the help rows still
    // show the full structure.
    if (oneline && !m_opts.oneline_description.empty()) {
        // A quoted summary of a non-string argument would tell users to pass a string where a
        // number or object is expected; only flag it when documentation checking is asked for.
        if (m_opts.oneline_description[0] == '"' && !IsStringKind(m_type) && DocCheckEnabled()) {
            throw std::runtime_error{FormatInternalBugMessage(
                tinyformat::format("non-string RPC arg \"%s\" quotes oneline_description:\n%s", m_names, m_opts.oneline_description),
                __FILE__, __LINE__, __func__)};
        }
        return m_opts.oneline_description;
    }
    switch (m_type) {
    case Type::STR_HEX:
    case Type::STR:
        return "\"" + PrimaryName() + "\"";
    case Type::NUM:
    case Type::RANGE:
    case Type::AMOUNT:
    case Type::BOOL:
        return PrimaryName();
    case Type::OBJ:
    case Type::OBJ_NAMED_PARAMS:
    case Type::OBJ_USER_KEYS: {
        std::string res;
        for (size_t i = 0; i < m_inner.size(); ++i) {
            if (i) res += ",";
            // An options object with one boolean field named verbose comes out as
            // {"verbose":bool,...}. A plain OBJ closes without the dots, because its members are
            // fully listed.
            res += m_inner[i].ToStringObj(oneline);
        }
        if (m_type == Type::OBJ) return "{" + res + "}";
        return "{" + res + ",...}";
    }
    case Type::ARR: {
        std::string res;
        // Each element leaves a comma behind that joins up with the dots: an array of one string
        // element named txid gives ["txid",...].
        for (const RPCArg& inner : m_inner) res += inner.ToString(oneline) + ",";
        return "[" + res + "...]";
    }
    }
    NONFATAL_UNREACHABLE();
}

// Writes an object member as key and value hint. The one-line form drops the blank after the colon
// to keep the synopsis short.
std::string RPCArg::ToStringObj(bool oneline) const
{
    std::string res = "\"" + PrimaryName() + (oneline ? "\":" : "\": ");
    switch (m_type) {
    case Type::STR:
        return res + "\"str\"";
    case Type::STR_HEX:
        return res + "\"hex\"";
    case Type::NUM:
        return res + "n";
    case Type::RANGE:
        return res + "n or [n,n]";
    case Type::AMOUNT:
        return res + "amount";
    case Type::BOOL:
        return res + "bool";
    case Type::ARR:
        res += "[";
        for (const RPCArg& inner : m_inner) res += inner.ToString(oneline) + ",";
        return res + "...]";
    // An object inside an object has no short form and ends in the failure below. An outer object
    // that holds one therefore needs a oneline_description, which makes ToString return before it
    // visits the members.
    case Type::OBJ:
    case Type::OBJ_NAMED_PARAMS:
    case Type::OBJ_USER_KEYS:
        break;
    }
    NONFATAL_UNREACHABLE();
}

std::string RPCArg::FormatDescription(bool named) const
{
    // Builds the bracket and text on the right of a help row, for instance "(numeric, optional,
    // default=6)" followed by the description. Where an argument has no name of its own, as with
    // an array element, its being optional is not mentioned.
    std::string ret = "(";
    if (m_opts.type_text_override.empty()) {
        ret += TypeText();
    } else {
        // The override holds two texts: the first replaces the value hint in PushArg, the second
        // the type name here. With fewer than two entries at() throws.
        ret += m_opts.type_text_override.at(1);
    }
    // The order of these tests matters: std::get throws for any other alternative, so both kinds
    // of default have to be ruled out before the Presence is read.
    if (const auto* text = std::get_if<DefaultText>(&m_fallback)) {
        ret += ", optional, default=" + *text;
    } else if (const auto* value = std::get_if<Default>(&m_fallback)) {
        ret += ", optional, default=" + value->Serialize();
    } else if (std::get<Presence>(m_fallback) == Presence::REQUIRED) {
        ret += ", required";
    } else if (named) {
        ret += ", optional";
    }
    ret += ")";
    if (m_type == Type::OBJ_NAMED_PARAMS) ret += " Options object that can be used to pass named arguments, listed below.";
    if (!m_description.empty()) ret += " " + m_description;
    return ret;
}

// An empty result means that CheckValueType lets any JSON kind through.
std::optional<UniValue::VType> ExpectedType(RPCArg::Type type)
{
    using Type = RPCArg::Type;
    switch (type) {
    case Type::STR_HEX:
    case Type::STR:
        return UniValue::VSTR;
    case Type::NUM:
        return UniValue::VNUM;
    case Type::AMOUNT:
    case Type::RANGE:
        // Their own parsers accept several JSON kinds and give the precise error.
        return std::nullopt;
    case Type::BOOL:
        return UniValue::VBOOL;
    case Type::OBJ:
    case Type::OBJ_NAMED_PARAMS:
    case Type::OBJ_USER_KEYS:
        return UniValue::VOBJ;
    case Type::ARR:
        return UniValue::VARR;
    }
    NONFATAL_UNREACHABLE();
}

// Returns true on a match and an error text otherwise. Callers have to test with IsTrue, because
// the error is a value too.
UniValue RPCArg::CheckValueType(const UniValue& value) const
{
    if (m_opts.no_type_check) return true;
    // Null counts as left out. For a required argument it goes on to the comparison and fails
    // there, unless its type has no expected kind.
    if (MayBeOmitted() && value.IsNull()) return true;
    if (m_type_per_name.empty()) {
        const auto expected = ExpectedType(m_type);
        if (!expected || *expected == value.GetType()) return true;
    } else {
        // Where the names stand for different types, a value that fits one of them passes. The
        // check does not know which name the caller used, so the handler must still look at the
        // kind it got.
        for (Type type : m_type_per_name) {
            const auto expected = ExpectedType(type);
            if (!expected || *expected == value.GetType()) return true;
        }
    }
    // The message names the main type only, even if m_type_per_name would have allowed others.
    const auto expected = ExpectedType(m_type);
    return tinyformat::format("JSON value of type %s is not of expected type %s", UniValueTypeName(value.GetType()),
                       expected ? UniValueTypeName(*expected) : "any");
}

// ---------------------------------------------------------------------------------------------
// Results

void RPCResult::CheckInnerDoc() const
{
    // An object may be documented with or without members; without any, ToSections prints it as
    // {}.
    if (m_type == Type::OBJ) return;
    const bool inner_needed{m_type == Type::ARR || m_type == Type::ARR_FIXED_LENGTH || m_type == Type::OBJ_DYNAMIC_KEYS};
    // The two sides have to differ. An ARR with an inner entry gives true against false and
    // passes, while a STR with an inner entry gives false against false and fails, as does an ARR
    // without one.
    CHECK_NONFATAL(inner_needed != m_inner.empty());
}

// Amounts and timestamps are expected as JSON numbers, so a handler that returns an amount as a
// string fails the documentation check.
std::optional<UniValue::VType> ExpectedType(RPCResult::Type type)
{
    using Type = RPCResult::Type;
    switch (type) {
    case Type::ELLIPSIS:
    case Type::ANY_VALUE:
        return std::nullopt;
    case Type::JSON_NULL:
        return UniValue::VNULL;
    case Type::STR:
    case Type::STR_HEX:
        return UniValue::VSTR;
    case Type::NUM:
    case Type::AMOUNT:
    case Type::NUM_TIMESTAMP:
        return UniValue::VNUM;
    case Type::BOOL:
        return UniValue::VBOOL;
    case Type::ARR_FIXED_LENGTH:
    case Type::ARR:
        return UniValue::VARR;
    case Type::OBJ_DYNAMIC_KEYS:
    case Type::OBJ:
        return UniValue::VOBJ;
    }
    NONFATAL_UNREACHABLE();
}

// Compares a reply with its description. The result is true, or a report shaped like the reply
// itself: a text for a wrong kind, or an object that maps each faulty index or key to its own
// report, nested as deep as the fault lies.
UniValue RPCResult::CheckValueType(const UniValue& result) const
{
    if (m_no_type_check) return true;
    const auto expected = ExpectedType(m_type);
    if (!expected) return true;
    if (*expected != result.GetType()) {
        return tinyformat::format("returned type is %s, but declared as %s in doc", UniValueTypeName(result.GetType()), UniValueTypeName(*expected));
    }

    if (result.IsArray()) {
        UniValue errors{UniValue::VOBJ};
        const std::vector<UniValue>& values = result.Values();
        for (size_t i = 0; i < values.size(); ++i) {
            // The last inner node describes every further element.
            const RPCResult& doc = m_inner.at(std::min(i, m_inner.size() - 1));
            UniValue match = doc.CheckValueType(values[i]);
            // The position serves as the key, so ["ab", 7] checked against a single string element
            // yields a report under "1" only. Each position occurs once, which is why the append
            // without a duplicate test is enough.
            if (!match.IsTrue()) errors.AppendFieldUnchecked(tinyformat::format("%d", i), std::move(match));
        }
        if (errors.empty()) return true;
        return errors;
    }

    if (result.IsObject()) {
        // An ellipsis as the first entry switches off all further checks of this object.
        if (!m_inner.empty() && m_inner.at(0).m_type == Type::ELLIPSIS) return true;
        UniValue errors{UniValue::VOBJ};
        if (m_type == Type::OBJ_DYNAMIC_KEYS) {
            // The keys are free here, so only the values are checked, all against the one first
            // description.
            const RPCResult& doc = m_inner.at(0);
            const std::vector<std::string>& keys = result.Keys();
            const std::vector<UniValue>& values = result.Values();
            for (size_t i = 0; i < keys.size(); ++i) {
                UniValue match = doc.CheckValueType(values[i]);
                if (!match.IsTrue()) errors.AppendField(keys[i], std::move(match));
            }
            if (errors.empty()) return true;
            return errors;
        }
        // The map allows a check in both directions: first for returned keys without a
        // description, then for described keys that were not returned.
        std::map<std::string, UniValue> members;
        result.ToMap(members);
        for (const auto& member : members) {
            const std::string& key = member.first;
            const bool documented = std::any_of(m_inner.begin(), m_inner.end(), [&](const RPCResult& doc) { return doc.m_key == key; });
            if (!documented) errors.AppendField(key, "key returned that was not in doc");
        }
        for (const RPCResult& doc : m_inner) {
            const auto it = members.find(doc.m_key);
            if (it == members.end()) {
                // A key may be missing only if it is marked optional; if it is present, it has to
                // match even so.
                if (!doc.m_optional) errors.AppendField(doc.m_key, "key missing, despite not being optional in doc");
                continue;
            }
            UniValue match = doc.CheckValueType(it->second);
            if (!match.IsTrue()) errors.AppendField(doc.m_key, std::move(match));
        }
        if (errors.empty()) return true;
        return errors;
    }

    // A scalar of the right kind passes whatever it holds: a STR_HEX containing other characters
    // is not noticed here.
    return true;
}

// Writes the rows of one result and, through recursion, of everything inside it, two blanks
// further in per level. The kind of the enclosing container decides whether a key is printed in
// front and a comma behind.
void RPCResult::ToSections(HelpSections& sections, OuterKind outer, int indent) const
{
    const std::string indent_str(indent, ' ');
    const std::string indent_next(indent + 2, ' ');
    const std::string separator = outer == OuterKind::TOP_LEVEL ? "" : ",";
    const std::string key_prefix = outer == OuterKind::IN_OBJECT ? "\"" + m_key + "\" : " : "";
    const auto description = [&](const std::string& type) {
        return "(" + type + (m_optional ? ", optional" : "") + ")" + (m_description.empty() ? "" : " " + m_description);
    };
    // The closing row of a container whose last entry must not carry a comma.
    const auto drop_last_comma = [&]() {
        // If the last entry was itself a container, the newest row is its closing bracket, so "},"
        // loses its comma just as "n," would. The test keeps pop_back away from an empty text,
        // where it would be undefined.
        std::string& left = sections.m_sections.back().m_left;
        if (!left.empty()) left.pop_back();
    };

    switch (m_type) {
    case Type::ELLIPSIS:
        sections.PushRow({indent_str + "..." + separator, m_description});
        return;
    case Type::ANY_VALUE:
        // FormatHelpText skips this type at the top level, so only one nested inside another
        // result gets here, and that is an error in the declaration.
        NONFATAL_UNREACHABLE();
    case Type::JSON_NULL:
        sections.PushRow({indent_str + "null" + separator, description("json null")});
        return;
    case Type::STR:
        sections.PushRow({indent_str + key_prefix + "\"str\"" + separator, description("string")});
        return;
    case Type::STR_HEX:
        sections.PushRow({indent_str + key_prefix + "\"hex\"" + separator, description("string")});
        return;
    case Type::NUM:
    case Type::AMOUNT:
        sections.PushRow({indent_str + key_prefix + "n" + separator, description("numeric")});
        return;
    case Type::NUM_TIMESTAMP:
        sections.PushRow({indent_str + key_prefix + "xxx" + separator, description("numeric")});
        return;
    case Type::BOOL:
        sections.PushRow({indent_str + key_prefix + "true|false" + separator, description("boolean")});
        return;
    case Type::ARR_FIXED_LENGTH:
    case Type::ARR: {
        sections.PushRow({indent_str + key_prefix + "[", description("json array")});
        CHECK_NONFATAL(!m_inner.empty());
        for (const RPCResult& inner : m_inner) inner.ToSections(sections, OuterKind::IN_ARRAY, indent + 2);
        // An ARR may hold more elements, so a row of dots follows and the comma before it stays. A
        // fixed-length array, or one that already ends in an ellipsis, is complete and must lose
        // the last comma.
        if (m_type == Type::ARR && m_inner.back().m_type != Type::ELLIPSIS) {
            sections.PushRow({indent_next + "...", ""});
        } else {
            drop_last_comma();
        }
        sections.PushRow({indent_str + "]" + separator, ""});
        return;
    }
    case Type::OBJ_DYNAMIC_KEYS:
    case Type::OBJ: {
        if (m_inner.empty()) {
            sections.PushRow({indent_str + key_prefix + "{}" + separator, description("empty JSON object")});
            return;
        }
        sections.PushRow({indent_str + key_prefix + "{", description("json object")});
        for (const RPCResult& inner : m_inner) inner.ToSections(sections, OuterKind::IN_OBJECT, indent + 2);
        // The same choice as for arrays: free keys may go on and get the dots, whereas a fixed set
        // of members ends without a comma.
        if (m_type == Type::OBJ_DYNAMIC_KEYS && m_inner.back().m_type != Type::ELLIPSIS) {
            sections.PushRow({indent_next + "...", ""});
        } else {
            drop_last_comma();
        }
        sections.PushRow({indent_str + "}" + separator, ""});
        return;
    }
    }
    NONFATAL_UNREACHABLE();
}

std::string RPCResultList::FormatHelpText() const
{
    std::string result;
    for (const RPCResult& shape : m_results) {
        // ANY_VALUE has no printable form and is left out of the help, but it still counts as a
        // possible result when a reply is checked.
        if (shape.m_type == RPCResult::Type::ANY_VALUE) continue;
        result += shape.m_cond.empty() ? "\nResult:\n" : "\nResult (" + shape.m_cond + "):\n";
        // Each shape gets rows of its own, so a wide row in one result does not push out the right
        // column of the next.
        HelpSections sections;
        shape.ToSections(sections, OuterKind::TOP_LEVEL);
        result += sections.ToString();
    }
    return result;
}

std::string RPCHelpExamples::FormatSection() const
{
    // Empty examples give an empty text, so that no heading stands without content.
    if (m_examples.empty()) return m_examples;
    return "\nExamples:\n" + m_examples;
}

// ---------------------------------------------------------------------------------------------
// Help rows

void HelpSections::PushRow(HelpSection section)
{
    // ToString pads by this width. Rows have to be added through here, since one pushed straight
    // into m_sections would not be counted.
    m_max_left = std::max(m_max_left, section.m_left.size());
    m_sections.push_back(std::move(section));
}

// Adds the rows that show how an argument is built up. FormatHelpText calls it after the
// argument's own heading row, and it then calls itself for each inner argument, two blanks further
// in.
void HelpSections::PushArg(const RPCArg& arg, size_t indent, OuterKind outer)
{
    const std::string indent_str(indent, ' ');
    const std::string indent_next(indent + 2, ' ');
    const bool named{outer == OuterKind::IN_OBJECT};
    // GetName refuses aliases, so an object member documented with a '|' in its names fails here
    // while the help is being built.
    const std::string member_prefix = named ? "\"" + arg.GetName() + "\": " : "";
    const std::string close = outer == OuterKind::TOP_LEVEL ? "" : ",";
    // At the top level the description already stands in the heading row; repeating it beside the
    // opening bracket would print it twice.
    const auto opening_right = [&]() { return outer == OuterKind::TOP_LEVEL ? std::string{} : arg.FormatDescription(named); };

    switch (arg.m_type) {
    case RPCArg::Type::OBJ:
    case RPCArg::Type::OBJ_USER_KEYS:
        PushRow({indent_str + member_prefix + "{", opening_right()});
        for (const RPCArg& inner : arg.m_inner) PushArg(inner, indent + 2, OuterKind::IN_OBJECT);
        // The caller chooses the keys of such an object, so the dots say that more entries may
        // follow those shown.
        if (arg.m_type == RPCArg::Type::OBJ_USER_KEYS) PushRow({indent_next + "...", ""});
        PushRow({indent_str + "}" + close, ""});
        return;
    case RPCArg::Type::ARR:
        PushRow({indent_str + member_prefix + "[", opening_right()});
        for (const RPCArg& inner : arg.m_inner) PushArg(inner, indent + 2, OuterKind::IN_ARRAY);
        PushRow({indent_next + "...", ""});
        PushRow({indent_str + "]" + close, ""});
        return;
    default:
        break;
    }
    // A top-level scalar (or options object) already has its numbered row.
    if (outer == OuterKind::TOP_LEVEL) return;
    std::string left = indent_str;
    // An override replaces the whole value hint and so bypasses ToStringObj, which would have
    // written the key; member_prefix supplies it instead.
    if (named && !arg.m_opts.type_text_override.empty()) {
        left += member_prefix + arg.m_opts.type_text_override.at(0);
    } else {
        left += named ? arg.ToStringObj(/*oneline=*/false) : arg.ToString(/*oneline=*/false);
    }
    left += ",";
    PushRow({std::move(left), arg.FormatDescription(named)});
}

std::string HelpSections::ToString() const
{
    std::string ret;
    // Four blanks separate the columns at the widest row: if the longest left text has 10
    // characters, the right column starts after 14.
    const size_t pad = m_max_left + 4;
    for (const HelpSection& s : m_sections) {
        // The padding is computed from the length of the left text, which is the width on screen
        // only while it is a single line.
        CHECK_NONFATAL(s.m_left.find('\n') == std::string::npos);
        // Without a right column the row ends straight after its text, so no blanks trail behind
        // brackets and dots.
        if (s.m_right.empty()) {
            ret += s.m_left;
            ret += "\n";
            continue;
        }
        ret += s.m_left;
        if (s.m_left.size() < pad) ret.append(pad - s.m_left.size(), ' ');
        // Continuation lines of the right column are re-indented to the column; the search for
        // the next line feed starts one past `begin`, so an empty line stays unindented.
        size_t begin = 0;
        size_t next = s.m_right.find('\n');
        while (true) {
            ret.append(s.m_right, begin, next == std::string::npos ? std::string::npos : next - begin);
            if (next == std::string::npos) break;
            ret += "\n";
            ret.append(pad, ' ');
            // Blanks at the start of a continuation line are dropped in favour of the column's own
            // indent. If nothing but blanks is left, the result is npos, and the loop has to end
            // before it is used as a position.
            begin = s.m_right.find_first_not_of(' ', next + 1);
            if (begin == std::string::npos) break;
            next = s.m_right.find('\n', begin + 1);
        }
        ret += "\n";
    }
    return ret;
}

// ---------------------------------------------------------------------------------------------
// Commands

RPCHelpMan::RPCHelpMan(std::string name, std::string description, std::vector<RPCArg> args, RPCResultList results, RPCHelpExamples examples)
    : RPCHelpMan{std::move(name), std::move(description), std::move(args), std::move(results), std::move(examples), nullptr} {}

// Checks the declaration while the object is built: names must not clash, and a default must be of
// a JSON kind that suits its type. A mistake thus fails whenever the command object is made, and
// not just when someone reads the help.
RPCHelpMan::RPCHelpMan(std::string name, std::string description, std::vector<RPCArg> args, RPCResultList results, RPCHelpExamples examples, RPCMethodImpl fun)
    : m_name{std::move(name)},
      m_handler{std::move(fun)},
      m_description{std::move(description)},
      m_args{std::move(args)},
      m_results{std::move(results)},
      m_examples{std::move(examples)}
{
    // The values are bits because one name can be both: an options field marked also_positional
    // may share its name with a top-level argument.
    enum ParamType { POSITIONAL = 1, NAMED = 2, NAMED_ONLY = 4 };
    // The order of registration matters: a later top-level argument may only reuse the name of
    // an options field that is also_positional, and a field the name of an earlier top-level
    // argument only when it is also_positional.
    std::map<std::string, int> param_types;
    for (const RPCArg& arg : m_args) {
        for (const std::string& name : SplitString(arg.m_names, "|")) {
            // A name not seen before starts at 0, because operator[] value-initialises the new
            // entry. The reference lets the line that sets the bit write straight into the map.
            int& param_type = param_types[name];
            CHECK_NONFATAL(!(param_type & POSITIONAL));
            CHECK_NONFATAL(!(param_type & NAMED_ONLY));
            param_type |= POSITIONAL;
        }
        if (arg.m_type == RPCArg::Type::OBJ_NAMED_PARAMS) {
            for (const RPCArg& inner : arg.m_inner) {
                for (const std::string& name : SplitString(inner.m_names, "|")) {
                    int& param_type = param_types[name];
                    // These checks also catch a repeat inside the options themselves: a second
                    // field of the same name finds the bit left by the first, NAMED or NAMED_ONLY,
                    // and fails.
                    CHECK_NONFATAL(!(param_type & POSITIONAL) || inner.m_opts.also_positional);
                    CHECK_NONFATAL(!(param_type & NAMED));
                    CHECK_NONFATAL(!(param_type & NAMED_ONLY));
                    param_type |= inner.m_opts.also_positional ? NAMED : NAMED_ONLY;
                }
            }
        }
        // Only a Default holds a JSON value that can be compared with the type; a DefaultText is
        // prose and passes unchecked.
        if (const auto* value = std::get_if<RPCArg::Default>(&arg.m_fallback)) {
            const RPCArg::Type type = arg.m_type;
            // A default has to be something a caller could have sent: the text "6" as default of a
            // NUM argument fails, while for an AMOUNT both text and number are fine.
            switch (value->GetType()) {
            case UniValue::VNULL:
                break;
            case UniValue::VOBJ:
                CHECK_NONFATAL(type == RPCArg::Type::OBJ);
                break;
            case UniValue::VARR:
                CHECK_NONFATAL(type == RPCArg::Type::ARR);
                break;
            case UniValue::VSTR:
                CHECK_NONFATAL(type == RPCArg::Type::STR || type == RPCArg::Type::STR_HEX || type == RPCArg::Type::AMOUNT);
                break;
            case UniValue::VNUM:
                CHECK_NONFATAL(type == RPCArg::Type::NUM || type == RPCArg::Type::AMOUNT || type == RPCArg::Type::RANGE);
                break;
            case UniValue::VBOOL:
                CHECK_NONFATAL(type == RPCArg::Type::BOOL);
                break;
            default:
                NONFATAL_UNREACHABLE();
            }
        }
    }
}

// The fields of an options object come before the object's own entry. They are flagged as
// named-only without regard to also_positional, so a reader of this list cannot tell those fields
// apart.
std::vector<std::pair<std::string, bool>> RPCHelpMan::CollectArgNames() const
{
    std::vector<std::pair<std::string, bool>> ret;
    ret.reserve(m_args.size());
    for (const RPCArg& arg : m_args) {
        if (arg.m_type == RPCArg::Type::OBJ_NAMED_PARAMS) {
            for (const RPCArg& inner : arg.m_inner) ret.emplace_back(inner.m_names, /*named_only=*/true);
        }
        ret.emplace_back(arg.m_names, /*named_only=*/false);
    }
    return ret;
}

// The lowest count allowed is the position of the last required argument, because earlier optional
// ones have to be filled to reach it. Required, optional, required takes exactly 3 values;
// required, optional takes 1 or 2.
bool RPCHelpMan::AcceptsArgCount(size_t num_args) const
{
    size_t num_required_args = 0;
    // n runs from the size down to 1 and the access uses n - 1, so the unsigned counter never
    // passes below zero, and without arguments the loop does not start.
    for (size_t n = m_args.size(); n > 0; --n) {
        if (!m_args.at(n - 1).MayBeOmitted()) {
            num_required_args = n;
            break;
        }
    }
    return num_required_args <= num_args && num_args <= m_args.size();
}

std::string RPCHelpMan::HelpTextInFormat(const std::string& format) const
{
    // The names are compared exactly; an unknown one throws, and its message then takes the place
    // of the help text.
    if (format == "default") return FormatHelpText();
    if (format == "args_cli") return FormatArgsCli();
    throw std::runtime_error("unrecogonized help format");
}

std::string RPCHelpMan::FormatHelpText() const
{
    // The first line is a synopsis in which each run of optional arguments shares one pair of
    // brackets: numbers a, b and c with only a required read "name a ( b c )", and with only b
    // optional "name a ( b ) c".
    std::string ret = m_name;
    bool was_optional{false};
    for (const RPCArg& arg : m_args) {
        // A hidden argument ends the list, so those declared after it stay out of the help as
        // well. The loop that writes the argument rows stops at the same place.
        if (arg.m_opts.hidden_in_help) break;
        const bool optional = arg.MayBeOmitted();
        ret += " ";
        if (optional) {
            if (!was_optional) ret += "( ";
        } else if (was_optional) {
            ret += ") ";
        }
        ret += arg.ToString(/*oneline=*/true);
        was_optional = optional;
    }
    if (was_optional) ret += " )";

    ret += "\n\n";
    ret += TrimStringView(m_description);
    ret += "\n";

    HelpSections positional;
    // Option fields are collected apart from the numbered arguments, as they are addressed by name
    // and printed under a heading of their own.
    HelpSections named_only;
    for (size_t i = 0; i < m_args.size(); ++i) {
        const RPCArg& arg = m_args[i];
        if (arg.m_opts.hidden_in_help) break;
        positional.PushRow({tinyformat::format("%d. %s", i + 1, arg.PrimaryName()), arg.FormatDescription(/*named=*/true)});
        // Five blanks set the inner structure off from the numbered row above it, and the same
        // indent is used for option fields.
        positional.PushArg(arg, 5, OuterKind::TOP_LEVEL);
        if (arg.m_type == RPCArg::Type::OBJ_NAMED_PARAMS) {
            for (const RPCArg& inner : arg.m_inner) {
                named_only.PushRow({inner.PrimaryName(), inner.FormatDescription(/*named=*/true)});
                named_only.PushArg(inner, 5, OuterKind::TOP_LEVEL);
            }
        }
    }
    if (!positional.m_sections.empty()) ret += "\nArguments:\n";
    ret += positional.ToString();
    if (!named_only.m_sections.empty()) ret += "\nNamed Arguments:\n";
    ret += named_only.ToString();

    ret += m_results.FormatHelpText();
    ret += m_examples.FormatSection();
    return ret;
}

// Gives name and type pairs on one line. For gettxoutproof this is "txids:json
// array,blockhash:string,options:json object". Aliases stay joined by '|'.
std::string RPCHelpMan::FormatArgsCli() const
{
    std::string out;
    for (const RPCArg& arg : m_args) {
        out += arg.m_names + ":";
        // A description that contains "file" in any letter case turns the type into file.
        // Rewording a description can therefore change this output.
        out += AsciiToLower(arg.m_description).find("file") != std::string::npos ? std::string{"file"} : arg.TypeText();
        out += ",";
    }
    // Removes the comma after the last pair; a command without arguments has none to remove.
    if (!out.empty()) out.pop_back();
    return out;
}

// Gives one row per usable name: command, position, name, and whether the value is a string. For
// verifytxoutproof these are proof at 0 with true, then options at 1 and verify_witness at 1, both
// with false.
UniValue RPCHelpMan::ArgTable() const
{
    UniValue rows{UniValue::VARR};
    const auto push_row = [&](int position, const std::string& name, bool is_string) {
        UniValue row{UniValue::VARR};
        row.Append(m_name);
        row.Append(position);
        row.Append(name);
        row.Append(is_string);
        rows.Append(std::move(row));
    };
    for (int i = 0; i < int(m_args.size()); ++i) {
        const RPCArg& arg = m_args[i];
        const std::vector<std::string> names = SplitString(arg.m_names, "|");
        for (size_t j = 0; j < names.size(); ++j) {
            // Types given per name pair up with the aliases by index, so that list must be at
            // least as long as the list of names; at() throws otherwise.
            const RPCArg::Type type = arg.m_type_per_name.empty() ? arg.m_type : arg.m_type_per_name.at(j);
            push_row(i, names[j], IsStringKind(type));
            if (type == RPCArg::Type::OBJ_NAMED_PARAMS) {
                for (const RPCArg& inner : arg.m_inner) {
                    for (const std::string& inner_name : SplitString(inner.m_names, "|")) {
                        // A field inside the options takes the position of the whole object, since
                        // that is where its value ends up.
                        push_row(i, inner_name, IsStringKind(inner.m_type));
                    }
                }
            }
        }
    }
    return rows;
}

// Compares with the primary name only: an alias or an unknown key fails the check instead of
// returning a position past the end.
size_t RPCHelpMan::GetParamIndex(std::string_view key) const
{
    const auto it = std::find_if(m_args.begin(), m_args.end(), [&](const RPCArg& arg) { return arg.PrimaryName() == key; });
    CHECK_NONFATAL(it != m_args.end());
    return std::distance(m_args.begin(), it);
}

// Runs one request from start to finish. The order matters: the number of arguments is settled
// before their types, and both before the handler, which can thus rely on them.
UniValue RPCHelpMan::HandleRequest(const JSONRPCRequest& request) const
{
    if (request.mode == JSONRPCRequest::ARG_TABLE) return ArgTable();
    // A call with too few or too many arguments is answered like a request for help: the help text
    // is thrown as the error message.
    if (request.mode == JSONRPCRequest::HELP || !AcceptsArgCount(request.params.size())) {
        std::string format = "default";
        // The "format" command passes its own request on in help mode; its second parameter
        // names the format wanted.
        if (request.method == "format") format = request.params[1].AsString();
        throw std::runtime_error(HelpTextInFormat(format));
    }

    // Mismatches are gathered for all positions before anything is thrown, so a caller with two
    // wrong arguments learns of both at once. For positions the caller left off, the check relies
    // on params[i] being null.
    UniValue mismatches{UniValue::VOBJ};
    for (size_t i = 0; i < m_args.size(); ++i) {
        const RPCArg& arg = m_args[i];
        UniValue match = arg.CheckValueType(request.params[i]);
        if (!match.IsTrue()) mismatches.AppendField(tinyformat::format("Position %s (%s)", i + 1, arg.m_names), std::move(match));
    }
    if (!mismatches.empty()) throw MakeRpcErrorObject(RPC_TYPE_ERROR, tinyformat::format("Wrong type passed:\n%s", mismatches.Serialize(4)));

    // One object serves one call at a time: a nested or overlapping call on the same object would
    // replace the request under the first handler, so it fails here.
    CHECK_NONFATAL(m_req == nullptr);
    m_req = &request;
    // The pointer must not outlive the call even when the handler throws: a stale pointer would
    // let a later accessor read a destroyed request.
    struct ResetRequest {
        // This is a reference to the member itself, so the destructor clears m_req and not a copy
        // of the pointer.
        const JSONRPCRequest*& req;
        ~ResetRequest() { req = nullptr; }
    } reset{m_req};
    UniValue ret = m_handler(*this, request);

    if (DocCheckEnabled()) {
        UniValue explanations{UniValue::VARR};
        for (const RPCResult& shape : m_results.m_results) {
            UniValue match = shape.CheckValueType(ret);
            // One matching shape is enough. The reports of the shapes tried before it are dropped,
            // since a reply is expected to fit only one of several alternatives.
            if (match.IsTrue()) return ret;
            explanations.Append(std::move(match));
        }
        std::string explanation;
        // With a single documented shape its report is shown on its own; with several, the whole
        // array is printed in the order in which the shapes are declared.
        if (explanations.empty()) {
            explanation = "no possible results defined";
        } else if (explanations.size() == 1) {
            explanation = explanations[size_t{0}].Serialize(4);
        } else {
            explanation = explanations.Serialize(4);
        }
        throw std::runtime_error{tinyformat::format("Internal bug detected: RPC call \"%s\" returned incorrect type:\n%s\n%s %s\nPlease report this issue here: %s\n",
                                             m_name, explanation, PACKAGE_NAME, FullVersionString(), PACKAGE_BUGREPORT)};
    }
    return ret;
}

// ---------------------------------------------------------------------------------------------
// Typed argument access

void CheckRequiredOrDefault(const RPCArg& param)
{
    // ArgValue has no way to say that a value is absent, so it may be used only for arguments that
    // are required or carry a JSON default. A DefaultText does not count, because there is no
    // value to return.
    const bool required{std::holds_alternative<RPCArg::Presence>(param.m_fallback) &&
                        std::get<RPCArg::Presence>(param.m_fallback) == RPCArg::Presence::REQUIRED};
    CHECK_NONFATAL(required || std::holds_alternative<RPCArg::Default>(param.m_fallback));
}

// Looks first at what the caller sent, then at the declared default, and gives a null pointer if
// there is neither. The pointer leads into the request or into the argument list, so it must not
// be kept beyond the call.
const UniValue* DetailMaybeArg(void (*check)(const RPCArg&), const std::vector<RPCArg>& params, const JSONRPCRequest* req, size_t i)
{
    CHECK_NONFATAL(i < params.size());
    // m_req is set only while HandleRequest runs the handler, so an accessor used at any other
    // time fails here instead of reading through a null pointer.
    CHECK_NONFATAL(req);
    const UniValue& arg = req->params[i];
    const RPCArg& param = params.at(i);
    if (check) check(param);
    // A value sent as null is treated like one that was left out, so the default applies to both.
    if (!arg.IsNull()) return &arg;
    if (const auto* value = std::get_if<RPCArg::Default>(&param.m_fallback)) return value;
    return nullptr;
}

namespace {
// Null can still turn up for a required argument where the type check lets it pass, as with
// AMOUNT, RANGE or an argument without a type check. That case becomes an internal error which
// names the accessor in func.
const UniValue& RequiredArgValue(const std::vector<RPCArg>& params, const JSONRPCRequest* req, size_t i, const char* func)
{
    const UniValue* maybe_arg = DetailMaybeArg(&CheckRequiredOrDefault, params, req, i);
    if (!maybe_arg) throw NonFatalCheckError("maybe_arg", __FILE__, __LINE__, func);
    return *maybe_arg;
}
} // namespace

// ArgValue and OptionalArg are specialised for the types below. The type chosen in a handler must
// suit the declared argument type, because the conversion happens only here.
template <>
const UniValue& RPCHelpMan::ArgValue<const UniValue&>(size_t i) const
{
    return RequiredArgValue(m_args, m_req, i, "ArgValue<const UniValue&>");
}

template <>
bool RPCHelpMan::ArgValue<bool>(size_t i) const
{
    return RequiredArgValue(m_args, m_req, i, "ArgValue<bool>").AsBool();
}

template <>
int RPCHelpMan::ArgValue<int>(size_t i) const
{
    return RequiredArgValue(m_args, m_req, i, "ArgValue<int>").getInt<int>();
}

template <>
uint64_t RPCHelpMan::ArgValue<uint64_t>(size_t i) const
{
    return RequiredArgValue(m_args, m_req, i, "ArgValue<long unsigned int>").getInt<uint64_t>();
}

template <>
const std::string& RPCHelpMan::ArgValue<const std::string&>(size_t i) const
{
    // Returns a reference and not a copy: it points into the request or into the stored default
    // and lasts no longer than they do.
    return RequiredArgValue(m_args, m_req, i, "ArgValue<const std::__cxx11::basic_string<char>&>").AsString();
}

template <>
const UniValue* RPCHelpMan::OptionalArg<const UniValue*>(size_t i) const
{
    // No check function is passed, as absence is a valid answer here. A declared default still
    // takes the place of a missing value.
    return DetailMaybeArg(nullptr, m_args, m_req, i);
}

template <>
std::optional<double> RPCHelpMan::OptionalArg<std::optional<double>>(size_t i) const
{
    const UniValue* value = DetailMaybeArg(nullptr, m_args, m_req, i);
    // An empty optional keeps "not sent" apart from a value of 0.
    if (!value) return std::nullopt;
    return value->AsDouble();
}

template <>
std::optional<bool> RPCHelpMan::OptionalArg<std::optional<bool>>(size_t i) const
{
    const UniValue* value = DetailMaybeArg(nullptr, m_args, m_req, i);
    // Three outcomes are possible: true, false, and not sent. A handler that treats the last two
    // alike loses that difference.
    if (!value) return std::nullopt;
    return value->AsBool();
}

template <>
const std::string* RPCHelpMan::OptionalArg<const std::string*>(size_t i) const
{
    const UniValue* value = DetailMaybeArg(nullptr, m_args, m_req, i);
    if (!value) return nullptr;
    return &value->AsString();
}

// ---------------------------------------------------------------------------------------------
// Shared argument parsers and error builders

void CheckObjectKeys(const UniValue& object, const std::map<std::string, ExpectedJsonType>& expected, bool allow_null, bool strict)
{
    // Fields are checked in the order of the map, which is sorted by key, so of several faults the
    // one with the smallest key is reported.
    for (const auto& [key, expect] : expected) {
        const UniValue& value = object.FindValue(key);
        if (!allow_null && value.IsNull()) throw MakeRpcErrorObject(RPC_TYPE_ERROR, tinyformat::format("Missing %s", key));
        // A field marked any accepts every JSON kind, but when allow_null is false a null has
        // already been refused as missing.
        if (!(expect.any || value.GetType() == expect.type || (allow_null && value.IsNull()))) {
            throw MakeRpcErrorObject(RPC_TYPE_ERROR, tinyformat::format("JSON value of type %s for field %s is not of expected type %s",
                                                                        UniValueTypeName(value.GetType()), key, UniValueTypeName(expect.type)));
        }
    }
    // Without strict, unknown keys are ignored, so a misspelt optional field goes unnoticed; with
    // it, the first such key is an error.
    if (strict) {
        for (const std::string& key : object.Keys()) {
            if (!expected.contains(key)) throw MakeRpcErrorObject(RPC_TYPE_ERROR, tinyformat::format("Unexpected key %s", key));
        }
    }
}

uint256 ParseHashArg(const UniValue& value, std::string_view name)
{
    const std::string& text = value.AsString();
    // The length decides which message the caller gets: 63 digits are reported as a wrong length,
    // 64 characters with a "g" among them as not hexadecimal.
    if (text.size() == 64) {
        if (const auto hash = uint256::FromHex(text)) return *hash;
        throw MakeRpcErrorObject(RPC_INVALID_PARAMETER, tinyformat::format("%s must be hexadecimal string (not '%s')", name, text));
    }
    throw MakeRpcErrorObject(RPC_INVALID_PARAMETER, tinyformat::format("%s must be of length %d (not %d, for '%s')", name, 64, text.size(), text));
}

uint256 ParseHashField(const UniValue& object, std::string_view key)
{
    // The key is used for the lookup and as the name in the error message, so the message points
    // at the field itself.
    return ParseHashArg(object.FindValue(key), key);
}

std::vector<unsigned char> ParseHexArg(const UniValue& value, std::string_view name)
{
    // A value that is not a string is treated as empty text, so a number or a missing field raises
    // no type error at this point.
    const std::string text = value.IsStr() ? value.GetValStr() : std::string{};
    if (!IsHexString(text)) {
        throw MakeRpcErrorObject(RPC_INVALID_PARAMETER, tinyformat::format("%s must be hexadecimal string (not '%s')", name, text));
    }
    return ParseHex<unsigned char>(text);
}

std::vector<unsigned char> ParseHexField(const UniValue& object, std::string_view key)
{
    return ParseHexArg(object.FindValue(key), key);
}

// Accepts one number as the end or a pair as begin and end, both ends included: 5 means positions
// 0 to 5. ExpandDescriptorScanObject relies on the limits enforced here when it narrows positions
// to int.
std::pair<int64_t, int64_t> ParseRangeArg(const UniValue& value)
{
    int64_t begin;
    int64_t end;
    if (value.IsNum()) {
        begin = 0;
        end = value.getInt<int64_t>();
    } else if (value.IsArray() && value.size() == 2 && value[0].IsNum() && value[1].IsNum()) {
        begin = value[0].getInt<int64_t>();
        end = value[1].getInt<int64_t>();
        if (begin > end) throw MakeRpcErrorObject(RPC_INVALID_PARAMETER, "Range specified as [begin,end] must not have begin after end");
    } else {
        throw MakeRpcErrorObject(RPC_INVALID_PARAMETER, "Range must be specified as end or as [begin,end]");
    }
    if (begin < 0) throw MakeRpcErrorObject(RPC_INVALID_PARAMETER, "Range should be greater or equal than 0");
    // A single negative number is caught by this line and not by the one above, since its begin
    // was set to 0.
    if (end < 0 || end > std::numeric_limits<int32_t>::max()) throw MakeRpcErrorObject(RPC_INVALID_PARAMETER, "End of range is too high");
    // Both ends are below 2^31 here, so the sum cannot overflow.
    if (end >= begin + 1000000) throw MakeRpcErrorObject(RPC_INVALID_PARAMETER, "Range is too large");
    // Because both ends count, [0,999999] passes with exactly 1000000 positions, and [0,1000000]
    // is refused.
    return {begin, end};
}

std::vector<CTransactionRef> ParseHexTransactionArray(const UniValue& value)
{
    const UniValue& array = value.AsArray();
    std::vector<CTransactionRef> txs;
    txs.reserve(array.size());
    // The result is all or nothing: the first element that cannot be decoded ends the call, and
    // its hex text appears in the message.
    for (const UniValue& element : array.Values()) {
        const std::string& hex = element.AsString();
        const auto bytes = TryParseHex<unsigned char>(hex);
        CMutableTransaction tx;
        // Only the format that allows witness data is tried. In it, an empty input list reads as
        // the marker for witness data, which is why the message asks for at least one input.
        if (!bytes || !DecodeTransactionBytes(tx, *bytes, /*try_no_witness=*/false, /*try_witness=*/true)) {
            throw MakeRpcErrorObject(RPC_DESERIALIZATION_ERROR, "TX decode failed: " + hex + " Make sure the prev tx has at least one input.");
        }
        txs.push_back(MakeTransactionRef(std::move(tx)));
    }
    return txs;
}

CAmount ParseAmountValue(const UniValue& value, int decimals)
{
    if (!value.IsNum() && !value.IsStr()) throw MakeRpcErrorObject(RPC_TYPE_ERROR, "Amount is not a number or string");
    int64_t amount;
    // Works on the decimal text and not on a floating-point value, so nothing is rounded on the
    // way. With 8 decimals "0.1" becomes 10000000; text that does not fit the given number of
    // decimals is refused.
    if (!ParseDecimalFixedPoint(value.GetValStr(), decimals, &amount)) throw MakeRpcErrorObject(RPC_TYPE_ERROR, "Invalid amount");
    // The parser limits only the format; this check also refuses negative amounts and those above
    // the money limit.
    if (!MoneyRange(amount)) throw MakeRpcErrorObject(RPC_TYPE_ERROR, "Amount out of range");
    return amount;
}

CFeeRate ParseFeeRateArg(const UniValue& value)
{
    // The input is in coins per 1000 virtual bytes, so 0.00001 becomes a rate of 1000 base units.
    const CAmount per_kvb = ParseAmountValue(value, /*decimals=*/8);
    // The limit itself is excluded: 1 is refused, and 0.99999999 is the highest rate that passes.
    if (per_kvb >= COIN) throw MakeRpcErrorObject(RPC_INVALID_PARAMETER, "Fee rates larger than or equal to 1 COIN/kvB are not accepted");
    return CFeeRate{per_kvb};
}

unsigned int ParseConfTarget(const UniValue& value, unsigned int max_target)
{
    const int target = value.getInt<int>();
    // The sign is tested before the cast, as a negative target would otherwise turn into a very
    // large unsigned number.
    if (target <= 0 || static_cast<unsigned int>(target) > max_target) {
        throw MakeRpcErrorObject(RPC_INVALID_PARAMETER, tinyformat::format("Invalid conf_target, must be between %u and %u", 1U, max_target));
    }
    return static_cast<unsigned int>(target);
}

int ParseVerbosity(const UniValue& value, int default_verbosity, bool allow_bool)
{
    if (value.IsNull()) return default_verbosity;
    // Booleans map to the two lowest levels, false to 0 and true to 1. Integers are returned as
    // they come, so the caller decides what negative or very high levels mean.
    if (value.IsBool()) {
        if (!allow_bool) throw MakeRpcErrorObject(RPC_TYPE_ERROR, "Verbosity was boolean but only integer allowed");
        return value.IsTrue() ? 1 : 0;
    }
    return value.getInt<int>();
}

int ParseSighashArg(const UniValue& value)
{
    // Zero stands for "not given" and is returned without parsing, so callers have to handle it
    // apart from a named type.
    if (value.IsNull()) return 0;
    const util::Result<int> hash_type = ParseSighashName(value.AsString());
    if (!hash_type) throw MakeRpcErrorObject(RPC_INVALID_PARAMETER, util::ErrorString(hash_type).original);
    return *hash_type;
}

RpcErrorCode PsbtErrorCode(common::PSBTError error)
{
    switch (error) {
    case common::PSBTError::SIGHASH_VALUE_MISMATCH: return RPC_DESERIALIZATION_ERROR;
    case common::PSBTError::SIGNER_NO_PSBT_SUPPORT: return RPC_INVALID_PARAMETER;
    default: return RPC_VERIFY_ERROR;
    }
}

std::optional<std::string> PsbtOverRequestLimit(size_t base64_size)
{
    // The allowance keeps room for the rest of the request around the PSBT. Were the limit smaller
    // than the allowance, the difference would be negative and the cast would turn it into a huge
    // number that nothing exceeds.
    const std::optional<int64_t> limit = CurrentMaxRequestBodySize();
    // The limit is at least 4096 bytes, more than the allowance.
    if (!limit || base64_size <= static_cast<uint64_t>(*limit - REQUEST_ENVELOPE_ALLOWANCE)) return std::nullopt;
    return tinyformat::format("PSBT of %d bytes in base64 exceeds the server's request body limit of %d bytes",
                              base64_size, *limit);
}

std::string EncodeBase64PsbtForReply(const PartiallySignedTransaction& psbt)
{
    std::string text = EncodeBase64Psbt(psbt);
    // A text above this limit could not be sent back to the server as a parameter of a later call,
    // so the reply fails here with the two sizes in its message.
    if (const auto over = PsbtOverRequestLimit(text.size())) throw MakeRpcErrorObject(RPC_MISC_ERROR, *over);
    return text;
}

UniValue MakePsbtRpcError(common::PSBTError error)
{
    // RPC errors carry the original text and not the translated one, so that clients see the same
    // message whatever the node's language.
    return MakeRpcErrorObject(PsbtErrorCode(error), common::PSBTErrorString(error).original);
}

// Two causes get codes of their own so that a client can tell them from a general failure, for
// instance to treat a transaction that is already in the chain as done.
RpcErrorCode TransactionErrorCode(node::TransactionError error)
{
    switch (error) {
    case node::TransactionError::OUTPUTS_IN_UTXO_SET: return RPC_VERIFY_ALREADY_IN_CHAIN;
    case node::TransactionError::REJECTED_BY_MEMPOOL: return RPC_VERIFY_REJECTED;
    default: return RPC_VERIFY_ERROR;
    }
}

UniValue MakeTransactionRpcError(node::TransactionError error, const std::string& message)
{
    // An empty message falls back to the standard text for the error, and any other message
    // replaces that text entirely.
    return MakeRpcErrorObject(TransactionErrorCode(error), message.empty() ? common::TransactionErrorString(error).original : message);
}

RPCResult WarningsResult()
{
    // The switch decides between one string and an array. Only one of the two shapes is documented
    // at a time, so with -rpcdoccheck a reply in the other shape is refused.
    if (DeprecatedRpcAllowed("warnings")) {
        return RPCResult{RPCResult::Type::STR, "warnings", "any network and blockchain warnings (DEPRECATED)"};
    }
    return RPCResult{RPCResult::Type::ARR, "warnings",
                     "any network and blockchain warnings (run with `-deprecatedrpc=warnings` to return the latest warning as a single string)",
                     {{RPCResult::Type::STR, "", "warning"}}};
}

UniValue RealValue(double value)
{
    UniValue number;
    number.AssignReal(value);
    return number;
}

void AppendWarningsField(const UniValue& warnings, UniValue& result)
{
    // Without warnings the field is left out altogether, so it should be documented as optional
    // where this helper is used.
    if (warnings.empty()) return;
    result.AppendField("warnings", warnings);
}

void AppendWarningsField(const std::vector<bilingual_str>& warnings, UniValue& result)
{
    // This test is also what keeps BilingualStringsToUniValue from failing, as that function does
    // not accept an empty list.
    if (warnings.empty()) return;
    result.AppendField("warnings", BilingualStringsToUniValue(warnings));
}

UniValue BilingualStringsToUniValue(const std::vector<bilingual_str>& bilingual_strings)
{
    CHECK_NONFATAL(!bilingual_strings.empty());
    UniValue texts{UniValue::VARR};
    for (const bilingual_str& text : bilingual_strings) texts.Append(text.original);
    return texts;
}

void EnsureNotWalletRestricted(const JSONRPCRequest& request)
{
    std::string wallet_name;
    // The name is filled in but not used; what counts is whether the user is restricted at all.
    // The error code is the one for unknown methods.
    if (request.GetWalletRestriction(wallet_name)) {
        throw MakeRpcErrorObject(RPC_METHOD_NOT_FOUND, "Method not available for wallet-restricted RPC users");
    }
}

uint256 GetTarget(const CBlockIndex& blockindex, const uint256& pow_limit)
{
    // Bits that yield no target give an empty optional; the check turns this into an error before
    // the value is read.
    const std::optional<arith_uint256> target = CHECK_NONFATAL(DeriveTarget(blockindex.nBits, pow_limit));
    return ArithUint256ToBlob(*target);
}

// ---------------------------------------------------------------------------------------------
// Keys

CPubKey ParsePubKeyHex(const std::string& hex)
{
    if (!IsHexString(hex)) throw MakeRpcErrorObject(RPC_INVALID_ADDRESS_OR_KEY, "Pubkey \"" + hex + "\" must be a hex string");
    // Counted in hex digits, the two lengths are 66 and 130. They are tested before the conversion
    // so that a wrong length gets its own message.
    if (hex.size() != 2 * CPubKey::COMPRESSED_SIZE && hex.size() != 2 * CPubKey::SIZE) {
        throw MakeRpcErrorObject(RPC_INVALID_ADDRESS_OR_KEY, "Pubkey \"" + hex + "\" must have a length of either 33 or 65 bytes");
    }
    // A first byte that asks for the other length leaves the key invalid, and the point check
    // reports it like any other bad key.
    const CPubKey key{ParseHex<unsigned char>(hex)};
    if (!key.IsFullyValid()) throw MakeRpcErrorObject(RPC_INVALID_ADDRESS_OR_KEY, "Pubkey \"" + hex + "\" must be cryptographically valid.");
    return key;
}

// Goes from address to destination to key id to full key, with a separate message for each step
// that fails, so the caller can see whether the address is wrong, has no single key, or belongs to
// a key unknown here.
CPubKey PubKeyFromAddress(const SigningProvider& keystore, const std::string& address)
{
    const CTxDestination dest = AddressToDestination(address);
    if (!IsValidDestination(dest)) throw MakeRpcErrorObject(RPC_INVALID_ADDRESS_OR_KEY, "Invalid address: " + address);
    const CKeyID key_id = KeyIdForDestination(keystore, dest);
    if (key_id.IsNull()) throw MakeRpcErrorObject(RPC_INVALID_ADDRESS_OR_KEY, tinyformat::format("'%s' does not refer to a key", address));
    CPubKey pubkey;
    // An address of the hash kind holds only the hash of a key, so the key itself has to come from
    // the keystore.
    if (!keystore.GetPubKey(key_id, pubkey)) {
        throw MakeRpcErrorObject(RPC_INVALID_ADDRESS_OR_KEY, tinyformat::format("no full public key for address %s", address));
    }
    // The fault lies in the stored key and not in what the caller sent, hence the internal error
    // code.
    if (!pubkey.IsFullyValid()) throw MakeRpcErrorObject(RPC_INTERNAL_ERROR, "Wallet contains an invalid public key");
    return pubkey;
}

// Builds the script, stores it in the keystore's script map and returns its address. script_out is
// set before the size check, so after an exception it may already hold the refused script.
CTxDestination MakeMultisigDestination(int required, const std::vector<CPubKey>& pubkeys, OutputType type, FlatSigningProvider& keystore,
                                       CScript& script_out, bool sort)
{
    if (required < 1) throw MakeRpcErrorObject(RPC_INVALID_PARAMETER, "a multisignature address must require at least one key to redeem");
    if (static_cast<int>(pubkeys.size()) < required) {
        throw MakeRpcErrorObject(RPC_INVALID_PARAMETER, tinyformat::format("not enough keys supplied (got %u keys, but need at least %d to redeem)",
                                                                           pubkeys.size(), required));
    }
    if (pubkeys.size() > MAX_PUBKEYS_PER_MULTISIG) {
        throw MakeRpcErrorObject(RPC_INVALID_PARAMETER, tinyformat::format("Number of keys involved in the multisignature address creation > %d\nReduce the number",
                                                                           MAX_PUBKEYS_PER_MULTISIG));
    }
    script_out = MultisigScript(required, pubkeys, sort);
    // Witness scripts take compressed keys only.
    if (std::any_of(pubkeys.begin(), pubkeys.end(), [](const CPubKey& key) { return !key.IsCompressed(); })) type = OutputType::LEGACY;
    // A legacy spend pushes the whole script as a single stack element, hence this limit. It is
    // tested after the type may have changed, so a witness request that fell back to legacy is
    // covered as well.
    if (type == OutputType::LEGACY && script_out.size() > MAX_SCRIPT_ELEMENT_SIZE) {
        throw MakeRpcErrorObject(RPC_INVALID_PARAMETER, tinyformat::format("redeemScript exceeds size limit: %d > %d", script_out.size(), MAX_SCRIPT_ELEMENT_SIZE));
    }
    return AddAndGetDestinationForScript(keystore.script_by_id, script_out, type);
}

std::vector<CScript> ExpandDescriptorScanObject(const UniValue& scanobject, FlatSigningProvider& provider, bool expand_priv)
{
    // Both ends count, so a ranged descriptor without a given range is expanded at 1001 positions.
    constexpr std::pair<int64_t, int64_t> DEFAULT_RANGE{0, 1000};
    std::string desc_text;
    std::pair<int64_t, int64_t> range{DEFAULT_RANGE};
    // A plain string is the short form of an object that holds only "desc", so such a descriptor
    // always uses the default range.
    if (scanobject.IsStr()) {
        desc_text = scanobject.GetValStr();
    } else if (scanobject.IsObject()) {
        const UniValue& desc = scanobject.FindValue("desc");
        if (desc.IsNull()) throw MakeRpcErrorObject(RPC_INVALID_PARAMETER, "Descriptor needs to be provided in scan object");
        desc_text = desc.AsString();
        if (const UniValue& range_value = scanobject.FindValue("range"); !range_value.IsNull()) range = ParseRangeArg(range_value);
    } else {
        throw MakeRpcErrorObject(RPC_INVALID_PARAMETER, "Scan object needs to be either a string or an object");
    }

    std::string error;
    const auto descs = ParseDescriptors(desc_text, provider, error, /*require_checksum=*/false);
    // The parser leaves its error empty for text trailing a complete expression.
    if (descs.empty()) throw MakeRpcErrorObject(RPC_INVALID_ADDRESS_OR_KEY, error.empty() ? "Invalid descriptor" : error);
    // A descriptor without a wildcard gives the same script at every position, so it is expanded
    // once and a range sent with it has no effect. The first entry decides for all, as they come
    // from the same text.
    if (!descs.front()->IsRange()) range = {0, 0};

    std::vector<CScript> scripts;
    // ParseRangeArg keeps both ends below 2^31, so every position fits an int.
    for (int64_t i = range.first; i <= range.second; ++i) {
        const int pos = static_cast<int>(i);
        // Scripts are ordered by position first: two descriptors over positions 0 and 1 give first
        // at 0, second at 0, first at 1, second at 1.
        for (const auto& desc : descs) {
            std::vector<CScript> produced;
            // The provider is both the source of keys and the sink of what expansion learns.
            if (!desc->Expand(pos, provider, produced, provider)) {
                throw MakeRpcErrorObject(RPC_INVALID_ADDRESS_OR_KEY, tinyformat::format("Cannot derive script without private keys: '%s'", desc_text));
            }
            // On request the private keys of this position join the provider too, so after the
            // call it may hold secrets and not just public data.
            if (expand_priv) desc->ExpandPrivate(pos, provider, provider);
            scripts.insert(scripts.end(), std::make_move_iterator(produced.begin()), std::make_move_iterator(produced.end()));
        }
    }
    return scripts;
}

std::string ListOutputTypeNames()
{
    std::string names;
    // Walks the enumeration by number, so its values must have no gaps and these two must stay the
    // first and the last. A kind added behind the last one would be missing from the help.
    for (int kind = static_cast<int>(TxoutType::NONSTANDARD); kind <= static_cast<int>(TxoutType::CHECKMODERNPOLICY); ++kind) {
        if (!names.empty()) names += ", ";
        names += GetTxnOutputType(static_cast<TxoutType>(kind));
    }
    return names;
}

// ---------------------------------------------------------------------------------------------
// Help examples and shared result documentation

namespace {

// Plain literals: the built-in commands build their examples during static initialisation.
constexpr std::string_view EXAMPLE_CLI{"> vorlane-cli "};
// The literal ends inside an open JSON string, directly before the method name. Whoever uses it
// has to write the closing quote, the parameters and the final brace.
constexpr std::string_view EXAMPLE_CURL{R"(> curl --user myusername --data-binary '{"jsonrpc": "2.0", "id": "curltest", "method": ")"};
// Begins with the single quote that closes the shell argument opened in EXAMPLE_CURL, so the two
// belong together.
constexpr std::string_view EXAMPLE_CURL_TAIL{"' -H 'content-type: application/json' http://127.0.0.1:8332/\n"};

/** The text as one shell word: quoted when it holds a blank or a quote, with each single quote
 *  written three times inside the quotes. */
std::string QuoteExampleValue(const std::string& text)
{
    // Values without a blank or quote stay bare, so a number or true reads as name=true in the
    // example.
    if (text.find_first_of(" \"'") == std::string::npos) return text;
    std::string quoted{"'"};
    for (const char c : text) {
        if (c == '\'') {
            quoted += "'''";
        } else {
            quoted += c;
        }
    }
    return quoted + "'";
}

} // namespace

std::string FormatCliHelpExample(const std::string& method, const std::string& args)
{
    // The blank after the method is written even when args is empty, so such a line ends in a
    // blank before the line feed.
    return std::string{EXAMPLE_CLI} + method + " " + args + "\n";
}

std::string FormatRpcHelpExample(const std::string& method, const std::string& params)
{
    // params goes in as raw JSON between the brackets: the caller writes quotes and commas, and an
    // empty text gives "params": [].
    return std::string{EXAMPLE_CURL} + method + "\", \"params\": [" + params + "]}" + std::string{EXAMPLE_CURL_TAIL};
}

std::string FormatCliNamedHelpExample(const std::string& method, const NamedExampleArgs& args)
{
    std::string line = std::string{EXAMPLE_CLI} + "-named " + method;
    for (const auto& [name, value] : args) {
        // A string is inserted without its JSON quotes, as the shell would take it; other values
        // appear as JSON text, and an object with quotes in it gets quoted for the shell.
        line += " " + name + "=" + QuoteExampleValue(value.IsStr() ? value.GetValStr() : value.Serialize());
    }
    return line + "\n";
}

std::string FormatRpcNamedHelpExample(const std::string& method, const NamedExampleArgs& args)
{
    // Passing an object instead of an array is what marks the parameters as named. Serialize takes
    // care of quotes and commas, unlike in the positional form.
    UniValue params{UniValue::VOBJ};
    for (const auto& [name, value] : args) params.AppendField(name, value);
    return std::string{EXAMPLE_CURL} + method + "\", \"params\": " + params.Serialize() + "}" + std::string{EXAMPLE_CURL_TAIL};
}

std::vector<RPCResult> ScriptPubKeyResultDoc()
{
    // Returned as a list of members, so that a command can place it inside an object description
    // of its own.
    return {
        {RPCResult::Type::STR, "asm", "Disassembly of the output script"},
        {RPCResult::Type::STR, "desc", "Inferred descriptor for the output"},
        {RPCResult::Type::STR_HEX, "hex", "The raw output script bytes, hex-encoded"},
        {RPCResult::Type::STR, "address", /*optional=*/true, "The Vorlane address (only if a well-defined address exists)"},
        {RPCResult::Type::STR, "type", "The type (one of: " + ListOutputTypeNames() + ")"},
    };
}

namespace {

UniValue DestinationKinds(bool isscript, bool iswitness)
{
    UniValue obj{UniValue::VOBJ};
    obj.AppendField("isscript", isscript);
    obj.AppendField("iswitness", iswitness);
    return obj;
}

UniValue WitnessProgram(bool isscript, int version, std::string program)
{
    // Having a program implies being a witness output, so only the script flag is left to the
    // caller.
    UniValue obj = DestinationKinds(isscript, /*iswitness=*/true);
    obj.AppendField("witness_version", version);
    obj.AppendField("witness_program", std::move(program));
    return obj;
}

// std::visit needs an answer for each alternative of the destination type, so a new kind of
// destination has to get an overload here before the code compiles.
struct DescribeDestinationVisitor {
    UniValue operator()(const CNoDestination&) const { return UniValue{UniValue::VOBJ}; }
    // Gives the same empty object as no destination at all, so the two cannot be told apart by
    // this result.
    UniValue operator()(const PubKeyDestination&) const { return UniValue{UniValue::VOBJ}; }
    UniValue operator()(const PKHash&) const { return DestinationKinds(false, false); }
    UniValue operator()(const ScriptHash&) const { return DestinationKinds(true, false); }
    UniValue operator()(const WitnessV0ScriptHash& id) const { return WitnessProgram(true, 0, HexStr(id)); }
    UniValue operator()(const WitnessV0KeyHash& id) const { return WitnessProgram(false, 0, HexStr(id)); }
    UniValue operator()(const WitnessV1Taproot& tap) const { return WitnessProgram(true, 1, HexStr(tap)); }
    // Anchors, like the next kind, are reported as witness outputs but without version and
    // program, so a reader of the result must not expect those two fields whenever iswitness is
    // true.
    UniValue operator()(const PayToAnchor&) const { return DestinationKinds(true, true); }
    UniValue operator()(const ModernSigDestination&) const { return DestinationKinds(true, true); }
    UniValue operator()(const WitnessUnknown& id) const
    {
        // No "isscript": an unknown version says nothing about what the program commits to.
        UniValue obj{UniValue::VOBJ};
        obj.AppendField("iswitness", true);
        obj.AppendField("witness_version", id.GetWitnessVersion());
        obj.AppendField("witness_program", HexStr(id.GetWitnessProgram()));
        return obj;
    }
};

} // namespace

UniValue DescribeDestination(const CTxDestination& dest)
{
    // The reply holds only the fields that the kind of destination supports, so its keys vary from
    // one address to the next.
    return std::visit(DescribeDestinationVisitor{}, dest);
}
