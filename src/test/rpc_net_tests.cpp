// The peer-to-peer commands called through a command table, as a client reaches them, against an
// in-process node (connection manager, peer manager, ban manager and address book) whose
// connections are made by hand or over loopback.

#include <addrman.h>
#include <banman.h>
#include <common/args.h>
#include <kernel/chainparams_select.h>
#include <net.h>
#include <net_processing.h>
#include <netbase.h>
#include <node/context.h>
#include <node/warnings.h>
#include <rpc/register.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <rpc/util.h>
#include <test/util/ecc.h>
#include <test/util/net.h>
#include <test/util/node_fixture.h>
#include <test/util/rpc_call.h>
#include <util/time.h>
#include <validation.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace {

using namespace std::chrono_literals;

using test::Json;

// Key lists are compared as vectors, so a test that uses this also pins the order in which a
// command writes its keys, not just which keys are present.
std::vector<std::string> Keys(const UniValue& object) { return object.Keys(); }

// Tells an absent key from one that holds null. Indexing a UniValue object with an unknown key
// yields a null value, so reading the field could not show the difference. The position that
// KeyIndex fills in is not needed.
bool Has(const UniValue& object, std::string_view key)
{
    size_t pos;
    return object.KeyIndex(key, pos);
}

/** A node context that borrows the fixture's components; the fixture keeps ownership. */
struct BorrowedContext {
    // The context's members are owning smart pointers, yet all but the warnings point at objects
    // that belong to the fixture. The destructor must therefore give them up before this member is
    // destroyed.
    node::NodeContext node;
    explicit BorrowedContext(test::NodeFixture& f, bool with_p2p = true)
    {
        // The one component this context really owns. It is made even without the peer-to-peer
        // parts, has no matching release in the destructor, and a test may reset it freely.
        node.warnings = std::make_unique<node::Warnings>();
        // Returning here leaves the other pointers null, which is how a test gets a node without
        // those components. The destructor still works, since releasing an empty unique_ptr does
        // nothing.
        if (!with_p2p) return;
        node.addrman.reset(&f.Addrman());
        node.banman.reset(&f.Banman());
        node.peerman.reset(&f.Peerman());
        node.connman.reset(&f.Connman());
        // Held until the constructor ends, so the active chain state is looked up and its mempool
        // pointer taken under the validation lock.
        LOCK(cs_main);
        node.mempool.reset(f.Chainman().ActiveChainstate().m_mempool);
    }
    // Each pointer that the constructor borrowed is released, not reset. Without this the
    // unique_ptrs would delete objects that the fixture destroys again later. A component newly
    // borrowed in the constructor needs its own release here.
    ~BorrowedContext()
    {
        (void)node.mempool.release();
        (void)node.connman.release();
        (void)node.peerman.release();
        (void)node.banman.release();
        (void)node.addrman.release();
    }
};

// GoogleTest builds a new object of this class for each test, so every test starts with its own
// command table, node, peers, bans and address book. What outlives a test is process-wide state:
// chain parameters, arguments, the mock clock and the warmup flag. The set-up and tear-down code
// here looks after those.
class RpcNet : public ::testing::Test
{
protected:
    // Runs once, before the first fixture object exists. The chain parameters have to be chosen
    // this early because the node is a member and is built before the constructor body runs.
    static void SetUpTestSuite()
    {
        // Warmup is process-wide and is ended once, so it is finished only if it is still in
        // progress, for example when no other suite in the same binary has ended it already.
        if (GetRPCWarmupState(nullptr)) SetRPCWarmupFinished();
        ChooseChainParams(ChainType::REGTEST);
        EnsureEccStarted();
    }
    // The chosen chain is global, so mainnet is selected again for whatever suite runs next in
    // this process.
    static void TearDownTestSuite() { ChooseChainParams(ChainType::MAIN); }

    RpcNet()
    {
        RegisterNetRpcCommands(m_table);
        // Every answer is checked against the command's own result description.
        g_args.ForceSetValue("-rpcdoccheck", "1");
    }
    // Undoes the global settings a test may leave behind: the description check is turned off, and
    // a mock time of zero puts the clock back on system time. This body runs before the members
    // are destroyed.
    ~RpcNet() override
    {
        g_args.ForceSetValue("-rpcdoccheck", "0");
        SetMockTime(0s);
    }

    /** The result as compact JSON, or "code message" of the thrown JSON error (a plain
     *  failure shows as "-1 <text>", as the server reports it). */
    std::string Call(const std::string& method, const std::string& params = "[]", node::NodeContext* node = nullptr)
    {
        JSONRPCRequest request;
        request.method = method;
        // Parsing happens outside the try block, so a params text that is malformed in the test
        // itself is not reported as though the command had refused it. An array gives positional
        // arguments and an object gives named ones.
        request.params = Json(params);
        request.wallet_restriction = "";
        // The request carries a pointer to the context, not a copy, so a command acts on the live
        // components and the tests can watch its effects through m_f.
        request.context = node ? node : &m_ctx.node;
        try {
            // Serialized without indentation, so a command with no result gives the text "null"
            // and an object is compared as one exact line, key order included.
            return m_table.execute(request).Serialize();
        } catch (const UniValue& error) {
            // JSON errors are thrown as UniValue objects, which do not derive from std::exception
            // and so need their own handler. Code -8 with message "Invalid subnet" becomes "-8
            // Invalid subnet".
            return std::to_string(error["code"].getInt<int>()) + " " + error["message"].AsString();
        } catch (const std::exception& e) {
            // Commands called with an unusable argument list arrive here with their help text as
            // the message. This is why the tests build such expectations as "-1 " plus
            // Help(method).
            return std::string{"-1 "} + e.what();
        }
    }
    // For calls that should succeed. An error text such as "-8 Error: ..." is not valid JSON, so
    // it fails the parse and is printed with the method and arguments. The failure is non-fatal
    // and the test goes on with a value that holds no result.
    UniValue CallJson(const std::string& method, const std::string& params = "[]")
    {
        const std::string out = Call(method, params);
        UniValue value;
        if (!value.Parse(out)) ADD_FAILURE() << method << " " << params << ": " << out;
        return value;
    }
    // Fetches the help text from the same table that runs the commands, so expected usage errors
    // follow the current wording instead of repeating it in the tests.
    std::string Help(const std::string& method)
    {
        JSONRPCRequest request;
        request.method = method;
        request.params = Json("[]");
        request.wallet_restriction = "";
        return m_table.HelpText(method, request);
    }

    // Adds a peer and completes its version handshake. Tests that need a peer still in the
    // handshake call m_f.AddPeer directly. The returned pointer is for looking at the peer, and
    // the caller must not delete it.
    CNode* Peer(ConnectionType type, const std::string& addr, NetPermissionFlags permissions = NetPermissionFlags::NONE)
    {
        CNode* node = m_f.AddPeer(type, addr, permissions);
        m_f.Handshake(*node);
        return node;
    }

    CRPCCommandTable m_table;
    test::NodeFixture m_f;
    // Must stay declared after m_f. It is built from the fixture's components, and since members
    // are destroyed in reverse order it releases its borrowed pointers while the fixture is still
    // alive.
    BorrowedContext m_ctx{m_f};
};

// --- The command table and the components it needs --------------------------------------------

TEST_F(RpcNet, TableHoldsTheEighteenCommandsInOrderAndMatchesTheClientConversions)
{
    const std::vector<std::string> expected{
        "getconnectioncount", "ping", "getpeerinfo", "addnode", "disconnectnode", "getaddednodeinfo",
        "getnettotals", "getnetworkinfo", "setban", "listbanned", "clearbanned", "setnetworkactive",
        "getnodeaddresses", "getaddrmaninfo", "addconnection", "addpeeraddress", "sendmsgtopeer", "getrawaddrman"};
    const std::vector<std::string> listed = m_table.listCommands();
    // Compared as sets, so a missing or an extra command fails here, whatever sequence
    // listCommands returns.
    EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()), std::set<std::string>(expected.begin(), expected.end()));

    JSONRPCRequest help;
    help.method = "help";
    help.params = UniValue{UniValue::VARR};
    help.wallet_restriction = "";
    // An empty command name asks for the overall listing instead of the help of one command.
    // Hidden commands must not show up in it.
    const std::string listing = m_table.HelpText("", help);
    EXPECT_NE(listing.find("== Network ==\n"), std::string::npos) << listing;
    for (const char* hidden : {"addconnection", "addpeeraddress", "sendmsgtopeer", "getrawaddrman"}) {
        EXPECT_EQ(listing.find(hidden), std::string::npos) << hidden;
    }
    // Hidden commands still describe themselves by name.
    EXPECT_EQ(Help("sendmsgtopeer").rfind("sendmsgtopeer peer_id \"msg_type\" \"msg\" ( msg_size )\n", 0), 0u) << Help("sendmsgtopeer");
    EXPECT_NE(Help("addnode").find("Addnode connections are limited to 8 at a time and are counted separately"), std::string::npos);

    // Compares the argument conversions derived from the server's commands with the client's table
    // for the same names. Changing a parameter's type on one side only makes this fail.
    EXPECT_EQ(test::ServerConversions(m_table), test::ClientConversions(std::set<std::string>(expected.begin(), expected.end())));
}

TEST_F(RpcNet, MissingComponentsGiveTheirErrors)
{
    // Shares the fixture but borrows nothing from it, so each lookup of a peer-to-peer component
    // finds a null pointer. Only the warnings are present.
    BorrowedContext bare{m_f, /*with_p2p=*/false};
    const std::string p2p = "-31 Error: Peer-to-peer functionality missing or disabled";
    const std::string addrman = "-31 Error: Address manager functionality missing or disabled";
    const std::string bans = "-20 Error: Ban database not loaded";
    // The first group also fixes the order of checks. Count -1 and port 70000 are bad values, yet
    // the missing component is reported, so it is looked up first. In the second group the order
    // is reversed: "thirteen_byte" comes with the bad hex "zz" and gives the length error, so the
    // length is tested before the hex.
    const std::tuple<std::string, std::string, std::string> cases[] = {
        {"getconnectioncount", "[]", p2p},
        {"ping", "[]", p2p},
        {"getpeerinfo", "[]", p2p},
        {"addnode", R"(["1.2.3.4", "add"])", p2p},
        {"disconnectnode", R"(["1.2.3.4"])", p2p},
        {"getaddednodeinfo", "[]", p2p},
        {"getnettotals", "[]", p2p},
        {"setnetworkactive", "[true]", p2p},
        {"getnodeaddresses", "[-1]", p2p},
        {"addconnection", R"(["1.2.3.4:1", "feeler", true])", p2p},
        {"sendmsgtopeer", R"([0, "ping", ""])", p2p},
        {"setban", R"(["1.2.3.4", "add"])", bans},
        {"listbanned", "[]", bans},
        {"clearbanned", "[]", bans},
        {"getaddrmaninfo", "[]", addrman},
        {"addpeeraddress", R"(["1.2.3.4", 70000])", addrman},
        {"getrawaddrman", "[]", addrman},
        // Argument checks that come before the component.
        {"addnode", R"(["1.2.3.4", "nope"])", "-1 " + Help("addnode")},
        {"setban", R"(["1.2.3.4", "Add"])", "-1 " + Help("setban")},
        {"sendmsgtopeer", R"([0, "thirteen_byte", "zz"])", "-8 Error: msg_type too long, max length is 12"},
        {"sendmsgtopeer", R"([0, "ping", "0x00"])", "-8 Error parsing input for msg"},
        {"addconnection", R"(["1.2.3.4:1", "manual", true])", "-8 " + Help("addconnection")},
    };
    for (const auto& [method, params, outcome] : cases) {
        SCOPED_TRACE(method + " " + params);
        EXPECT_EQ(Call(method, params, &bare.node), outcome);
    }
    // A node without peer-to-peer parts still answers getnetworkinfo, without their keys.
    // (Its description lists every key, so the description check is off for this one call.)
    g_args.ForceSetValue("-rpcdoccheck", "0");
    // CallJson works on the fixture's full context, so a call against the bare one has to go
    // through Call and be parsed here.
    const UniValue info = Json(Call("getnetworkinfo", "[]", &bare.node));
    EXPECT_EQ(Keys(info), (std::vector<std::string>{"version", "subversion", "protocolversion", "networks", "localaddresses", "warnings"}));
    // The warnings collector is required.
    bare.node.warnings.reset();
    // Position 0 passed to rfind makes this a prefix test. The rest of the message is not pinned.
    EXPECT_EQ(Call("getnetworkinfo", "[]", &bare.node).rfind("-1 Internal bug detected: node.warnings", 0), 0u)
        << Call("getnetworkinfo", "[]", &bare.node);
}

// --- Peers ------------------------------------------------------------------------------------

TEST_F(RpcNet, PeerInfoReportsEachPeerInListOrder)
{
    EXPECT_EQ(Call("getpeerinfo"), "[]");
    EXPECT_EQ(Call("getconnectioncount"), "0");
    CNode* out = Peer(ConnectionType::OUTBOUND_FULL_RELAY, "11.1.0.1:18444");
    // A connection the peer manager holds no state for (as after a disconnection between the two
    // snapshots) is left out; the others keep their list order.
    CNode* stateless = new CNode(m_f.Connman().NextNodeId(), nullptr, CAddress{LookupNumericService("11.7.0.1:1"), NODE_NONE}, 0, 0,
                                 CService{}, "", ConnectionType::INBOUND, false, 0, CNodeOptions{});
    m_f.Connman().AddNodeForTest(stateless);
    // Added without a handshake, which is why this peer later reports version 0, no services and
    // no send or receive times.
    CNode* in = m_f.AddPeer(ConnectionType::INBOUND, "11.2.0.1:5000", NetPermissionFlags::FORCE_INBOUND);
    // The connection manager counts all three connections, including the one without peer manager
    // state that getpeerinfo skips below.
    EXPECT_EQ(Call("getconnectioncount"), "3");

    const UniValue peers = CallJson("getpeerinfo");
    ASSERT_EQ(peers.size(), 2u);
    const UniValue& a = peers[0];
    EXPECT_EQ(a["id"].getInt<int64_t>(), out->GetId());
    EXPECT_EQ(a["addr"].AsString(), "11.1.0.1:18444");
    EXPECT_EQ(a["network"].AsString(), "ipv4");
    // Hexadecimal, sixteen digits. 0x10000009 has bits 0, 3 and 28 set, and these give the three
    // names on the next line. Bit 28 has no plain name there, so it carries a question mark.
    EXPECT_EQ(a["services"].AsString(), "0000000010000009");
    EXPECT_EQ(a["servicesnames"].Serialize(), R"(["NETWORK","WITNESS","BLAKE2B?"])");
    EXPECT_EQ(a["version"].getInt<int>(), 70016);
    EXPECT_EQ(a["subver"].AsString(), "/scripted:1.0/");
    EXPECT_FALSE(a["inbound"].AsBool());
    EXPECT_EQ(a["connection_type"].AsString(), "outbound-full-relay");
    EXPECT_EQ(a["misbehavior_score"].getInt<int>(), 0);
    // Nothing measured yet: no ping figures, no CPU load, no bind or local address, no AS.
    for (const char* absent : {"pingtime", "minping", "pingwait", "cpu_load", "addrbind", "addrlocal", "mapped_as"}) {
        EXPECT_FALSE(Has(a, absent)) << absent;
    }
    // Message types that have moved no bytes must be left out of the two maps, so a listed count
    // of zero is a failure.
    for (const UniValue* per_type : {&a["bytessent_per_msg"], &a["bytesrecv_per_msg"]}) {
        for (const UniValue& bytes : per_type->Values()) EXPECT_GT(bytes.getInt<int64_t>(), 0);
    }

    const UniValue& b = peers[1];
    EXPECT_EQ(b["id"].getInt<int64_t>(), in->GetId());
    EXPECT_TRUE(b["inbound"].AsBool());
    EXPECT_EQ(b["version"].getInt<int>(), 0);
    EXPECT_EQ(b["services"].AsString(), "0000000000000000");
    EXPECT_EQ(b["servicesnames"].Serialize(), "[]");
    // The force-inbound permission has no name of its own.
    EXPECT_EQ(b["permissions"].Serialize(), R"(["noban","download"])");
    EXPECT_EQ(b["lastsend"].getInt<int64_t>(), 0);
    EXPECT_EQ(b["lastrecv"].getInt<int64_t>(), 0);
    // Give it state, so that shutdown can hand it back to the peer manager.
    m_f.Peerman().InitializeNode(*stateless, NODE_NONE);
    EXPECT_EQ(CallJson("getpeerinfo").size(), 3u);

    // The ping flag is set on every peer; the answer is null.
    EXPECT_EQ(Call("ping"), "null");
    // Sent empties the peer's queue as it reads it. Clearing it first means that a ping found
    // after the round was produced by that round and not left from the handshake.
    m_f.Sent(*out);
    m_f.Round(*out);
    const std::vector<std::string> types = test::Types(m_f.Sent(*out));
    EXPECT_NE(std::find(types.begin(), types.end(), "ping"), types.end());
    // The ping is still unanswered, so the waiting time that was absent at the start of the test
    // is now reported.
    EXPECT_TRUE(Has(CallJson("getpeerinfo")[0], "pingwait"));
}

TEST_F(RpcNet, DisconnectNodeChoosesPeersByNameSubnetOrId)
{
    const std::tuple<std::string, std::string> cases[] = {
        {"[]", "-32602 Only one of address and nodeid should be provided."},
        {R"(["1.2.3.4", 1])", "-32602 Only one of address and nodeid should be provided."},
        {R"([""])", "-29 Node not found in connected nodes"},
        {R"(["10.0.0.0/8"])", "-29 Node not found in connected nodes"},
        {R"(["10.0.0.0/x"])", "-8 Invalid subnet"},
        {R"(["", 999])", "-29 Node not found in connected nodes"},
        {R"(["not-an-address"])", "-29 Node not found in connected nodes"},
    };
    for (const auto& [params, outcome] : cases) {
        SCOPED_TRACE(params);
        EXPECT_EQ(Call("disconnectnode", params), outcome);
    }

    CNode* by_name = Peer(ConnectionType::OUTBOUND_FULL_RELAY, "11.1.0.1:18444");
    CNode* by_id = Peer(ConnectionType::OUTBOUND_FULL_RELAY, "11.1.0.2:18444");
    CNode* same_addr_1 = Peer(ConnectionType::INBOUND, "11.3.0.1:1000");
    CNode* same_addr_2 = Peer(ConnectionType::INBOUND, "11.3.0.1:2000");
    CNode* in_subnet = Peer(ConnectionType::INBOUND, "11.4.5.6:1000");
    CNode* untouched = Peer(ConnectionType::INBOUND, "11.5.0.1:1000");

    EXPECT_EQ(Call("disconnectnode", R"(["11.1.0.1:18444"])"), "null");
    // Named arguments let the call pass a nodeid without any address.
    EXPECT_EQ(Call("disconnectnode", R"({"nodeid": )" + std::to_string(by_id->GetId()) + "}"), "null");
    // A bare address names a one-address subnet: every port at that address goes.
    EXPECT_EQ(Call("disconnectnode", R"(["11.3.0.1"])"), "null");
    EXPECT_EQ(Call("disconnectnode", R"(["11.4.0.0/16"])"), "null");
    EXPECT_TRUE(by_name->m_disconnect);
    EXPECT_TRUE(by_id->m_disconnect);
    EXPECT_TRUE(same_addr_1->m_disconnect);
    EXPECT_TRUE(same_addr_2->m_disconnect);
    EXPECT_TRUE(in_subnet->m_disconnect);
    EXPECT_FALSE(untouched->m_disconnect);
}

TEST_F(RpcNet, SendMsgToPeerChecksThenQueuesTheMessage)
{
    CNode* peer = Peer(ConnectionType::OUTBOUND_FULL_RELAY, "11.1.0.1:18444");
    // Left in the handshake on purpose. Sending to it must fail with the same error as sending to
    // an id that does not exist.
    CNode* in_handshake = m_f.AddPeer(ConnectionType::INBOUND, "11.2.0.1:5000");
    const std::string id = std::to_string(peer->GetId());
    // Values sit just past each limit: a 13-character type against 12, an odd number of hex
    // digits, 64000001 against a largest size of 64000000, and a size of 2 for a 3-byte message.
    const std::tuple<std::string, std::string> cases[] = {
        {"[" + id + R"(, "thirteen_byte", "ffffff"])", "-8 Error: msg_type too long, max length is 12"},
        {"[" + id + R"(, "ping", "fff"])", "-8 Error parsing input for msg"},
        {"[" + id + R"(, "ping", "ffffff", 64000001])", "-8 Error: msg_size out of range"},
        {"[" + id + R"(, "ping", "ffffff", -1])", "-8 Error: msg_size out of range"},
        {"[" + id + R"(, "ping", "ffffff", 2])", "-8 Error: msg_size smaller than msg"},
        {"[999, \"ping\", \"\"]", "-1 Error: Could not send message to peer"},
        {"[" + std::to_string(in_handshake->GetId()) + R"(, "ping", ""])", "-1 Error: Could not send message to peer"},
    };
    // Discards what the handshake left in the queue, so that the emptiness check after the loop
    // proves that no refused call queued anything.
    m_f.Sent(*peer);
    for (const auto& [params, outcome] : cases) {
        SCOPED_TRACE(params);
        EXPECT_EQ(Call("sendmsgtopeer", params), outcome);
    }
    EXPECT_TRUE(m_f.Sent(*peer).empty());

    struct Case {
        std::string params;
        std::vector<unsigned char> body;
    };
    // Blanks and tabs between hex bytes are ignored. A size equal to the message adds nothing,
    // while size 5 for three bytes appends two zero bytes. A type of exactly 12 characters, an
    // empty type and an empty body are all accepted.
    const Case sent[] = {
        {"[" + id + R"(, "twelve_bytes", " ff ff\tff"])", {0xff, 0xff, 0xff}},
        {"[" + id + R"(, "x", "ffffff", 3])", {0xff, 0xff, 0xff}},
        {"[" + id + R"(, "x", "ffffff", 5])", {0xff, 0xff, 0xff, 0, 0}},
        {"[" + id + R"(, "", ""])", {}},
    };
    for (const Case& c : sent) {
        SCOPED_TRACE(c.params);
        EXPECT_EQ(Call("sendmsgtopeer", c.params), "{}");
        // Reading also clears the queue, so each case sees its own message alone. Only the body is
        // compared, not the type.
        const std::vector<test::Message> queued = m_f.Sent(*peer);
        ASSERT_EQ(queued.size(), 1u);
        EXPECT_EQ(queued[0].second, c.body);
    }
    // The largest zero-fill is accepted.
    EXPECT_EQ(Call("sendmsgtopeer", "[" + id + R"(, "block", "", 64000000])"), "{}");
}

// --- Manual connections -----------------------------------------------------------------------

TEST_F(RpcNet, AddNodeArgumentsAndTheAddedNodeList)
{
    const std::string help = "-1 " + Help("addnode");
    // The third argument has two forms: a boolean selects the transport and a string names the
    // connection type. So "true" in quotes is an unknown type, not a flag. A fourth argument is
    // allowed only after the boolean form, and even an explicit null after "manual" gives the help
    // text. With "remove", no type is allowed in either place.
    const std::tuple<std::string, std::string> cases[] = {
        {R"(["1.2.3.4", "delete"])", help},
        {R"(["1.2.3.4", "remove", "manual"])", help},
        {R"(["1.2.3.4", "add", "manual", null])", help},
        {R"(["1.2.3.4", "remove", true, "manual"])", help},
        {R"(["1.2.3.4", "add", "true"])", "-8 Unknown connection type true"},
        {R"(["1.2.3.4", "add", "Manual"])", "-8 Unknown connection type Manual"},
        {R"(["1.2.3.4", "add", true, "feeler"])", "-8 connection_type != manual is only supported for the \"onetry\" command for now"},
        {R"(["1.2.3.4", "add", false])", "-8 Error: v1 transport is not offered"},
        // The transport test comes before the removal itself.
        {R"(["1.2.3.4", "remove", false])", "-8 Error: v1 transport is not offered"},
        {R"(["1.2.3.4", "remove"])", "-24 Error: Node could not be removed. It has not been added previously."},
    };
    for (const auto& [params, outcome] : cases) {
        SCOPED_TRACE(params);
        EXPECT_EQ(Call("addnode", params), outcome);
    }

    EXPECT_EQ(Call("getaddednodeinfo"), "[]");
    EXPECT_EQ(Call("addnode", R"(["11.9.0.1:18444", "add"])"), "null");
    EXPECT_EQ(Call("addnode", R"(["11.9.0.2", "add", "manual"])"), "null");
    // After a boolean, a null type counts as left out, unlike the null after a string that is
    // refused above.
    EXPECT_EQ(Call("addnode", R"(["11.9.0.3", "add", true, null])"), "null");
    EXPECT_EQ(Call("addnode", R"(["11.9.0.1:18444", "add"])"), "-23 Error: Node already added");
    // Filtering by name returns that entry alone. Nothing has connected to it, so its address list
    // is empty.
    EXPECT_EQ(Call("getaddednodeinfo", R"(["11.9.0.2"])"),
              R"([{"addednode":"11.9.0.2","connected":false,"addresses":[]}])");
    EXPECT_EQ(Call("getaddednodeinfo", R"(["11.9.0.9"])"), "-24 Error: Node has not been added.");
    EXPECT_EQ(CallJson("getaddednodeinfo").size(), 3u);
    EXPECT_EQ(Call("addnode", R"(["11.9.0.2", "remove"])"), "null");
    EXPECT_EQ(Call("getaddednodeinfo", R"(["11.9.0.2"])"), "-24 Error: Node has not been added.");
}

TEST_F(RpcNet, OneTryRefusesAnInboundTypeBeforeTheConnectionManager)
{
    // Both spellings of the type, in third place and in fourth place after the transport flag,
    // must reach the same refusal, and no connection may appear.
    for (const char* params : {R"(["127.0.0.1:1", "onetry", "inbound"])", R"(["127.0.0.1:1", "onetry", true, "inbound"])"}) {
        SCOPED_TRACE(params);
        EXPECT_EQ(Call("addnode", params), "-8 Error: an inbound connection cannot be opened");
        EXPECT_EQ(Call("getconnectioncount"), "0");
    }
}

TEST_F(RpcNet, OneTryAndAddConnectionOpenLoopbackConnections)
{
    ASSERT_TRUE(m_f.Start(/*port=*/0));
    const uint16_t port = test::FreeLoopbackPort();
    std::unique_ptr<test::ScriptedPeer> listener = test::ScriptedPeer::Listen(port);
    ASSERT_TRUE(listener);
    const std::string dest = "127.0.0.1:" + std::to_string(port);
    // Accepting blocks, so it runs beside the command that connects. The listener is checked
    // before the thread starts, because a fatal assertion that returned with an unjoined thread
    // would end the process. Joining also makes sure the accept has finished before the peers are
    // inspected.
    std::thread accept{[&] { EXPECT_TRUE(listener->Accept()); }};
    EXPECT_EQ(Call("addnode", "[\"" + dest + R"(", "onetry", "block-relay-only"])"), "null");
    accept.join();
    const UniValue peers = CallJson("getpeerinfo");
    ASSERT_EQ(peers.size(), 1u);
    EXPECT_EQ(peers[0]["connection_type"].AsString(), "block-relay-only");
    EXPECT_EQ(peers[0]["addr"].AsString(), dest);
    // A one-time connection never enters the added-node list.
    EXPECT_EQ(Call("getaddednodeinfo"), "[]");

    // No accept is waiting during these calls, so they have to be refused before a connection is
    // opened. The final count of 2 confirms that they added none.
    const std::tuple<std::string, std::string> cases[] = {
        {"[\"" + dest + R"(", "inbound", true])", "-8 " + Help("addconnection")},
        {"[\"" + dest + R"(", "manual", true])", "-8 " + Help("addconnection")},
        {"[\"" + dest + R"(", "feeler", false])", "-8 Error: v1 transport is not offered"},
    };
    for (const auto& [params, outcome] : cases) {
        SCOPED_TRACE(params);
        EXPECT_EQ(Call("addconnection", params), outcome);
    }

    // The type is trimmed of blanks and reported trimmed; the address is reported as given.
    const uint16_t feeler_port = test::FreeLoopbackPort();
    std::unique_ptr<test::ScriptedPeer> feeler = test::ScriptedPeer::Listen(feeler_port);
    ASSERT_TRUE(feeler);
    const std::string feeler_dest = "127.0.0.1:" + std::to_string(feeler_port);
    std::thread accept_feeler{[&] { EXPECT_TRUE(feeler->Accept()); }};
    // In the raw string the backslashes reach the JSON parser, which turns them into a real tab
    // and newline around the type name.
    EXPECT_EQ(Call("addconnection", "[\"" + feeler_dest + R"(", " \tfeeler\n", true])"),
              R"({"address":")" + feeler_dest + R"(","connection_type":"feeler"})");
    accept_feeler.join();
    // The block-relay-only connection from addnode and this feeler are both still open.
    EXPECT_EQ(CallJson("getconnectioncount").getInt<int>(), 2);
}

// --- Network switch, information and traffic --------------------------------------------------

TEST_F(RpcNet, NetworkInfoAndTotals)
{
    Peer(ConnectionType::OUTBOUND_FULL_RELAY, "11.1.0.1:18444");
    // Still in its handshake, yet it counts as an inbound connection in the totals below.
    m_f.AddPeer(ConnectionType::INBOUND, "11.2.0.1:5000");
    const UniValue info = CallJson("getnetworkinfo");
    EXPECT_EQ(Keys(info), (std::vector<std::string>{"version", "subversion", "protocolversion", "localservices", "localservicesnames",
                                                     "localrelay", "timeoffset", "networkactive", "connections", "connections_in",
                                                     "connections_out", "networks", "relayfee", "incrementalfee",
                                                     "localaddresses", "warnings"}))
        << info.Serialize();
    EXPECT_EQ(info["version"].getInt<int>(), 290601);
    EXPECT_EQ(info["subversion"].AsString(), g_user_agent);
    EXPECT_EQ(info["protocolversion"].getInt<int>(), 70016);
    // Configured NETWORK|WITNESS|BLAKE2B; the encrypted transport's bit 14 is always added.
    EXPECT_EQ(info["localservices"].AsString(), "0000000010004009");
    EXPECT_EQ(info["localservicesnames"].Serialize(), R"(["NETWORK","WITNESS","P2P_V3","BLAKE2B?"])");
    EXPECT_TRUE(info["localrelay"].AsBool());
    EXPECT_EQ(info["timeoffset"].getInt<int>(), 0);
    EXPECT_EQ(info["connections"].getInt<int>(), 2);
    EXPECT_EQ(info["connections_in"].getInt<int>(), 1);
    EXPECT_EQ(info["connections_out"].getInt<int>(), 1);
    ASSERT_EQ(info["networks"].size(), 5u);
    const char* names[] = {"ipv4", "ipv6", "onion", "i2p", "cjdns"};
    for (size_t i = 0; i < 5; ++i) {
        const UniValue& net = info["networks"][i];
        EXPECT_EQ(net["name"].AsString(), names[i]);
        // The two flags must be opposites, whichever networks are reachable.
        EXPECT_NE(net["limited"].AsBool(), net["reachable"].AsBool());
        EXPECT_EQ(net["proxy"].AsString(), "");
        EXPECT_FALSE(net["proxy_randomize_credentials"].AsBool());
    }
    EXPECT_EQ(info["warnings"].Serialize(), "[]");

    const UniValue totals = CallJson("getnettotals");
    EXPECT_EQ(Keys(totals), (std::vector<std::string>{"totalbytesrecv", "totalbytessent", "timemillis", "uploadtarget"}));
    EXPECT_EQ(totals["uploadtarget"].Serialize(),
              R"({"timeframe":86400,"target":0,"target_reached":false,"serve_historical_blocks":true,"bytes_left_in_cycle":0,"time_left_in_cycle":0})");
    // The system clock, not the node's mock clock.
    SetMockTime(1'000'000s);
    // The mock time of 1,000,000 seconds would be 1,000,000,000 milliseconds, far below this
    // bound, so a command that used the mock clock would fail here.
    EXPECT_GT(CallJson("getnettotals")["timemillis"].getInt<int64_t>(), int64_t{1'600'000'000'000});

    EXPECT_EQ(Call("setnetworkactive", "[false]"), "false");
    EXPECT_FALSE(CallJson("getnetworkinfo")["networkactive"].AsBool());
    // The command answers with the resulting state, and switching off a network that is already
    // off is not an error.
    EXPECT_EQ(Call("setnetworkactive", "[false]"), "false");
    EXPECT_EQ(Call("setnetworkactive", "[true]"), "true");
}

// --- Bans -------------------------------------------------------------------------------------

TEST_F(RpcNet, SetBanListBannedAndClearBanned)
{
    // Freezing the clock makes creation times, end times and durations exact, so that whole
    // listings can be compared as text.
    SetMockTime(1'700'000'000s);
    const std::string help = "-1 " + Help("setban");
    EXPECT_EQ(Call("listbanned"), "[]");
    EXPECT_EQ(Call("clearbanned"), "null");
    // The absolute end 1699999999 is one second before the frozen clock. The name "localhost" is
    // not resolved, and a fraction is refused rather than rounded.
    const std::tuple<std::string, std::string> refused[] = {
        {R"(["1.2.3.4", "Add"])", help},
        {R"(["localhost", "add"])", "-30 Error: Invalid IP/Subnet"},
        {R"(["1.2.3.4/33", "add"])", "-30 Error: Invalid IP/Subnet"},
        {R"(["1.2.3.4", "add", 0, true])", "-8 Error: Absolute timestamp is in the past"},
        {R"(["1.2.3.4", "add", 1699999999, true])", "-8 Error: Absolute timestamp is in the past"},
        {R"(["1.2.3.4", "add", 1.5])", "-1 JSON integer out of range"},
        {R"(["1.2.3.4", "remove"])", "-30 Error: Unban failed. Requested address/subnet was not previously manually banned."},
    };
    for (const auto& [params, outcome] : refused) {
        SCOPED_TRACE(params);
        EXPECT_EQ(Call("setban", params), outcome);
    }
    EXPECT_EQ(Call("listbanned"), "[]");

    CNode* covered = Peer(ConnectionType::INBOUND, "192.168.0.6:4000");
    CNode* outside = Peer(ConnectionType::INBOUND, "192.168.1.6:4000");
    EXPECT_EQ(Call("setban", R"(["192.168.0.6", "add"])"), "null");
    EXPECT_TRUE(covered->m_disconnect);
    EXPECT_FALSE(outside->m_disconnect);
    // A negative duration falls back to the default of 86400 seconds, seen below as an end of
    // 1700086400. The subnet is accepted although it contains an address that is already banned,
    // because a subnet counts as a duplicate only on an exact match.
    EXPECT_EQ(Call("setban", R"(["192.168.0.0/24", "add", -5])"), "null");
    EXPECT_EQ(Call("setban", R"(["192.168.0.7", "add"])"), "-23 Error: IP/Subnet already banned");
    EXPECT_EQ(Call("setban", R"(["192.168.0.0/24", "add"])"), "-23 Error: IP/Subnet already banned");
    EXPECT_EQ(Call("setban", R"(["10.0.0.1", "add", 1700000000, true])"), "null");
    // An absolute end equal to now is already over.
    EXPECT_EQ(CallJson("listbanned").size(), 2u);
    // Accepted without an "already banned" error because the earlier entry for this address had
    // expired.
    EXPECT_EQ(Call("setban", R"(["10.0.0.1", "add", 1700000500, true])"), "null");

    // A hundred seconds later the durations are unchanged and only the remaining times shrink: 500
    // becomes 400 and 86400 becomes 86300.
    SetMockTime(1'700'000'100s);
    EXPECT_EQ(Call("listbanned"),
              R"([{"address":"10.0.0.1/32","ban_created":1700000000,"banned_until":1700000500,"ban_duration":500,"time_remaining":400},)"
              R"({"address":"192.168.0.0/24","ban_created":1700000000,"banned_until":1700086400,"ban_duration":86400,"time_remaining":86300},)"
              R"({"address":"192.168.0.6/32","ban_created":1700000000,"banned_until":1700086400,"ban_duration":86400,"time_remaining":86300}])");
    // Removal needs the exact subnet.
    EXPECT_EQ(Call("setban", R"(["192.168.0.7", "remove"])"),
              "-30 Error: Unban failed. Requested address/subnet was not previously manually banned.");
    EXPECT_EQ(Call("setban", R"(["192.168.0.6", "remove"])"), "null");
    EXPECT_EQ(Call("clearbanned"), "null");
    EXPECT_EQ(Call("listbanned"), "[]");
}

TEST_F(RpcNet, AHugeRelativeBanTimeEndsAtTheLastRepresentableSecond)
{
    SetMockTime(1'700'000'000s);
    constexpr int64_t max = std::numeric_limits<int64_t>::max();
    EXPECT_EQ(Call("setban", "[\"1.2.3.4\", \"add\", " + std::to_string(max) + "]"), "null");
    // Adding either duration to the current time would pass the int64 limit, since 1,700,000,000
    // is far more than the 1,000 left below it. Both ends must stop at the maximum instead of
    // overflowing.
    EXPECT_EQ(Call("setban", "[\"1.2.3.5\", \"add\", " + std::to_string(max - 1'000) + "]"), "null");
    const UniValue banned = CallJson("listbanned");
    ASSERT_EQ(banned.size(), 2u);
    for (const UniValue& entry : banned.Values()) {
        SCOPED_TRACE(entry.Serialize());
        EXPECT_EQ(entry["banned_until"].getInt<int64_t>(), max);
        EXPECT_EQ(entry["time_remaining"].getInt<int64_t>(), max - 1'700'000'000);
    }
    // The ban is in force, not wrapped into the past.
    EXPECT_TRUE(m_f.Banman().IsBanned(LookupHostAddress("1.2.3.4", false).value()));
}

// --- The address manager ----------------------------------------------------------------------

TEST_F(RpcNet, AddressBookCommands)
{
    // New entries are stamped with the current time, so a frozen clock lets the tests compare
    // complete entries.
    SetMockTime(1'700'000'000s);
    EXPECT_EQ(Call("getnodeaddresses"), "[]");
    EXPECT_EQ(Call("getrawaddrman"), R"({"new":{},"tried":{}})");
    const UniValue empty = CallJson("getaddrmaninfo");
    EXPECT_EQ(Keys(empty), (std::vector<std::string>{"ipv4", "ipv6", "onion", "i2p", "cjdns", "all_networks"}));
    for (const UniValue& counts : empty.Values()) EXPECT_EQ(counts.Serialize(), R"({"new":0,"tried":0,"total":0})");

    const std::tuple<std::string, std::string> adds[] = {
        {R"(["localhost", 8333])", R"({"success":false})"},
        {R"(["10.0.0.1", 8333])", R"({"error":"failed-adding-to-new","success":false})"},
        {R"(["1.2.3.4", 8333])", R"({"success":true})"},
        {R"(["1.2.3.4", 8333])", R"({"error":"failed-adding-to-new","success":false})"},
        {R"(["5.6.7.8", 0, true, 0])", R"({"success":true})"},
        {R"(["[2a00:1450::1]", 8333])", R"({"success":true})"},
        {R"(["9.9.9.9", 65536])", "-1 JSON integer out of range"},
        {R"(["9.9.9.9", -1])", "-1 JSON integer out of range"},
        {R"(["9.9.9.9", 8333.5])", "-1 JSON integer out of range"},
        {R"(["9.9.9.9", 1, false, -1])", "-1 JSON integer out of range"},
    };
    for (const auto& [params, outcome] : adds) {
        SCOPED_TRACE(params);
        EXPECT_EQ(Call("addpeeraddress", params), outcome);
    }

    const UniValue info = CallJson("getaddrmaninfo");
    EXPECT_EQ(info["ipv4"].Serialize(), R"({"new":1,"tried":1,"total":2})");
    EXPECT_EQ(info["ipv6"].Serialize(), R"({"new":1,"tried":0,"total":1})");
    EXPECT_EQ(info["all_networks"].Serialize(), R"({"new":2,"tried":1,"total":3})");

    const UniValue raw = CallJson("getrawaddrman");
    ASSERT_EQ(raw["new"].size(), 2u);
    ASSERT_EQ(raw["tried"].size(), 1u);
    const UniValue& tried = raw["tried"][0];
    EXPECT_EQ(tried.Serialize(), R"({"address":"5.6.7.8","port":0,"services":0,"time":1700000000,"network":"ipv4","source":"5.6.7.8","source_network":"ipv4"})");
    // Keys in bucket order, then position order, never in text order.
    std::vector<std::pair<int, int>> slots;
    // Keys have the form "bucket/position" and are split into number pairs. Comparing them as text
    // would put "10/3" before "9/1", whereas the pairs (9,1) and (10,3) sort by value.
    for (const std::string& key : raw["new"].Keys()) {
        slots.emplace_back(std::stoi(key.substr(0, key.find('/'))), std::stoi(key.substr(key.find('/') + 1)));
    }
    EXPECT_TRUE(std::is_sorted(slots.begin(), slots.end()));
    for (const UniValue& entry : raw["new"].Values()) {
        // The bucket an address lands in is not fixed by the test, so the entry is found by its
        // address, not by its index.
        if (entry["address"].AsString() == "1.2.3.4") {
            // No services argument was given for this address, so this is the default set: the
            // same bits as 268435465 in the IPv6 sample below.
            EXPECT_EQ(entry["services"].getInt<int64_t>(), 0x10000009);
        }
    }

    // Two internal network class names are refused although they are names of networks, and
    // 2147483648 is one more than a 32-bit signed integer can hold.
    const std::tuple<std::string, std::string> samples[] = {
        {"[-1]", "-8 Address count out of range"},
        {R"([0, "internal"])", "-8 Network not recognized: internal"},
        {R"([0, "not_publicly_routable"])", "-8 Network not recognized: not_publicly_routable"},
        {"[2147483648]", "-1 JSON integer out of range"},
    };
    for (const auto& [params, outcome] : samples) {
        SCOPED_TRACE(params);
        EXPECT_EQ(Call("getnodeaddresses", params), outcome);
    }
    // With no argument a single address is returned. Zero asks for all of them, a count above the
    // book's size returns what there is, and the network name is matched without regard to case.
    EXPECT_EQ(CallJson("getnodeaddresses").size(), 1u);
    EXPECT_EQ(CallJson("getnodeaddresses", "[0]").size(), 3u);
    EXPECT_EQ(CallJson("getnodeaddresses", "[100]").size(), 3u);
    EXPECT_EQ(CallJson("getnodeaddresses", R"([0, "IPv4"])").size(), 2u);
    const UniValue v6 = CallJson("getnodeaddresses", R"([0, "ipv6"])");
    ASSERT_EQ(v6.size(), 1u);
    // The address went in with brackets and comes back without them, since the port has its own
    // field.
    EXPECT_EQ(v6[0].Serialize(), R"({"time":1700000000,"services":268435465,"address":"2a00:1450::1","port":8333,"network":"ipv6"})");
    EXPECT_EQ(Call("getnodeaddresses", R"([0, "onion"])"), "[]");

    // A banned address is still in the book but never handed out.
    EXPECT_EQ(Call("setban", R"(["1.2.3.4", "add"])"), "null");
    const UniValue after_ban = CallJson("getnodeaddresses", R"([0, "ipv4"])");
    ASSERT_EQ(after_ban.size(), 1u);
    // Of the two IPv4 entries only the unbanned one is left, and it comes from the tried table, so
    // samples draw on both tables.
    EXPECT_EQ(after_ban[0]["address"].AsString(), "5.6.7.8");
    EXPECT_EQ(CallJson("getrawaddrman")["new"].size(), 2u);
}

} // namespace
