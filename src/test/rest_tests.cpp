/*
 * Drives the REST interface with real HTTP requests and compares status, content type and body
 * with values built from the node's own data. The RestNode fixture prepares a small regtest chain
 * with one pool transaction, puts a single-worker server in front of it and takes both down again
 * in a fixed order. Large tables cover paths and error texts, while separate tests cover blocks,
 * headers, coins, spent outputs and pool documents. The last two tests run without the fixture,
 * because they need a node that is still warming up or a context with nothing in it. RPC warm-up
 * is state of the whole process, so the order in which tests run matters there.
 */
#include <rest.h>

#include <http/httpserver.h>
#include <json/univalue.h>
#include <kernel/chain.h>
#include <node/blockstorage.h>
#include <node/context.h>
#include <node/warnings.h>
#include <policy/fees.h>
#include <primitives/block.h>
#include <rpc/blockchain.h>
#include <rpc/server.h>
#include <test/util/accept_fixture.h>
#include <test/util/http_client.h>
#include <test/util/tempdir.h>
#include <util/hex.h>
#include <util/serialize.h>
#include <util/streams.h>
#include <validation.h>

#include <gtest/gtest.h>

#include <any>
#include <optional>
#include <string>
#include <vector>

using test::BuildRequest;
using test::HttpReply;
using test::RoundTrip;

// The text after the last dot decides the format, once a query has been cut off.
TEST(RestFormat, SuffixTable)
{
    struct Case {
        std::string uri_part;
        std::string param;
        RestFormat format;
    };
    // In "abc.json?x=1.bin" the cut leaves "abc.json", so the result is "abc" and JSON. In
    // "abc.json?a=?b" it leaves "abc.json?a=", whose suffix "json?a=" is unknown, and so the whole
    // text stays in the parameter. Suffixes are case-sensitive.
    const std::vector<Case> cases{
        {"abc.bin", "abc", RestFormat::BIN},
        {"abc.hex", "abc", RestFormat::HEX},
        {"abc.json", "abc", RestFormat::JSON},
        {"abc", "abc", RestFormat::NONE},
        {"abc.", "abc", RestFormat::NONE},        // an empty suffix is cut off
        {"abc.xml", "abc.xml", RestFormat::NONE}, // an unknown one stays
        {"abc.JSON", "abc.JSON", RestFormat::NONE},
        {"a.b.json", "a.b", RestFormat::JSON},
        {"abc.json?x=1.bin", "abc", RestFormat::JSON}, // the query goes before the suffix is read
        {"abc.json?a=?b", "abc.json?a=", RestFormat::NONE}, // cut at the last "?" only
        {"", "", RestFormat::NONE},
        {".json", "", RestFormat::JSON},
    };
    for (const Case& c : cases) {
        // Filled beforehand to show that the call replaces the old content, also when the result
        // is empty.
        std::string param{"junk"};
        EXPECT_EQ(ParseRestFormat(param, c.uri_part), c.format) << c.uri_part;
        EXPECT_EQ(param, c.param) << c.uri_part;
    }
    EXPECT_EQ(RestFormatList(), ".bin, .hex, .json");
}

namespace {

// Error bodies end in "\r\n", whereas successful hex and JSON replies end in "\n". The tests
// compare these endings too.
const std::string FORMAT_LIST_ERROR{"output format not found (available: .bin, .hex, .json)\r\n"};
const std::string JSON_ONLY_ERROR{"output format not found (available: json)\r\n"};
// Well-formed with its 64 digits, so it passes the hash parser and fails at the lookup.
const std::string UNKNOWN_HASH{"0000000000000000000000000000000000000000000000000000000000000001"};

/**
 * The acceptance fixture's node (111 blocks, 40 confirmed coins at the tip, one pool transaction
 * spending the first of them) behind the HTTP server with REST started over a node context that
 * borrows its chain-state manager and pool.
 */
class RestNode : public AcceptFixture
{
protected:
    // Requests reach the handlers through m_context, so it is filled before the server starts and
    // before StartREST registers it.
    void SetUp() override
    {
        AcceptFixture::SetUp();
        // Leaves a fee of 1000, and the coin it spends is the one the coin queries later find
        // hidden by the pool.
        m_pool_tx = Pay({s_coins[0]}, {COIN_VALUE - 1000});
        const MempoolAcceptResult result{Submit(m_pool_tx)};
        ASSERT_EQ(result.m_result_type, MempoolAcceptResult::ResultType::ACCEPTED) << result.m_state.ToString();
        // These two pointers are borrowed: the fixture's node still owns the objects. TearDown has
        // to release them, or they would be destroyed twice.
        m_context.chainman.reset(&m_node->Chainman());
        m_context.mempool.reset(m_node->Mempool());
        m_context.warnings = std::make_unique<node::Warnings>();
        // A new estimator has no data, which is why the fee query in the path table expects 503.
        m_context.fee_estimator = std::make_unique<CBlockPolicyEstimator>(m_dir.path() / "fee_estimates.dat", false);
        // Warm-up can be ended once per process, and an earlier test may have done so already.
        if (GetRPCWarmupState(nullptr)) SetRPCWarmupFinished();
        // A single worker handles the requests, so a worker lost to a failing handler would show
        // in the next request.
        m_server.emplace(std::map<std::string, std::vector<std::string>>{{"-rpcthreads", {"1"}}});
        ASSERT_TRUE(m_server->ok());
        StartREST(std::any{&m_context});
    }
    void TearDown() override
    {
        // Handlers are stopped first, then the server with its worker goes, and last the borrowed
        // pointers are released. In another order a request still running could use a context that
        // has been taken apart.
        StopREST();
        m_server.reset();
        (void)m_context.chainman.release();
        (void)m_context.mempool.release();
    }

    // Sends one request and returns the parsed reply. The method is a parameter because some tests
    // send a body with POST.
    HttpReply Get(const std::string& target, const std::string& body = "", const std::string& method = "GET") const
    {
        return RoundTrip(m_server->port(), BuildRequest(method, target, body));
    }
    // For replies that have to succeed. It uses EXPECT checks because an ASSERT cannot leave a
    // function that returns a value; after a failure the test goes on with whatever was parsed.
    UniValue GetJson(const std::string& target) const
    {
        HttpReply reply{Get(target)};
        EXPECT_EQ(reply.status, 200) << target << ": " << reply.body;
        EXPECT_EQ(reply.headers["content-type"], "application/json") << target;
        UniValue value;
        // The test for an empty body comes first, since back() needs at least one character.
        EXPECT_TRUE(!reply.body.empty() && reply.body.back() == '\n' && value.Parse(reply.body)) << target << ": " << reply.body;
        return value;
    }

    // Takes cs_main for the lookup and releases it before returning, so callers that read guarded
    // fields of the entry lock again.
    CBlockIndex* At(int height)
    {
        LOCK(::cs_main);
        return m_node->Chainman().ActiveChain()[height];
    }
    // Dereferences the entry without a check; the height has to be on the active chain, 0 to 111
    // in the fixture.
    std::string HashAt(int height) { return At(height)->GetBlockHash().GetHex(); }

    // Declared before m_context and therefore destroyed after it, so the directory outlives the
    // fee estimator that was given a path in it.
    test::TempDir m_dir;
    node::NodeContext m_context;
    // Optional so that SetUp can start it after the context is filled and TearDown can end it
    // before the context is emptied.
    std::optional<test::TestHttpServer> m_server;
    CTransactionRef m_pool_tx;
};

} // namespace

TEST_F(RestNode, PathTable)
{
    const std::string tip{HashAt(111)};
    const std::string txid{m_pool_tx->GetHash().GetHex()};
    // The handlers append the count as they received it, after decoding a query value: "%205" is
    // reported as " 5".
    const std::string count_error{"Header count is invalid or out of acceptable range (1-2000): "};
    struct Case {
        std::string target;
        // Malformed input gives 400, and a well-formed request for something absent mostly 404.
        // The deployment query is an exception and answers 400 for an unknown block.
        int status;
        std::string body; //!< compared whole for errors; for a 200 only its start
    };
    // Several rows fix the order of checks. Height 112 without a suffix reports the range, while
    // 111 without one reports the format, so the lookup comes first. The number parsers differ as
    // well: a height of "+111" is accepted, but "+5" as a header count and "+6" as a fee target
    // are not. 2147483648 is 2^31, one more than a signed 32-bit height can hold. In "a%3Cb" the
    // path is not decoded; the sanitiser merely drops the percent sign and leaves "a3Cb".
    // tip.substr(1) is one digit short of a hash.
    const std::vector<Case> cases{
        // Formats and hashes.
        {"/rest/tx/" + txid, 404, FORMAT_LIST_ERROR},
        {"/rest/tx/" + txid + ".", 404, FORMAT_LIST_ERROR},
        {"/rest/tx/" + txid + ".xml", 400, "Invalid hash: " + txid + ".xml\r\n"},
        {"/rest/tx/" + txid + ".JSON", 400, "Invalid hash: " + txid + ".JSON\r\n"},
        {"/rest/tx/" + txid + ".json?a=?b", 400, "Invalid hash: " + txid + ".json?a=\r\n"},
        {"/rest/tx/" + txid + ".json?x=1.bin", 200, "{\"txid\":\"" + txid + "\""},
        {"/rest/tx/" + UNKNOWN_HASH + ".json", 404, UNKNOWN_HASH + " not found\r\n"},
        {"/rest/tx/" + UNKNOWN_HASH, 404, UNKNOWN_HASH + " not found\r\n"}, // the lookup comes before the format
        {"/rest/tx/xyz", 400, "Invalid hash: xyz\r\n"},
        {"/rest/block/" + UNKNOWN_HASH + ".bin", 404, UNKNOWN_HASH + " not found\r\n"},
        {"/rest/block/" + tip, 404, FORMAT_LIST_ERROR},
        // Headers.
        {"/rest/headers/0/" + tip + ".bin", 400, count_error + "0\r\n"},
        {"/rest/headers/2001/" + tip + ".bin", 400, count_error + "2001\r\n"},
        {"/rest/headers/+5/" + tip + ".bin", 400, count_error + "+5\r\n"},
        {"/rest/headers/5x/" + tip + ".bin", 400, count_error + "5x\r\n"},
        {"/rest/headers/" + tip + ".bin?count=%205", 400, count_error + " 5\r\n"},
        {"/rest/headers/" + tip + ".bin?count=0", 400, count_error + "0\r\n"},
        {"/rest/headers/5/" + tip + "/x.json", 400, "Invalid URI format. Expected /rest/headers/<hash>.<ext>?count=<count>\r\n"},
        {"/rest/headers/5/abc.json", 400, "Invalid hash: abc\r\n"},
        {"/rest/headers/" + tip + ".json?count=5%", 400, "URI parsing failed, it likely contained RFC 3986 invalid characters\r\n"},
        // Block hash by height.
        {"/rest/blockhashbyheight/0.hex", 200, At(0)->GetBlockHash().GetHex() + "\n"},
        {"/rest/blockhashbyheight/+111.json", 200, "{\"blockhash\":\"" + tip + "\"}\n"},
        {"/rest/blockhashbyheight/-1.json", 400, "Invalid height: -1\r\n"},
        {"/rest/blockhashbyheight/2147483648.json", 400, "Invalid height: 2147483648\r\n"},
        {"/rest/blockhashbyheight/a%3Cb.json", 400, "Invalid height: a3Cb\r\n"}, // sanitised
        {"/rest/blockhashbyheight/112.json", 404, "Block height out of range\r\n"},
        {"/rest/blockhashbyheight/112", 404, "Block height out of range\r\n"},
        {"/rest/blockhashbyheight/111", 404, FORMAT_LIST_ERROR},
        // Chain, deployments, pool and fees.
        {"/rest/chaininfo", 404, JSON_ONLY_ERROR},
        {"/rest/chaininfo.bin", 404, JSON_ONLY_ERROR},
        {"/rest/chaininfo.json?x=1", 200, "{\"chain\":\"regtest\""},
        {"/rest/deploymentinfo.json", 200, "{\"hash\":\"" + tip + "\""},
        {"/rest/deploymentinfo/.json", 200, "{\"hash\":\"" + tip + "\""},
        {"/rest/deploymentinfo/" + HashAt(5) + ".json", 200, "{\"hash\":\"" + HashAt(5) + "\""},
        {"/rest/deploymentinfo/" + tip.substr(1) + ".json", 400, "Invalid hash: " + tip.substr(1) + "\r\n"},
        {"/rest/deploymentinfo/" + UNKNOWN_HASH + ".json", 400, "Block not found\r\n"},
        {"/rest/mempool/info.json", 200, "{\"loaded\":"},
        {"/rest/mempool/info.bin", 404, JSON_ONLY_ERROR},
        {"/rest/mempool/foo.bin", 400, "Invalid URI format. Expected /rest/mempool/<info|info/with_fee_histogram|contents>.json\r\n"},
        {"/rest/mempool/contents.json", 200, "{\"" + txid + "\":{"},
        {"/rest/mempool/contents.json?verbose=false", 200, "[\"" + txid + "\"]"},
        {"/rest/mempool/contents.json?verbose=false&mempool_sequence=true", 200, "{\"txids\":[\"" + txid + "\"]"},
        {"/rest/mempool/contents.json?mempool_sequence=true", 400,
         "Verbose results cannot contain mempool sequence values. (hint: set \"verbose=false\")\r\n"},
        {"/rest/mempool/contents.json?verbose=TRUE", 400, "The \"verbose\" query parameter must be either \"true\" or \"false\".\r\n"},
        {"/rest/mempool/contents.json?verbose=false&mempool_sequence=1", 400,
         "The \"mempool_sequence\" query parameter must be either \"true\" or \"false\".\r\n"},
        {"/rest/mempool/transactions/info.json", 200, "{\"mempool_sequence\":"},
        {"/rest/mempool/transactions/info.json?sequence_start=-1", 400, "Parse error\r\n"},
        {"/rest/mempool/transactions/info.json?sequence_start=", 400, "Parse error\r\n"},
        {"/rest/mempool/transactions/foo.json", 400, "Invalid URI format. Expected /rest/mempool/transactions/<info|contents>.json\r\n"},
        {"/rest/fee/ECONOMICAL/6.json", 503, "Insufficient data or no feerate found\r\n"},
        {"/rest/fee/economical/0.json", 400, "Invalid confirmation target, must be in between 1 - 1008\r\n"},
        {"/rest/fee/economical/6", 404, JSON_ONLY_ERROR},
        {"/rest/fee/economical.json", 400, "Path must be /rest/fee/<MODE>/<TARGET>.json\r\n"},
        {"/rest/fee/economical/+6.json", 400, "Unable to parse confirmation target to int\r\n"},
        {"/rest/fee/cheap/6.json", 400, "<MODE> must be one of <unset|economical|conservative>\r\n"},
        // Spent outputs.
        {"/rest/spenttxouts/" + HashAt(0) + ".json", 200, "[[]]\n"},
        {"/rest/spenttxouts/" + HashAt(0) + ".hex", 200, "0100\n"},
        {"/rest/spenttxouts/" + HashAt(0), 404, FORMAT_LIST_ERROR},
        {"/rest/spenttxouts/" + UNKNOWN_HASH, 404, UNKNOWN_HASH + " not found\r\n"},
        {"/rest/spenttxouts/a/" + tip + ".json", 400, "Invalid URI format. Expected /rest/spenttxouts/<hash>.<ext>\r\n"},
        // Filters (no filter index runs).
        {"/rest/blockfilter/basic.json", 400, "Invalid URI format. Expected /rest/blockfilter/<filtertype>/<blockhash>\r\n"},
        {"/rest/blockfilter/basic/" + tip.substr(1) + ".json", 400, "Invalid hash: " + tip.substr(1) + "\r\n"},
        {"/rest/blockfilter/Basic/" + tip + ".json", 400, "Unknown filtertype Basic\r\n"},
        {"/rest/blockfilter/basic/" + tip + ".json", 400, "Index is not enabled for filtertype basic\r\n"},
        {"/rest/blockfilterheaders/basic/" + tip + ".json?count=2001", 400, count_error + "2001\r\n"},
        {"/rest/blockfilterheaders/basic/0/" + tip + ".json", 400, count_error + "0\r\n"},
        {"/rest/blockfilterheaders/basic.json", 400,
         "Invalid URI format. Expected /rest/blockfilterheaders/<filtertype>/<blockhash>.<ext>?count=<count>\r\n"},
        {"/rest/blockfilterheaders/v0/" + tip + ".json", 400, "Index is not enabled for filtertype v0\r\n"},
        // No prefix matches.
        {"/rest/nothing.json", 404, ""},
    };
    // Rows share the node and the server, and none of the requests changes the chain or the pool.
    for (const Case& c : cases) {
        HttpReply reply{Get(c.target)};
        EXPECT_EQ(reply.status, c.status) << c.target << ": " << reply.body;
        // Successful documents hold values that vary, such as sizes and times, so the table fixes
        // their beginning. Error texts are compared in full.
        if (c.status == 200) {
            EXPECT_EQ(reply.body.substr(0, c.body.size()), c.body) << c.target;
        } else {
            EXPECT_EQ(reply.body, c.body) << c.target;
            // A path that matches no prefix is answered by the server itself with an empty body,
            // so no content type is expected there.
            if (!c.body.empty()) {
                EXPECT_EQ(reply.headers["content-type"], "text/plain") << c.target;
            }
        }
    }
}

// Handlers look at the path, not at the method: a POST with an empty body gives the same headers
// as a GET.
TEST_F(RestNode, MethodIsIgnored)
{
    const HttpReply get{Get("/rest/headers/5/" + HashAt(1) + ".json")};
    const HttpReply post{Get("/rest/headers/5/" + HashAt(1) + ".json", "", "POST")};
    EXPECT_EQ(get.status, 200);
    EXPECT_EQ(post.status, get.status);
    EXPECT_EQ(post.body, get.body);
}

TEST_F(RestNode, WithoutRestEveryPathIsNotFound)
{
    // The server keeps running, so these replies show what it does without REST handlers. TearDown
    // calls StopREST a second time, which means stopping twice has to be harmless.
    StopREST();
    for (const std::string& target : std::vector<std::string>{"/rest/chaininfo.json", "/rest/block/" + HashAt(1) + ".bin", "/rest/getutxos.json"}) {
        const HttpReply reply{Get(target)};
        EXPECT_EQ(reply.status, 404) << target;
        EXPECT_EQ(reply.body, "") << target;
    }
}

TEST_F(RestNode, BlocksInEachFormat)
{
    const CBlockIndex* entry{At(111)};
    const std::string hash{entry->GetBlockHash().GetHex()};
    std::vector<std::byte> raw;
    // The file number and position are guarded by cs_main and are copied out under it; the read
    // from disk happens without the lock.
    const FlatFilePos pos{WITH_LOCK(::cs_main, return FlatFilePos(entry->nFile, entry->nDataPos))};
    ASSERT_TRUE(m_node->Chainman().m_blockman.ReadRawBlock(raw, pos));

    HttpReply bin{Get("/rest/block/" + hash + ".bin")};
    EXPECT_EQ(bin.status, 200);
    EXPECT_EQ(bin.headers["content-type"], "application/octet-stream");
    // Binary replies are the stored bytes with nothing added, whereas the hex form ends in a
    // newline.
    EXPECT_EQ(bin.body, std::string(reinterpret_cast<const char*>(raw.data()), raw.size()));
    HttpReply hex{Get("/rest/block/" + hash + ".hex")};
    EXPECT_EQ(hex.headers["content-type"], "text/plain");
    EXPECT_EQ(hex.body, HexStr(raw) + "\n");

    // The details form decodes each transaction with the outputs it spends; the other lists ids.
    const UniValue full{GetJson("/rest/block/" + hash + ".json")};
    const UniValue ids{GetJson("/rest/block/notxdetails/" + hash + ".json")};
    // The coinbase and the two transactions that spend earlier coinbases.
    ASSERT_EQ(full["tx"].size(), 3u);
    EXPECT_TRUE(full["tx"][1]["vin"][0]["prevout"].IsObject());
    EXPECT_EQ(ids["tx"][1].GetValStr(), full["tx"][1]["txid"].GetValStr());
    CBlock block;
    ASSERT_TRUE(m_node->Chainman().m_blockman.ReadBlock(block, *entry));
    // The block is passed twice, as the tip and as the block to describe, because 111 is both.
    // Comparing the serialized text also covers the order of the keys.
    const UniValue expected{BlockToJson(m_node->Chainman().m_blockman, block, *entry, *entry,
                                        TxVerbosity::SHOW_DETAILS_AND_PREVOUT, m_node->Chainman().GetConsensus().commonPowLimit)};
    EXPECT_EQ(full.Serialize(), expected.Serialize());
}

TEST_F(RestNode, MissingBlockData)
{
    CBlockIndex* pruned{At(100)};
    const std::string pruned_hash{pruned->GetBlockHash().GetHex()};
    // Built on the tip, but only its header is handed to the node, so its transactions are not
    // there.
    const CBlock next{s_chain->MakeBlock(At(111), {})};
    const std::string header_only_hash{next.GetHash().GetHex()};
    {
        LOCK(::cs_main);
        node::BlockManager& blockman{m_node->Chainman().m_blockman};
        // Everything is changed under one lock, so the worker cannot see a half-changed state.
        blockman.InsertHeader(next, m_node->Chainman().m_best_header);
        blockman.m_have_pruned = true;
        // Clearing both flags makes the block and its undo data count as absent, although the
        // files are untouched. Each flag is met by its own request below.
        pruned->nStatus &= ~(BLOCK_HAVE_DATA | BLOCK_HAVE_UNDO);
    }
    HttpReply reply{Get("/rest/block/" + pruned_hash + ".bin")};
    EXPECT_EQ(reply.status, 404);
    EXPECT_EQ(reply.body, pruned_hash + " not available (pruned data)\r\n");
    reply = Get("/rest/spenttxouts/" + pruned_hash + ".bin");
    EXPECT_EQ(reply.status, 404);
    EXPECT_EQ(reply.body, pruned_hash + " undo not available\r\n");
    // m_have_pruned is set for the whole node, yet a block known by its header alone must not be
    // reported as pruned.
    reply = Get("/rest/block/notxdetails/" + header_only_hash + ".json");
    EXPECT_EQ(reply.status, 404);
    EXPECT_EQ(reply.body, header_only_hash + " not available (not fully downloaded)\r\n");
}

TEST_F(RestNode, FailingJsonBuilderIsA500AndTheWorkerLivesOn)
{
    // Undo data that is said to be there but cannot be read makes the block builder fail.
    CBlockIndex* entry{At(111)};
    // The entry still claims to have undo data, but reading now starts one byte late and fails.
    // Moving the position, and not clearing the flag, leads to the error inside the builder.
    WITH_LOCK(::cs_main, entry->nUndoPos += 1);
    HttpReply reply{Get("/rest/block/" + entry->GetBlockHash().GetHex() + ".json")};
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(reply.headers["content-type"], "text/plain");
    // rfind with position 0 can match at the start alone, so this tests a prefix and leaves the
    // rest of the text open.
    EXPECT_EQ(reply.body.rfind("Undo data expected but can't be read.", 0), 0u) << reply.body;
    // The one worker still serves.
    EXPECT_EQ(Get("/rest/chaininfo.json").status, 200);
}

TEST_F(RestNode, HeadersAlongTheActiveChain)
{
    // Both ends are included: serialized(100, 104) is five headers, the same as a count of 5 from
    // height 100.
    const auto serialized = [&](int from, int to) {
        DataStream stream;
        for (int h = from; h <= to; ++h) stream << At(h)->GetBlockHeader();
        return stream.str();
    };
    const std::string base{HashAt(100)};
    EXPECT_EQ(Get("/rest/headers/5/" + base + ".bin").body, serialized(100, 104));
    EXPECT_EQ(Get("/rest/headers/" + base + ".bin?count=5").body, serialized(100, 104));
    EXPECT_EQ(Get("/rest/headers/" + base + ".bin").body, serialized(100, 104)); // 5 by default
    // A leading zero is accepted, unlike the plus sign in the path table.
    EXPECT_EQ(Get("/rest/headers/05/" + base + ".bin").body, serialized(100, 104));
    // With 3 in the path and 7 in the query, the reply covers heights 100 to 102.
    EXPECT_EQ(Get("/rest/headers/3/" + base + ".bin?count=7").body, serialized(100, 102)); // the path wins
    // 2000 is the largest permitted count. The list simply ends at the tip, which gives the two
    // headers 110 and 111.
    EXPECT_EQ(Get("/rest/headers/2000/" + HashAt(110) + ".hex").body, HexStr(serialized(110, 111)) + "\n");

    const UniValue json{GetJson("/rest/headers/2/" + HashAt(110) + ".json")};
    ASSERT_EQ(json.size(), 2u);
    EXPECT_EQ(json[1].Serialize(), BlockHeaderToJson(*At(111), *At(111), m_node->Chainman().GetConsensus().commonPowLimit).Serialize());

    // A block the chain does not hold gives an empty list in every format.
    const CBlock side{s_chain->MakeBlock(At(110), {})};
    // The header competes with block 111 for the same parent. It is known to the node but not part
    // of the active chain.
    WITH_LOCK(::cs_main, m_node->Chainman().m_blockman.InsertHeader(side, m_node->Chainman().m_best_header));
    const std::string side_hash{side.GetHash().GetHex()};
    EXPECT_EQ(Get("/rest/headers/5/" + side_hash + ".bin").body, "");
    EXPECT_EQ(Get("/rest/headers/5/" + side_hash + ".hex").body, "\n");
    EXPECT_EQ(Get("/rest/headers/5/" + side_hash + ".json").body, "[]\n");
    // A hash the node has not heard of gets the same empty list, so a client cannot tell the two
    // cases apart from this reply.
    EXPECT_EQ(Get("/rest/headers/5/" + UNKNOWN_HASH + ".json").body, "[]\n");
}

TEST_F(RestNode, TransactionsFromThePool)
{
    const std::string txid{m_pool_tx->GetHash().GetHex()};
    DataStream stream;
    // Chooses the serialization with witness data, which is what the binary, hex and JSON "hex"
    // forms are compared with.
    ParamsStream{stream, TX_WITH_WITNESS} << *m_pool_tx;
    HttpReply bin{Get("/rest/tx/" + txid + ".bin")};
    EXPECT_EQ(bin.status, 200);
    EXPECT_EQ(bin.body, stream.str()); // with the witness
    EXPECT_EQ(Get("/rest/tx/" + txid + ".hex").body, HexStr(stream.str()) + "\n");
    const UniValue json{GetJson("/rest/tx/" + txid + ".json")};
    EXPECT_EQ(json["txid"].GetValStr(), txid);
    // The transaction is still in the pool and no block holds it, so there is no block hash.
    EXPECT_TRUE(json["blockhash"].IsNull());
    EXPECT_EQ(json["hex"].GetValStr(), HexStr(stream.str()));
}

namespace {

// Writes the path form of a query: a slash, the hash, a dash and the output number for each
// outpoint. An empty list gives an empty string, which leads to the "empty request" cases.
std::string Outpoints(const std::vector<COutPoint>& outpoints)
{
    std::string path;
    for (const COutPoint& o : outpoints) path += "/" + o.hash.GetHex() + "-" + std::to_string(o.n);
    return path;
}

// Writes the body form: one flag byte for the pool, then a count, then 36 bytes per outpoint. Nine
// outpoints take 1 + 1 + 9 * 36 = 326 bytes, and an empty list takes two zero bytes.
std::string Body(bool check_mempool, const std::vector<COutPoint>& outpoints)
{
    DataStream stream;
    stream << uint8_t{check_mempool} << outpoints;
    return stream.str();
}

} // namespace

TEST_F(RestNode, UtxoQueries)
{
    const COutPoint spent_in_pool{s_coins[0].outpoint};
    const COutPoint from_pool{m_pool_tx->GetHash(), 0};
    // The transaction exists, but it has no output 99, so the lookup fails by index and not by
    // hash.
    const COutPoint missing{s_coins[1].outpoint.hash, 99};

    // Nine outpoints of which the first and the ninth exist.
    std::vector<COutPoint> nine(9, missing);
    // Positions 0 and 8 are hits, which makes the bitmap need a second byte.
    nine.front() = s_coins[1].outpoint;
    nine.back() = s_coins[2].outpoint;
    UniValue json{GetJson("/rest/getutxos" + Outpoints(nine) + ".json")};
    // The text form has one digit per outpoint, in the order asked.
    EXPECT_EQ(json["bitmap"].GetValStr(), "100000001");
    EXPECT_EQ(json["chainHeight"].getInt<int>(), 111);
    EXPECT_EQ(json["chaintipHash"].GetValStr(), HashAt(111));
    // Missing coins take no place in the list, so the bitmap is needed to match results to
    // questions.
    ASSERT_EQ(json["utxos"].size(), 2u);
    EXPECT_EQ(json["utxos"][0]["height"].getInt<int>(), 111);
    EXPECT_EQ(json["utxos"][0]["value"].Serialize(), "0.00100000");
    EXPECT_EQ(json["utxos"][0]["scriptPubKey"]["hex"].GetValStr(), HexStr(s_coins[1].out.scriptPubKey));

    DataStream expected;
    // Height, tip hash and bitmap lead the binary reply. Bits are filled from the low end of each
    // byte, so position 0 sets 0x01 in the first byte and position 8 sets 0x01 in the second.
    expected << int32_t{111} << At(111)->GetBlockHash() << std::vector<unsigned char>{0x01, 0x01};
    WriteCompactSize(expected, 2);
    // A zero word, the height and the output follow for each coin found.
    for (const test_chain::WalletCoin& found : {s_coins[1], s_coins[2]}) expected << uint32_t{0} << uint32_t{111} << found.out;
    EXPECT_EQ(Get("/rest/getutxos" + Outpoints(nine) + ".bin").body, expected.str());
    // The same question sent as a body has to give the same answer as the path form.
    EXPECT_EQ(Get("/rest/getutxos.bin", Body(false, nine)).body, expected.str());
    EXPECT_EQ(Get("/rest/getutxos.hex", HexStr(Body(false, nine))).body, HexStr(expected.str()) + "\n");

    // The pool: its spends hide chain coins and its outputs appear at the pool height.
    json = GetJson("/rest/getutxos" + Outpoints({spent_in_pool, from_pool}) + ".json");
    // Without the pool the first coin still counts as unspent and the pool's own output is
    // unknown; with checkmempool both answers turn round.
    EXPECT_EQ(json["bitmap"].GetValStr(), "10");
    json = GetJson("/rest/getutxos/checkmempool" + Outpoints({spent_in_pool, from_pool}) + ".json");
    EXPECT_EQ(json["bitmap"].GetValStr(), "01");
    // 2^31 - 1 stands in for a block height, since the coin is not confirmed.
    EXPECT_EQ(json["utxos"][0]["height"].getInt<int64_t>(), 2147483647);

    // A slash and 64 digits. Below, substr(0, 64) therefore leaves 63 digits and an appended "0"
    // makes 65, one too few and one too many.
    const std::string full{"/" + spent_in_pool.hash.GetHex()};
    const std::string combination{"Combination of URI scheme inputs and raw post data is not allowed\r\n"};
    struct Case {
        std::string target;
        std::string body;
        int status;
        std::string reply;
    };
    // Fifteen outpoints pass and sixteen do not, in both forms of the query. JSON requests
    // disregard the body: with no outpoints in the path the request is empty, and with one in the
    // path a stray body does no harm. For hex, the body is decoded before the check for a mixed
    // request, so "not hex" gives the parse error. Cutting a body to 40 bytes keeps 2 bytes of
    // prefix, one outpoint of 36 and 2 bytes of the next. The count 0xfd 0x01 0x00 spells 1 in
    // three bytes where one byte suffices.
    const std::vector<Case> cases{
        {"/rest/getutxos" + Outpoints(std::vector<COutPoint>(16, missing)) + ".json", "", 400,
         "Error: max outpoints exceeded (max: 15, tried: 16)\r\n"},
        {"/rest/getutxos.bin", Body(true, std::vector<COutPoint>(16, missing)), 400, "Error: max outpoints exceeded (max: 15, tried: 16)\r\n"},
        {"/rest/getutxos" + Outpoints(std::vector<COutPoint>(15, missing)) + ".json", "", 200, "{\"chainHeight\":111,"},
        {"/rest/getutxos" + full + "-1-2.json", "", 400, "Parse error\r\n"},
        {"/rest/getutxos" + full + ".json", "", 400, "Parse error\r\n"},
        {"/rest/getutxos" + full + "-x.json", "", 400, "Parse error\r\n"},
        {"/rest/getutxos" + full + "-0/.json", "", 400, "Parse error\r\n"},
        {"/rest/getutxos" + full.substr(0, 64) + "-0.json", "", 400, "Parse error\r\n"},
        {"/rest/getutxos" + full + "0-0.json", "", 400, "Parse error\r\n"},
        {"/rest/getutxos/checkmempool.json", "", 400, "Error: empty request\r\n"},
        {"/rest/getutxos.json", "", 400, "Error: empty request\r\n"},
        {"/rest/getutxos.json", Body(false, nine), 400, "Error: empty request\r\n"},
        {"/rest/getutxos.bin", "", 400, "Error: empty request\r\n"},
        {"/rest/getutxos.bin", Body(false, {}), 200, ""},
        {"/rest/getutxos.bin", Body(false, nine).substr(0, 40), 400, "Parse error\r\n"},
        {"/rest/getutxos.bin", std::string("\x00\xfd\x01\x00", 4), 400, "Parse error\r\n"}, // non-canonical count
        {"/rest/getutxos" + full + "-0.bin", "x", 400, combination},
        {"/rest/getutxos" + full + "-0.hex", "00", 400, combination},
        {"/rest/getutxos" + full + "-0.json", "x", 200, "{\"chainHeight\":111,"},
        // A hex body that is not hex is refused like an unreadable binary body.
        {"/rest/getutxos.hex", "not hex", 400, "Parse error\r\n"},
        {"/rest/getutxos.hex", "0", 400, "Parse error\r\n"},
        {"/rest/getutxos" + full + "-0.hex", "not hex", 400, "Parse error\r\n"},
        {"/rest/getutxos" + full + "-0", "", 404, FORMAT_LIST_ERROR},
    };
    for (const Case& c : cases) {
        const HttpReply reply{Get(c.target, c.body, "POST")};
        EXPECT_EQ(reply.status, c.status) << c.target << ": " << reply.body;
        // A successful row with an empty reply has its status checked alone; that binary reply is
        // compared in full after the loop.
        if (c.status == 200 && !c.reply.empty()) {
            EXPECT_EQ(reply.body.substr(0, c.reply.size()), c.reply) << c.target;
        } else if (c.status != 200) {
            EXPECT_EQ(reply.body, c.reply) << c.target;
        }
    }
    // One flag byte and a zero count: the tip and nothing else.
    DataStream empty;
    // The two empty vectors serialize to one zero byte each: an empty bitmap and a coin count of
    // 0.
    empty << int32_t{111} << At(111)->GetBlockHash() << std::vector<unsigned char>{} << std::vector<unsigned char>{};
    EXPECT_EQ(Get("/rest/getutxos.bin", Body(false, {})).body, empty.str());
}

TEST_F(RestNode, SpentOutputs)
{
    // Block 111 holds the coinbase and two transactions spending one coinbase each.
    const std::string hash{HashAt(111)};
    const UniValue json{GetJson("/rest/spenttxouts/" + hash + ".json")};
    ASSERT_EQ(json.size(), 3u);
    // One list per transaction in block order. The coinbase spends no earlier output but keeps its
    // place, so positions match those in the block.
    EXPECT_TRUE(json[0].empty());
    ASSERT_EQ(json[1].size(), 1u);
    EXPECT_EQ(json[1][0]["value"].Serialize(), "50.00000000");
    EXPECT_EQ(json[1][0]["scriptPubKey"]["hex"].GetValStr(), HexStr(s_coinbases[1].out.scriptPubKey));

    DataStream expected;
    // Three groups: a count of 0 for the coinbase, then twice a count of 1 followed by the spent
    // output.
    WriteCompactSize(expected, 3);
    WriteCompactSize(expected, 0);
    for (int h : {1, 2}) {
        WriteCompactSize(expected, 1);
        expected << s_coinbases[h].out;
    }
    EXPECT_EQ(Get("/rest/spenttxouts/" + hash + ".bin").body, expected.str());
    // The length is given because the text contains a zero byte, at which a plain C string would
    // end.
    EXPECT_EQ(Get("/rest/spenttxouts/" + HashAt(0) + ".bin").body, std::string("\x01\x00", 2));
}

TEST_F(RestNode, PoolDocuments)
{
    // One group per floor, then the total.
    const UniValue histogram{GetJson("/rest/mempool/info/with_fee_histogram.json")["fee_histogram"]};
    EXPECT_EQ(histogram.size(), 46u);
    EXPECT_TRUE(histogram["10000"].IsObject());
    // The plain document leaves the histogram out, so it has to be asked for by its own path.
    EXPECT_TRUE(GetJson("/rest/mempool/info.json")["fee_histogram"].IsNull());
    const UniValue txs{GetJson("/rest/mempool/transactions/contents.json?sequence_start=0")};
    ASSERT_EQ(txs["txs"].size(), 1u);
    EXPECT_EQ(txs["txs"][0]["txid"].GetValStr(), m_pool_tx->GetHash().GetHex());
    EXPECT_TRUE(txs["txs"][0]["vin"].IsArray());
    // A start beyond the sequence just reported lies past the one transaction in the pool, so the
    // list comes back empty.
    const uint64_t next{txs["mempool_sequence"].getInt<uint64_t>() + 1};
    EXPECT_EQ(GetJson("/rest/mempool/transactions/info.json?sequence_start=" + std::to_string(next))["txs"].size(), 0u);
}

TEST(RestWarmup, EveryTargetIsRefusedDuringWarmup)
{
    // Warm-up ends once per process; run alone (as CTest does), this test sees it still on.
    if (!GetRPCWarmupState(nullptr)) GTEST_SKIP() << "warm-up already ended in this process";
    // The text becomes the end of the refusal, which shows that clients see the current stage of
    // loading.
    SetRPCWarmupText("Loading block index...");
    test::TestHttpServer server{{}};
    ASSERT_TRUE(server.ok());
    // Left empty on purpose: a handler that used it before the warm-up check would not answer 503.
    node::NodeContext context;
    StartREST(std::any{&context});
    // The second has a malformed hash and the third has neither outpoints nor a format. Both get
    // 503, so the warm-up check comes before any parsing.
    for (const std::string target : {"/rest/chaininfo.json", "/rest/tx/xyz", "/rest/getutxos"}) {
        const HttpReply reply{RoundTrip(server.port(), BuildRequest("GET", target, ""))};
        EXPECT_EQ(reply.status, 503) << target;
        EXPECT_EQ(reply.body, "Service temporarily unavailable: Loading block index...\r\n") << target;
    }
    // The handlers were given a pointer to the local context, so they must be gone before it is
    // destroyed.
    StopREST();
}

TEST(RestContext, MissingComponentsAreReported)
{
    // Otherwise each request below would be answered with 503. It also means that the warm-up test
    // is skipped if it comes later in the same process.
    if (GetRPCWarmupState(nullptr)) SetRPCWarmupFinished();
    test::TestHttpServer server{{}};
    ASSERT_TRUE(server.ok());
    node::NodeContext context;
    StartREST(std::any{&context});
    // A missing chain-state manager is treated as an internal error with 500, while a missing pool
    // is an ordinary 404.
    HttpReply reply{RoundTrip(server.port(), BuildRequest("GET", "/rest/blockhashbyheight/0.json", ""))};
    EXPECT_EQ(reply.status, 500);
    EXPECT_NE(reply.body.find("\nInternal bug detected: Chainman disabled or instance not found!\nYou may report this issue here: "),
              std::string::npos) << reply.body;
    reply = RoundTrip(server.port(), BuildRequest("GET", "/rest/mempool/info.json", ""));
    EXPECT_EQ(reply.status, 404);
    EXPECT_EQ(reply.body, "Mempool disabled or instance not found\r\n");
    // Without a fee estimator nothing is written and the server's fallback answers.
    reply = RoundTrip(server.port(), BuildRequest("GET", "/rest/fee/economical/6.json", ""));
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(reply.body, "Unhandled request");
    // The first registration is ended before REST is started again with another context.
    StopREST();

    // A context that holds no node context.
    StartREST(std::any{});
    // The hash is valid, so the request gets as far as looking for the node context. The empty
    // value yields none, and the message names the function that noticed it.
    reply = RoundTrip(server.port(), BuildRequest("GET", "/rest/tx/" + UNKNOWN_HASH + ".json", ""));
    EXPECT_EQ(reply.status, 500);
    EXPECT_NE(reply.body.find("(GetNodeContext)\nInternal bug detected: Node context not found!\n"), std::string::npos) << reply.body;
    StopREST();
}
