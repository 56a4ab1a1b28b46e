#include <blockfilter.h>

#include <crypto/hash.h>
#include <crypto/siphash.h>
#include <node/undo.h>
#include <script/script.h>
#include <util/check.h>
#include <util/endian.h>
#include <util/streams.h>

#include <algorithm>
#include <limits>
#include <array>
#include <ios>
#include <stdexcept>
#include <utility>

namespace {

const std::array<std::pair<BlockFilterType, std::string>, 2> g_filter_type_names{{
    {BlockFilterType::BASIC, "basic"},
    {BlockFilterType::V0, "v0"},
}};

//! BIP 158's basic filter parameters, shared by "v0".
constexpr uint8_t BASIC_FILTER_P{19};
constexpr uint32_t BASIC_FILTER_M{784931};

/** Bits into a byte stream, most significant first; the last byte is padded with zeros. */
class BitWriter
{
    VectorWriter& m_out;
    uint8_t m_buffer{0};
    int m_offset{0};

public:
    explicit BitWriter(VectorWriter& out) : m_out{out} {}

    /** Writes the low `nbits` bits of `data`, most significant first. */
    void Write(uint64_t data, int nbits)
    {
        if (nbits < 0 || nbits > 64) throw std::out_of_range("nbits must be between 0 and 64");
        while (nbits > 0) {
            const int bits = std::min(8 - m_offset, nbits);
            m_buffer |= static_cast<uint8_t>((data << (64 - nbits)) >> (64 - 8 + m_offset));
            m_offset += bits;
            nbits -= bits;
            if (m_offset == 8) Flush();
        }
    }

    void Flush()
    {
        if (m_offset == 0) return;
        m_out << m_buffer;
        m_buffer = 0;
        m_offset = 0;
    }
};

/** Bits out of a span, most significant first; a byte is fetched when the last one is used up. */
class BitReader
{
    SpanReader& m_in;
    uint8_t m_buffer{0};
    int m_offset{8};

public:
    explicit BitReader(SpanReader& in) : m_in{in} {}

    uint64_t Read(int nbits)
    {
        if (nbits < 0 || nbits > 64) throw std::out_of_range("nbits must be between 0 and 64");
        uint64_t data = 0;
        while (nbits > 0) {
            if (m_offset == 8) {
                m_in >> m_buffer;
                m_offset = 0;
            }
            const int bits = std::min(8 - m_offset, nbits);
            data <<= bits;
            data |= static_cast<uint8_t>(m_buffer << m_offset) >> (8 - bits);
            m_offset += bits;
            nbits -= bits;
        }
        return data;
    }
};

void GolombRiceWrite(BitWriter& bitwriter, uint8_t P, uint64_t x)
{
    // The quotient goes out in unary, in runs of the widest single write.
    uint64_t q = x >> P;
    while (q > 0) {
        const int nbits = q <= 64 ? static_cast<int>(q) : 64;
        bitwriter.Write(~uint64_t{0}, nbits);
        q -= nbits;
    }
    bitwriter.Write(0, 1);
    bitwriter.Write(x, P);
}

uint64_t GolombRiceRead(BitReader& bitreader, uint8_t P)
{
    uint64_t q = 0;
    while (bitreader.Read(1) == 1) ++q;
    const uint64_t r = bitreader.Read(P);
    return (q << P) + r;
}

/** Upper 64 bits of the 128-bit product: maps a uniform 64-bit hash onto [0, n). */
uint64_t MapIntoRange(uint64_t x, uint64_t n)
{
    return static_cast<uint64_t>((static_cast<unsigned __int128>(x) * n) >> 64);
}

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

GCSFilter::GCSFilter(const GCSParams& params) : m_params{params}, m_encoded{0} {}

GCSFilter::GCSFilter(const GCSParams& params, std::vector<unsigned char> encoded_filter, bool skip_decode_check)
    : m_params{params}, m_encoded{std::move(encoded_filter)}
{
    SpanReader stream{std::span<const unsigned char>{m_encoded}};
    const uint64_t N = ReadCompactSize(stream);
    m_N = static_cast<uint32_t>(N);
    m_F = uint64_t{m_N} * m_params.m_M;
    if (skip_decode_check) return;

    BitReader bitreader{stream};
    for (uint64_t i = 0; i < m_N; ++i) GolombRiceRead(bitreader, m_params.m_P);
    if (!stream.empty()) throw std::ios_base::failure("encoded_filter contains excess data");
}

GCSFilter::GCSFilter(const GCSParams& params, const FilterElementSet& elements) : m_params{params}
{
    if (elements.size() > std::numeric_limits<uint32_t>::max()) throw std::invalid_argument("N must be <2^32");
    m_N = static_cast<uint32_t>(elements.size());
    m_F = uint64_t{m_N} * m_params.m_M;

    VectorWriter stream{m_encoded, 0};
    WriteCompactSize(stream, m_N);
    if (elements.empty()) return;

    BitWriter bitwriter{stream};
    uint64_t last_value = 0;
    for (const uint64_t value : HashElementSet(elements)) {
        GolombRiceWrite(bitwriter, m_params.m_P, value - last_value);
        last_value = value;
    }
    bitwriter.Flush();
}

uint64_t GCSFilter::HashElement(std::span<const unsigned char> element) const
{
    const uint64_t hash = CSipHasher(m_params.m_siphash_k0, m_params.m_siphash_k1).WriteBytes(element).Finalize();
    return MapIntoRange(hash, m_F);
}

std::vector<uint64_t> GCSFilter::HashElementSet(const FilterElementSet& elements) const
{
    std::vector<uint64_t> hashed;
    hashed.reserve(elements.size());
    for (const auto& element : elements) hashed.push_back(HashElement(element));
    std::sort(hashed.begin(), hashed.end());
    return hashed;
}

bool GCSFilter::MatchInternal(const uint64_t* element_hashes, size_t size) const
{
    SpanReader stream{std::span<const unsigned char>{m_encoded}};
    const uint64_t N = ReadCompactSize(stream);
    Assume(N == m_N);

    BitReader bitreader{stream};
    uint64_t value = 0;
    size_t hashes_index = 0;
    for (uint64_t i = 0; i < N; ++i) {
        value += GolombRiceRead(bitreader, m_params.m_P);
        while (true) {
            if (hashes_index == size) return false;
            if (element_hashes[hashes_index] == value) return true;
            if (element_hashes[hashes_index] > value) break;
            ++hashes_index;
        }
    }
    return false;
}

bool GCSFilter::MatchAny(const FilterElementSet& elements) const
{
    const std::vector<uint64_t> queries = HashElementSet(elements);
    return MatchInternal(queries.data(), queries.size());
}

FilterElementSet BlockFilterElements(const CBlock& block, const CBlockUndo& block_undo, bool v0_only)
{
    const auto wanted = [v0_only](const CScript& script) {
        if (!v0_only) return true;
        int version;
        std::vector<unsigned char> program;
        return script.MatchWitnessProgram(version, program) && version == 0 &&
               (program.size() == 20 || program.size() == 32);
    };

    FilterElementSet elements;
    for (const CTransactionRef& tx : block.vtx) {
        for (const CTxOut& txout : tx->vout) {
            const CScript& script = txout.scriptPubKey;
            if (script.empty() || script[0] == OP_RETURN) continue;
            if (wanted(script)) elements.emplace(script.begin(), script.end());
        }
    }
    for (const CTxUndo& tx_undo : block_undo.vtxundo) {
        for (const Coin& prevout : tx_undo.vprevout) {
            const CScript& script = prevout.out.scriptPubKey;
            if (script.empty()) continue;
            if (wanted(script)) elements.emplace(script.begin(), script.end());
        }
    }
    return elements;
}

bool BlockFilter::MakeParams(BlockFilterType filter_type, const uint256& block_hash, GCSParams& params)
{
    switch (filter_type) {
    case BlockFilterType::BASIC:
    case BlockFilterType::V0:
        params.m_siphash_k0 = ReadLE64(block_hash.data());
        params.m_siphash_k1 = ReadLE64(block_hash.data() + 8);
        params.m_P = BASIC_FILTER_P;
        params.m_M = BASIC_FILTER_M;
        return true;
    case BlockFilterType::UNKNOWN:
        break;
    }
    return false;
}

BlockFilter::BlockFilter(BlockFilterType filter_type, const CBlock& block, const CBlockUndo& block_undo)
    // The identity, not GetHash: peers and the block index know a block by it, and for some
    // proof-of-work kinds the two differ.
    : m_filter_type{filter_type}, m_block_hash{GetBlockIdentity(block)}
{
    GCSParams params;
    if (!MakeParams(m_filter_type, m_block_hash, params)) throw std::invalid_argument("unknown filter_type");
    m_filter = GCSFilter(params, BlockFilterElements(block, block_undo, m_filter_type == BlockFilterType::V0));
}

BlockFilter::BlockFilter(BlockFilterType filter_type, const uint256& block_hash, std::vector<unsigned char> filter,
                         bool skip_decode_check)
    : m_filter_type{filter_type}, m_block_hash{block_hash}
{
    GCSParams params;
    if (!MakeParams(m_filter_type, m_block_hash, params)) throw std::invalid_argument("unknown filter_type");
    m_filter = GCSFilter(params, std::move(filter), skip_decode_check);
}

uint256 BlockFilter::FilterHash() const
{
    return Hash(m_filter.GetEncoded());
}

uint256 BlockFilter::FilterHeader(const uint256& prev_header) const
{
    return Hash(FilterHash(), prev_header);
}
