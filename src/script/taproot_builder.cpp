/*
 * Builds a taproot script tree from leaves in depth-first order and can turn spend data back into
 * such a list. Add and AddSubtreeHash make a node from their input and pass it to Insert, which
 * joins it with subtrees waiting in m_branch until it has to wait itself. Once a single root is
 * left, Finalize tweaks the internal key; GetSpendData has to follow it, because control blocks
 * carry the output key's parity. RebuildTaprootTree needs no builder: it checks the output key,
 * lays the control blocks' paths into a pool of nodes from the root down, then walks that pool
 * left to right.
 */
#include <script/taproot_builder.h>

#include <script/script.h>
#include <util/check.h>

#include <memory>

namespace {
// The cast keeps only the low byte, so callers check the version first: Add by its mask assertion,
// RebuildTaprootTree by its range test.
uint256 LeafHash(int leaf_version, std::span<const unsigned char> script)
{
    return TapLeafHash(static_cast<unsigned char>(leaf_version), CScript(script.begin(), script.end()));
}
} // namespace

void TaprootSpendData::Merge(TaprootSpendData other)
{
    // Where both sides have a value ours stays, even if the two differ; no conflict is reported.
    if (internal_key.IsNull() && !other.internal_key.IsNull()) internal_key = other.internal_key;
    if (merkle_root.IsNull() && !other.merkle_root.IsNull()) merkle_root = other.merkle_root;
    for (auto& [leaf, blocks] : other.leaf_control_blocks) {
        // Indexing creates the entry for a leaf we lack. Blocks we already hold stay behind in
        // `other`, which is this function's own value.
        leaf_control_blocks[leaf].merge(blocks);
    }
}

TaprootBuilder::NodeInfo TaprootBuilder::JoinNodes(NodeInfo&& a, NodeInfo&& b)
{
    NodeInfo ret;
    // A join adds one level above every leaf of both sides, so appending the other side's hash
    // keeps each path nearest first.
    for (auto& leaf : a.tracked_leaves) leaf.merkle_branch.push_back(b.node_hash);
    for (auto& leaf : b.tracked_leaves) leaf.merkle_branch.push_back(a.node_hash);
    ret.tracked_leaves = std::move(a.tracked_leaves);
    // Insert passes the newer node as `a`, so tracked leaves end up last added first: A then B at
    // depth 1 give B, A. The reversed order still describes a tree with the same root, since
    // TapBranchHash sorts its two inputs.
    ret.tracked_leaves.insert(ret.tracked_leaves.end(), std::make_move_iterator(b.tracked_leaves.begin()),
                              std::make_move_iterator(b.tracked_leaves.end()));
    ret.node_hash = TapBranchHash(a.node_hash, b.node_hash);
    return ret;
}

void TaprootBuilder::Insert(NodeInfo&& node, int depth)
{
    Assert(depth >= 0 && static_cast<size_t>(depth) <= TAPROOT_CONTROL_MAX_NODE_COUNT);
    // A shallower node while a deeper subtree is unfinished cannot be depth-first order.
    if (static_cast<size_t>(depth) + 1 < m_branch.size()) {
        // After one leaf at depth 2 the vector has size 3, so a leaf at depth 1 (1 + 1 < 3) is
        // refused. The flag is never set back, and later adds return at once.
        m_consistent = false;
        return;
    }
    // Works like a carry in addition. For depths 1, 2, 2 the third leaf joins the second at depth
    // 2, the result joins the first at depth 1, and the root is stored in slot 0.
    while (m_consistent && m_branch.size() > static_cast<size_t>(depth) && m_branch[depth].has_value()) {
        node = JoinNodes(std::move(node), std::move(*m_branch[depth]));
        m_branch.pop_back();
        // The loop condition tests this flag before it indexes, so the depth of -1 produced next
        // is never used.
        if (depth == 0) m_consistent = false; // nothing lies above the root
        --depth;
    }
    if (m_consistent) {
        // Slots skipped by the resize stay empty: they stand for ancestors that are not finished
        // yet.
        if (m_branch.size() <= static_cast<size_t>(depth)) m_branch.resize(depth + 1);
        Assert(!m_branch[depth].has_value());
        m_branch[depth] = std::move(node);
    }
}

TaprootBuilder& TaprootBuilder::Add(int depth, std::span<const unsigned char> script, int leaf_version, bool track)
{
    Assert((leaf_version & ~TAPROOT_LEAF_MASK) == 0);
    if (!m_consistent) return *this;
    NodeInfo node;
    node.node_hash = LeafHash(leaf_version, script);
    // An untracked leaf still shapes the root and its neighbours' paths, but gets no control block
    // and no tuple.
    if (track) node.tracked_leaves.push_back(TrackedLeaf{{script.begin(), script.end()}, leaf_version, {}});
    Insert(std::move(node), depth);
    return *this;
}

// No leaf is tracked below such a node, so it shows up only as a sibling hash in the paths of
// other leaves.
TaprootBuilder& TaprootBuilder::AddSubtreeHash(int depth, const uint256& hash)
{
    if (!m_consistent) return *this;
    NodeInfo node;
    node.node_hash = hash;
    Insert(std::move(node), depth);
    return *this;
}

// Repeats the steps of Insert with flags in place of nodes, so the two must change together.
// Depths {1, 2, 2} fold into slot 0 and pass; {1} leaves two slots and {1, 1, 1} starts a second
// tree, so both fail.
bool TaprootBuilder::ValidDepths(const std::vector<int>& depths)
{
    std::vector<bool> branch;
    for (const int depth : depths) {
        if (depth < 0 || depth > TAPROOT_TREE_MAX_DEPTH) return false;
        size_t d = static_cast<size_t>(depth);
        if (d + 1 < branch.size()) return false;
        while (branch.size() > d && branch[d]) {
            branch.pop_back();
            // Has to return before the decrement, which would wrap an unsigned zero.
            if (d == 0) return false;
            --d;
        }
        if (branch.size() <= d) branch.resize(d + 1);
        Assert(!branch[d]);
        branch[d] = true;
    }
    return branch.empty() || (branch.size() == 1 && branch[0]);
}

TaprootBuilder& TaprootBuilder::Finalize(const XOnlyPubKey& internal_key)
{
    Assert(IsComplete());
    m_internal_key = internal_key;
    // A null root makes the tweak commit to no script tree; RebuildTaprootTree uses the same
    // convention for an all-zero root.
    const uint256* root = m_branch.empty() ? nullptr : &m_branch[0]->node_hash;
    const auto tweaked = internal_key.CreateTapTweak(root);
    Assert(tweaked.has_value());
    std::tie(m_output_key, m_output_parity) = *tweaked;
    return *this;
}

TaprootSpendData TaprootBuilder::GetSpendData() const
{
    Assert(IsComplete());
    // IsComplete also holds for a builder that was never finalized, so the output key is checked
    // separately.
    Assert(m_output_key.IsFullyValid());
    TaprootSpendData spd;
    spd.internal_key = m_internal_key;
    if (!m_branch.empty()) {
        spd.merkle_root = m_branch[0]->node_hash;
        for (const auto& leaf : m_branch[0]->tracked_leaves) {
            std::vector<unsigned char> control;
            control.reserve(TAPROOT_CONTROL_BASE_SIZE + TAPROOT_CONTROL_NODE_SIZE * leaf.merkle_branch.size());
            // Add refuses versions with bits outside the mask, which leaves the low bit free for
            // the parity: version 0xc0 with odd parity gives 0xc1.
            control.push_back(static_cast<unsigned char>(leaf.leaf_version | (m_output_parity ? 1 : 0)));
            control.insert(control.end(), m_internal_key.begin(), m_internal_key.end());
            for (const auto& h : leaf.merkle_branch) control.insert(control.end(), h.begin(), h.end());
            // The same script and version at two places in the tree share one entry, whose set
            // holds a block for each distinct path.
            spd.leaf_control_blocks[{leaf.script, leaf.leaf_version}].insert(std::move(control));
        }
    }
    return spd;
}

std::vector<std::tuple<uint8_t, uint8_t, std::vector<unsigned char>>> TaprootBuilder::GetTreeTuples() const
{
    Assert(IsComplete());
    std::vector<std::tuple<uint8_t, uint8_t, std::vector<unsigned char>>> tuples;
    if (m_branch.empty()) return tuples;
    for (const auto& leaf : m_branch[0]->tracked_leaves) {
        // The path length is the leaf's depth; the bound keeps its cast to one byte exact.
        Assert(leaf.merkle_branch.size() <= TAPROOT_CONTROL_MAX_NODE_COUNT);
        tuples.emplace_back(static_cast<uint8_t>(leaf.merkle_branch.size()), static_cast<uint8_t>(leaf.leaf_version),
                            leaf.script);
    }
    return tuples;
}

std::optional<std::vector<std::tuple<int, std::vector<unsigned char>, int>>> RebuildTaprootTree(
    const TaprootSpendData& spend_data, const XOnlyPubKey& output_key)
{
    using Leaf = std::pair<std::vector<unsigned char>, int>;
    const uint256* root_ptr = spend_data.merkle_root.IsNull() ? nullptr : &spend_data.merkle_root;
    const auto tweaked = spend_data.internal_key.CreateTapTweak(root_ptr);
    if (!tweaked || tweaked->first != output_key) return std::nullopt;
    std::vector<std::tuple<int, std::vector<unsigned char>, int>> ret;
    // An empty list means a valid output without scripts, unlike nullopt, which means the data do
    // not fit.
    if (spend_data.merkle_root.IsNull()) return ret;

    // Nodes live in one pool and refer to each other by index, so a deep tree is neither built
    // nor destroyed by recursion.
    struct Node {
        uint256 hash;
        int sub[2]{-1, -1};
        const Leaf* leaf{nullptr};
        bool explored{false};
        bool inner{false};
        bool done{false};
    };
    std::vector<Node> nodes(1);
    nodes[0].hash = spend_data.merkle_root;

    for (const auto& [leaf, controls] : spend_data.leaf_control_blocks) {
        const int leaf_version = leaf.second;
        // An unusable entry is skipped, not fatal; if the tree needed it, the final walk meets an
        // unexplored node and returns nothing.
        if (leaf_version < 0 || leaf_version > 255 || (leaf_version & 1)) continue;
        const uint256 leaf_hash = LeafHash(leaf_version, leaf.first);
        for (const auto& control : controls) {
            // Must come before ComputeTaprootMerkleRoot, which asserts on a malformed size, and
            // before control[0] is read.
            if (control.size() < TAPROOT_CONTROL_BASE_SIZE || control.size() > TAPROOT_CONTROL_MAX_SIZE_REDUCED ||
                (control.size() - TAPROOT_CONTROL_BASE_SIZE) % TAPROOT_CONTROL_NODE_SIZE != 0) {
                continue;
            }
            if ((control[0] & TAPROOT_LEAF_MASK) != leaf_version) continue;
            if (ComputeTaprootMerkleRoot(control, leaf_hash) != spend_data.merkle_root) continue;
            const size_t levels = (control.size() - TAPROOT_CONTROL_BASE_SIZE) / TAPROOT_CONTROL_NODE_SIZE;
            int at = 0;
            // The last hash in a block is the sibling just below the root, so the path is read
            // backwards to descend from the root.
            for (size_t i = levels; i-- > 0;) {
                const uint256 path_hash{std::span<const unsigned char>{control.data() + TAPROOT_CONTROL_BASE_SIZE + TAPROOT_CONTROL_NODE_SIZE * i,
                                                                       TAPROOT_CONTROL_NODE_SIZE}};
                // An earlier block ended in a leaf here, while this one goes on deeper: the two
                // contradict each other.
                if (nodes[at].explored && !nodes[at].inner) return std::nullopt;
                if (nodes[at].explored) {
                    bool found = false;
                    for (int c = 0; c < 2; ++c) {
                        Node& child = nodes[nodes[at].sub[c]];
                        const Node& other = nodes[nodes[at].sub[1 - c]];
                        // The path hash names the sibling, so the walk goes on into the other
                        // child. A null hash marks a child that was so far only passed through; it
                        // is filled in now, unless the other child already carries this hash.
                        if (child.hash == path_hash || (child.hash.IsNull() && other.hash != path_hash)) {
                            child.hash = path_hash;
                            at = nodes[at].sub[1 - c];
                            found = true;
                            break;
                        }
                    }
                    if (!found) return std::nullopt;
                } else {
                    nodes[at].explored = true;
                    nodes[at].inner = true;
                    // Children are kept as indices because the resize may move the whole pool.
                    const int first = static_cast<int>(nodes.size());
                    nodes[at].sub[0] = first;
                    nodes[at].sub[1] = first + 1;
                    nodes.resize(nodes.size() + 2);
                    nodes[first + 1].hash = path_hash;
                    at = first;
                }
            }
            // The reverse contradiction: this block ends where an earlier one went deeper.
            if (nodes[at].sub[0] >= 0) return std::nullopt;
            nodes[at].explored = true;
            nodes[at].inner = false;
            nodes[at].leaf = &leaf;
            nodes[at].hash = leaf_hash;
        }
    }

    std::vector<int> stack{0};
    while (!stack.empty()) {
        Node& node = nodes[stack.back()];
        // Also catches spend data with a root but no usable control block, where the root itself
        // is unexplored.
        if (!node.explored) return std::nullopt;
        if (!node.inner) {
            // The stack holds the path from the root, so a leaf found with three entries on it has
            // depth 2.
            ret.emplace_back(static_cast<int>(stack.size()) - 1, node.leaf->first, node.leaf->second);
            node.done = true;
            stack.pop_back();
            continue;
        }
        Node& left = nodes[node.sub[0]];
        Node& right = nodes[node.sub[1]];
        if (left.done && !right.done && !right.explored && !node.hash.IsNull() &&
            node.hash == TapBranchHash(right.hash, right.hash)) {
            // Two identical subtrees: only the left one was explored; emit it a second time.
            left.done = false;
            // With left open and right closed, the next round walks left again, and its second
            // finish closes this node.
            right.done = true;
        } else if (left.done && right.done) {
            // The children's marks are cleared so that this subtree can be walked again if its
            // parent turns out to hold it twice.
            left.done = false;
            right.done = false;
            node.done = true;
            stack.pop_back();
        } else if (!left.done) {
            stack.push_back(node.sub[0]);
        } else {
            stack.push_back(node.sub[1]);
        }
    }
    return ret;
}
