#include <blockfilter.h>

#include <crypto/hash.h>
#include <crypto/siphash_bytes.h>
#include <node/undo.h>
#include <script/script.h>
#include <util/check.h>
#include <util/endian.h>
#include <util/streams.h>

#include <algorithm>
#include <array>
#include <bit>
#include <ios>
#include <limits>
#include <span>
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

/** Bits out of a byte span, most significant first. Bytes enter a 64-bit window only as bits are
 *  asked for, and a bit past the last byte fails like a read past the end of a stream, so a short
 *  filter fails at the same value whichever way it is read. */
class BitReader
{
    const unsigned char* m_next;
    const unsigned char* m_end;
    //! Unread bits, the next one topmost; the bits below them are zero.
    uint64_t m_window{0};
    int m_count{0};

    /** Tops the window up to more than 56 bits, or to the last byte. */
    void Refill()
    {
        while (m_count <= 56 && m_next != m_end) {
            m_window |= uint64_t{*m_next++} << (56 - m_count);
            m_count += 8;
        }
    }

    void Drop(int nbits)
    {
        m_window = nbits >= 64 ? 0 : m_window << nbits;
        m_count -= nbits;
    }

    /** At most 56 bits. */
    uint64_t Take(int nbits)
    {
        if (m_count < nbits) {
            Refill();
            if (m_count < nbits) ThrowStreamFailure("SpanReader::read(): end of data");
        }
        if (nbits == 0) return 0;
        const uint64_t data = m_window >> (64 - nbits);
        Drop(nbits);
        return data;
    }

public:
    explicit BitReader(std::span<const unsigned char> in) : m_next{in.data()}, m_end{in.data() + in.size()} {}

    uint64_t Read(int nbits)
    {
        if (nbits < 0 || nbits > 64) throw std::out_of_range("nbits must be between 0 and 64");
        if (nbits <= 56) return Take(nbits);
        const uint64_t high = Take(nbits - 32);
        return (high << 32) | Take(32);
    }

    /** The number of one-bits before the next zero-bit; the zero-bit is read too. */
    uint64_t ReadUnary()
    {
        uint64_t ones = 0;
        while (true) {
            if (m_count == 0) {
                Refill();
                if (m_count == 0) ThrowStreamFailure("SpanReader::read(): end of data");
            }
            // The zero bits below the unread ones stop the count within them.
            const int run = std::countl_one(m_window);
            if (run < m_count) {
                Drop(run + 1);
                return ones + run;
            }
            ones += run;
            Drop(run);
        }
    }

    /** True when no whole byte is left unread; the bits padding the last byte are not looked at. */
    bool AtEnd() const { return m_next == m_end && m_count < 8; }
};

void GolombRiceWrite(BitWriter& bitwriter, uint8_t P, uint64_t x)
{
    // The quotient goes out in unary, in runs of the widest single write. A shift by 64 or more
    // would be undefined: the quotient is 0 then (and a remainder that wide is refused below).
    uint64_t q = P < 64 ? x >> P : 0;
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
    const uint64_t q = bitreader.ReadUnary();
    const uint64_t r = bitreader.Read(P);
    return (q << P) + r;
}

/** Upper 64 bits of the 128-bit product: maps a uniform 64-bit hash onto [0, n). */
uint64_t MapIntoRange(uint64_t x, uint64_t n)
{
    return static_cast<uint64_t>((static_cast<unsigned __int128>(x) * n) >> 64);
}

/** Sorts `values`, all below `bound` (or all 0 when `bound` is 0), ascending. Wallets match thousands
 *  of scripts against every block's filter: a least-significant-digit radix sort takes a few passes
 *  over them where a comparison sort takes a dozen unpredictable branches per value. */
void SortValues(std::vector<uint64_t>& values, uint64_t bound)
{
    constexpr size_t RADIX_MIN{256};
    if (values.size() < RADIX_MIN) {
        std::sort(values.begin(), values.end());
        return;
    }
    constexpr int DIGIT_BITS{11};
    constexpr size_t BUCKETS{size_t{1} << DIGIT_BITS};
    const int passes = (std::bit_width(bound == 0 ? 0 : bound - 1) + DIGIT_BITS - 1) / DIGIT_BITS;
    if (passes == 0) return;

    std::vector<std::array<uint32_t, BUCKETS>> counts(passes);
    for (const uint64_t value : values) {
        for (int pass = 0; pass < passes; ++pass) ++counts[pass][(value >> (pass * DIGIT_BITS)) & (BUCKETS - 1)];
    }
    std::vector<uint64_t> scratch(values.size());
    uint64_t* from = values.data();
    uint64_t* to = scratch.data();
    for (int pass = 0; pass < passes; ++pass) {
        auto& next = counts[pass];
        uint32_t start = 0;
        for (uint32_t& count : next) {
            const uint32_t in_bucket = count;
            count = start;
            start += in_bucket;
        }
        const int shift = pass * DIGIT_BITS;
        for (size_t i = 0; i < values.size(); ++i) to[next[(from[i] >> shift) & (BUCKETS - 1)]++] = from[i];
        std::swap(from, to);
    }
    if (from != values.data()) values.swap(scratch);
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

    BitReader bitreader{std::span<const unsigned char>{m_encoded}.last(stream.size())};
    for (uint64_t i = 0; i < m_N; ++i) GolombRiceRead(bitreader, m_params.m_P);
    if (!bitreader.AtEnd()) throw std::ios_base::failure("encoded_filter contains excess data");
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
    return MapIntoRange(SipHashBytes(m_params.m_siphash_k0, m_params.m_siphash_k1, element.data(), element.size()), m_F);
}

std::vector<uint64_t> GCSFilter::HashElementSet(const FilterElementSet& elements) const
{
    std::vector<uint64_t> hashed = HashValues(elements);
    SortValues(hashed, m_F);
    return hashed;
}

std::vector<uint64_t> GCSFilter::HashValues(const FilterElementSet& elements) const
{
    // Walking the set is a chain of dependent loads through scattered nodes; hashing is not. The
    // walk only gathers the strings (fetching each one's bytes ahead), so that the hashing runs
    // over a plain array, several strings at a time.
    std::vector<std::span<const unsigned char>> strings;
    strings.reserve(elements.size());
    for (const std::vector<unsigned char>& element : elements) {
        __builtin_prefetch(element.data());
        strings.emplace_back(element);
    }
    std::vector<uint64_t> values(strings.size());
    SipHashBytesBatch(m_params.m_siphash_k0, m_params.m_siphash_k1, strings, values.data());
    for (uint64_t& value : values) value = MapIntoRange(value, m_F);
    return values;
}

bool GCSFilter::MatchInternal(const uint64_t* element_hashes, size_t size) const
{
    SpanReader stream{std::span<const unsigned char>{m_encoded}};
    const uint64_t N = ReadCompactSize(stream);
    Assume(N == m_N);

    BitReader bitreader{std::span<const unsigned char>{m_encoded}.last(stream.size())};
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
    // No value to meet: the walk would answer false before decoding anything.
    if (m_N == 0) return false;
    std::vector<uint64_t> queries = HashValues(elements);
    constexpr size_t BUCKETED_MIN{64};
    if (queries.size() < BUCKETED_MIN) {
        std::sort(queries.begin(), queries.end());
        return MatchInternal(queries.data(), queries.size());
    }

    // Many queries: rather than sorting them fully, place them in buckets by their top bits, about
    // one per bucket, and look each decoded value up in its bucket. The walk decodes exactly as far
    // as the sorted walk would: to the first hit or the first value above every query.
    const int bucket_bits = static_cast<int>(std::bit_width(queries.size())) - 1;
    const int shift = std::max(0, static_cast<int>(std::bit_width(m_F - 1)) - bucket_bits);
    const size_t buckets = static_cast<size_t>((m_F - 1) >> shift) + 1;
    // ends[b] first counts bucket b and the ones below it; placing the queries backwards leaves
    // it at the bucket's start, so bucket b is [ends[b], ends[b + 1]).
    std::vector<uint32_t> ends(buckets + 1);
    uint64_t max_query = 0;
    for (const uint64_t query : queries) {
        ++ends[query >> shift];
        max_query = std::max(max_query, query);
    }
    uint32_t running = 0;
    for (uint32_t& end : ends) {
        running += end;
        end = running;
    }
    std::vector<uint64_t> placed(queries.size());
    for (const uint64_t query : queries) placed[--ends[query >> shift]] = query;

    SpanReader stream{std::span<const unsigned char>{m_encoded}};
    const uint64_t N = ReadCompactSize(stream);
    Assume(N == m_N);
    BitReader bitreader{std::span<const unsigned char>{m_encoded}.last(stream.size())};
    uint64_t value = 0;
    for (uint64_t i = 0; i < N; ++i) {
        value += GolombRiceRead(bitreader, m_params.m_P);
        if (value > max_query) return false;
        const uint64_t bucket = value >> shift;
        for (uint32_t j = ends[bucket]; j < ends[bucket + 1]; ++j) {
            if (placed[j] == value) return true;
        }
    }
    return false;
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
