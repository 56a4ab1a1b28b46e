#ifndef HALMIRET_SCRIPT_TAPROOT_BUILDER_H
#define HALMIRET_SCRIPT_TAPROOT_BUILDER_H

// Taproot script trees: TaprootBuilder assembles a tree from leaves given in depth-first order,
// remembers the merkle path of every leaf it is asked to track, tweaks an internal key into the
// output key and yields the spend data (internal key, merkle root, control blocks).
// RebuildTaprootTree goes back from spend data to the list of leaves with their depths.
//
// A control block is one byte (leaf version | parity), the 32-byte internal key and the merkle
// path, 32 bytes per node, nearest sibling first.
//
// Plain values without locks. Adds that do not describe a binary tree only make the builder
// inconsistent; using an incomplete builder (Finalize, GetSpendData, GetTreeTuples) is a caller
// bug and a fatal assertion, so callers check IsComplete or ValidDepths first.

#include <script/interpreter.h>
#include <script/pubkey.h>
#include <util/uint256.h>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <tuple>
#include <utility>
#include <vector>

/** The deepest leaf of the trees that descriptors and partially signed transactions describe.
 *  The consensus limit on a control block's path (TAPROOT_CONTROL_MAX_NODE_COUNT, 128) is what
 *  TaprootBuilder::Add accepts; these shorter trees are all the network's tools produce. */
static constexpr int TAPROOT_TREE_MAX_DEPTH = 7;

/** Orders control blocks shortest first, then byte-wise. */
struct ShortestVectorFirstComparator {
    bool operator()(const std::vector<unsigned char>& a, const std::vector<unsigned char>& b) const
    {
        if (a.size() != b.size()) return a.size() < b.size();
        return a < b;
    }
};

struct TaprootSpendData {
    /** All zero when unknown. */
    XOnlyPubKey internal_key;
    /** All zero when there is no script tree. */
    uint256 merkle_root;
    /** (leaf script, leaf version) to its control blocks. */
    std::map<std::pair<std::vector<unsigned char>, int>, std::set<std::vector<unsigned char>, ShortestVectorFirstComparator>>
        leaf_control_blocks;

    /** Takes the other's internal key and merkle root where ours are all zero, and every control
     *  block we lack. */
    void Merge(TaprootSpendData other);
};

class TaprootBuilder
{
public:
    struct TrackedLeaf {
        std::vector<unsigned char> script;
        int leaf_version{0};
        /** Sibling hashes from the leaf up to the root, nearest first. */
        std::vector<uint256> merkle_branch;
    };
    struct NodeInfo {
        uint256 node_hash;
        std::vector<TrackedLeaf> tracked_leaves;
    };

    /** Adds a leaf at `depth` (0..128); `leaf_version` must have no bit outside TAPROOT_LEAF_MASK
     *  (fatal assertion). `track` keeps the leaf for spending. Ignored once inconsistent. */
    TaprootBuilder& Add(int depth, std::span<const unsigned char> script, int leaf_version, bool track = true);
    /** Adds a subtree known only by its hash. */
    TaprootBuilder& AddSubtreeHash(int depth, const uint256& hash);

    /** Whether leaves of these depths, left to right, form a full binary tree no deeper than
     *  TAPROOT_TREE_MAX_DEPTH. The empty list is valid. */
    static bool ValidDepths(const std::vector<int>& depths);

    /** False once the adds stopped describing a depth-first walk of a binary tree. */
    bool IsValid() const { return m_consistent; }
    /** Consistent and holding no leaf or exactly one finished root. */
    bool IsComplete() const { return m_consistent && (m_branch.empty() || (m_branch.size() == 1 && m_branch[0].has_value())); }
    /** Tweaks `internal_key` with the tree's root (none without leaves). Requires IsComplete. */
    TaprootBuilder& Finalize(const XOnlyPubKey& internal_key);
    XOnlyPubKey OutputKey() const { return m_output_key; }
    /** Requires a finalized builder. */
    TaprootSpendData GetSpendData() const;
    /** (depth, leaf version, script) of every tracked leaf, in the order of the finished root. */
    std::vector<std::tuple<uint8_t, uint8_t, std::vector<unsigned char>>> GetTreeTuples() const;

private:
    static NodeInfo JoinNodes(NodeInfo&& a, NodeInfo&& b);
    void Insert(NodeInfo&& node, int depth);

    bool m_consistent{true};
    /** Element d: the finished subtree at depth d still waiting for its sibling. */
    std::vector<std::optional<NodeInfo>> m_branch;
    XOnlyPubKey m_internal_key;
    XOnlyPubKey m_output_key;
    bool m_output_parity{false};
};

/** The leaves (depth, script, leaf version) of the tree that `spend_data` describes for
 *  `output_key`, in tree order; nothing when the data do not give one complete tree. */
std::optional<std::vector<std::tuple<int, std::vector<unsigned char>, int>>> RebuildTaprootTree(
    const TaprootSpendData& spend_data, const XOnlyPubKey& output_key);

#endif // HALMIRET_SCRIPT_TAPROOT_BUILDER_H
