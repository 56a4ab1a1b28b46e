// Compact stored forms of amounts and output scripts, shared by the coins database, the undo
// records and snapshot files.
//
// Amounts lose their trailing decimal zeros; the standard key-hash, script-hash and single-key
// scripts shrink to a one-byte kind and their hash or key coordinate; every other script is
// stored whole behind a VARINT of its size plus the number of special kinds. Pure functions, no
// state. Reading throws the stream failure for truncated, overflowing or corrupt data: a special
// kind that cannot be rebuilt is an error, never an empty (anyone-can-spend) script.
#ifndef HALMIRET_COINS_COMPRESSOR_H
#define HALMIRET_COINS_COMPRESSOR_H

#include <primitives/transaction.h>
#include <script/script.h>
#include <util/prevector.h>
#include <util/serialize.h>

#include <cstdint>

/** The special form of a script: its kind byte, then 20 or 32 bytes. */
using CompressedScript = prevector<33, unsigned char>;

/** Scripts longer than this are never executed; they are stored as a single OP_RETURN. */
static constexpr unsigned int MAX_COMPRESSED_SCRIPT_SIZE{10000};
/** Kinds 0..5 are special; a general script's stored size is offset by this count. */
static constexpr unsigned int SPECIAL_SCRIPT_COUNT{6};

[[nodiscard]] bool CompressScript(const CScript& script, CompressedScript& out);
unsigned int SpecialScriptSizeOf(unsigned int kind);
[[nodiscard]] bool DecompressScript(CScript& script, unsigned int kind, const CompressedScript& in);

uint64_t EncodeCompressedAmount(uint64_t n);
uint64_t DecodeCompressedAmount(uint64_t x);

/** An output script in its compressed stored form. */
struct ScriptCompression {
    template <typename Stream>
    void Ser(Stream& s, const CScript& script) const
    {
        CompressedScript compr;
        if (CompressScript(script, compr)) {
            s.write(std::as_bytes(std::span{compr.data(), compr.size()}));
            return;
        }
        WriteVarInt(s, static_cast<uint32_t>(script.size() + SPECIAL_SCRIPT_COUNT));
        s.write(std::as_bytes(std::span{script.data(), script.size()}));
    }

    template <typename Stream>
    void Unser(Stream& s, CScript& script) const
    {
        const uint32_t n_size = ReadVarInt<VarIntMode::DEFAULT, uint32_t>(s);
        if (n_size < SPECIAL_SCRIPT_COUNT) {
            CompressedScript vch(SpecialScriptSizeOf(n_size), 0x00);
            s.read(std::as_writable_bytes(std::span{vch.data(), vch.size()}));
            // A failure here means a corrupt record; an empty script would be spendable by anyone.
            if (!DecompressScript(script, n_size, vch)) ThrowStreamFailure("DecompressScript(): invalid compressed script");
            return;
        }
        const uint32_t len = n_size - SPECIAL_SCRIPT_COUNT;
        if (len > MAX_COMPRESSED_SCRIPT_SIZE) {
            // Too long to ever be spent: keep a short unspendable stand-in and skip the bytes in
            // bounded pieces rather than allocating the declared length.
            script = CScript() << OP_RETURN;
            std::byte buf[4096];
            for (uint32_t left = len; left > 0;) {
                const uint32_t n = std::min<uint32_t>(left, sizeof(buf));
                s.read(std::span{buf, n});
                left -= n;
            }
            return;
        }
        script.resize(len);
        s.read(std::as_writable_bytes(std::span{script.data(), script.size()}));
    }
};

/** An amount as VARINT of its compressed value. */
struct AmountCompression {
    template <typename Stream>
    void Ser(Stream& s, CAmount v) const { WriteVarInt(s, EncodeCompressedAmount(static_cast<uint64_t>(v))); }
    template <typename Stream>
    void Unser(Stream& s, CAmount& v) const { v = static_cast<CAmount>(DecodeCompressedAmount(ReadVarInt<VarIntMode::DEFAULT, uint64_t>(s))); }
};

/** An output as compressed amount, then compressed script. */
struct TxOutCompression {
    template <typename Stream>
    void Ser(Stream& s, const CTxOut& out) const
    {
        AmountCompression().Ser(s, out.nValue);
        ScriptCompression().Ser(s, out.scriptPubKey);
    }
    template <typename Stream>
    void Unser(Stream& s, CTxOut& out) const
    {
        AmountCompression().Unser(s, out.nValue);
        ScriptCompression().Unser(s, out.scriptPubKey);
    }
};

#endif
