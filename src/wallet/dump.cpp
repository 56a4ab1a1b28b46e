/*
 * Writes the records of a wallet database to a text file and builds a new wallet from such a file.
 * The text is comma-separated lines: an identifier with a version, a format name, one hex key and
 * hex value per record, and a closing checksum over the lines before it. Writing goes from a
 * database cursor through DumpWriter, which hashes each line as it appends it. Restoring reads
 * through DumpReader, hashes the same bytes again with HashLine, and puts the records into one
 * transaction that is committed only if the checksums agree. Both directions must therefore keep
 * the same line layout, down to commas and newlines.
 */
#include <wallet/dump.h>

#include <common/args.h>
#include <crypto/hash.h>
#include <util/hex.h>
#include <util/logging.h>
#include <util/zeroafterfree.h>
#include <util/strencodings.h>
#include <util/streams.h>
#include <wallet/db.h>
#include <wallet/db_open.h>
#include <wallet/secret_file.h>
#include <wallet/wallet.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <system_error>

namespace wallet {
namespace {

// A view, not a copy: the text must outlive the use of the returned span.
std::span<const std::byte> Bytes(std::string_view text) { return std::as_bytes(std::span{text.data(), text.size()}); }

// Appends instead of replacing, so that key, comma and value can share one line buffer. Each byte
// gives two lower-case digits, high half first: 0x4f becomes "4f", and 0x05 keeps its leading zero
// as "05".
void AppendHex(WipedString& out, std::span<const std::byte> bytes)
{
    static constexpr char DIGITS[] = "0123456789abcdef";
    for (const std::byte b : bytes) {
        out.push_back(DIGITS[std::to_integer<uint8_t>(b) >> 4]);
        out.push_back(DIGITS[std::to_integer<uint8_t>(b) & 0x0f]);
    }
}

/** The record dump: a new secret file whose lines also feed the closing checksum. Unless Finish
 *  succeeds, the file goes, so no partial dump survives a failure or an exception. */
class DumpWriter
{
public:
    // Keeps a reference: the file must already be created and must outlive the writer.
    explicit DumpWriter(NewSecretFile& file) : m_file{file} {}

    /** Appends a line that belongs to the checksum. */
    bool AddLine(std::string_view line)
    {
        // The hash takes the line before the file does, so after a failed append the two disagree.
        // Callers must stop at the first false and not call Finish.
        m_hasher.write(Bytes(line));
        return m_file.Append(line);
    }
    /** Appends the checksum line, writes everything out, syncs and closes. */
    bool Finish()
    {
        // Must come after the last AddLine. The checksum line itself goes straight to the file and
        // is not hashed, just as the restoring loop stops before hashing it.
        const uint256 hash = m_hasher.GetHash();
        const std::string line = "checksum," + HexStr(std::span<const uint8_t>{hash.data(), 32}) + "\n";
        return m_file.Append(line) && m_file.Finish();
    }

private:
    // Owned by the caller, whose file object decides at its own end whether the dump stays.
    NewSecretFile& m_file;
    HashWriter m_hasher;
};

/** Reads one field up to `delim` (not kept) or the end of the file. */
class DumpReader
{
public:
    explicit DumpReader(std::streambuf& buf) : m_buf{buf} {}

    // TOO_LONG leaves the rest of the field unread, so the position is then in the middle of a
    // line and reading cannot sensibly go on.
    enum class Field { OK, END, TOO_LONG };
    /** END only when the file ended before any character of the field. */
    Field Read(char delim, WipedString& out)
    {
        out.clear();
        // The flag turns true after the first character kept, which tells a last field without its
        // delimiter (OK) from nothing left at all (END).
        for (bool any = false;; any = true) {
            // Kept as an int, because a 0xff byte arrives as 255 and must stay distinct from the
            // end-of-file value.
            const int c = m_buf.sbumpc();
            if (c == std::char_traits<char>::eof()) {
                // Set even when the field is returned as OK: ReadLine needs it to know that the
                // end of the file, not the delimiter, closed the field.
                m_ended = true;
                return any ? Field::OK : Field::END;
            }
            if (char(c) == delim) return Field::OK;
            // Tested after the delimiter, so a field of exactly the maximum size passes and one
            // character more fails.
            if (out.size() >= MAX_DUMP_FIELD_SIZE) return Field::TOO_LONG;
            out.push_back(char(c));
        }
    }
    /** Reads "key,value\n"; END when nothing was left to read. */
    Field ReadLine(WipedString& key, WipedString& value)
    {
        // The previous line ended at the end of the file. The caller's key and value are left as
        // they were.
        if (m_ended) return Field::END;
        Field f = Read(',', key);
        if (f != Field::OK) return f;
        value.clear();
        // No comma followed the key. A file ending in "ab" gives the key "ab" with an empty value,
        // and the next call returns END.
        if (m_ended) return Field::OK;
        f = Read('\n', value);
        // The file ended right after the comma: that is still a line, with an empty value.
        return f == Field::END ? Field::OK : f;
    }

private:
    std::streambuf& m_buf;
    bool m_ended{false};
};

// Puts back the comma and the newline that DumpReader strips, giving the bytes DumpWriter hashed:
// key "ab" and value "cd" are hashed as "ab,cd\n". A last line that lacks its newline is hashed as
// if it had one.
void HashLine(HashWriter& hasher, std::string_view key, std::string_view value)
{
    hasher.write(Bytes(key));
    hasher.write(Bytes(","));
    hasher.write(Bytes(value));
    hasher.write(Bytes("\n"));
}

/** The bytes of hex text of either case; the caller has checked IsHexString. */
SerializeData DecodeHex(std::string_view hex)
{
    SerializeData out;
    out.reserve(hex.size() / 2);
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        // The first digit is the high half: "4f" gives (4 << 4) | 15 = 0x4f.
        out.push_back(std::byte(uint8_t((HexDigit(hex[i]) << 4) | HexDigit(hex[i + 1]))));
    }
    return out;
}

// Names a dump or -format may carry. "bdb_ro" is not among them, which is why the dump writer
// renames it. The two Berkeley DB results are recognised here but refused later by
// OpenWalletDatabase, so only "sqlite" leads to a new wallet.
std::optional<DatabaseFormat> FormatFromName(const std::string& name)
{
    if (name == "bdb") return DatabaseFormat::BDB;
    if (name == "sqlite") return DatabaseFormat::SQLITE;
    if (name == "bdb_swap") return DatabaseFormat::BDB_SWAP;
    return std::nullopt;
}

bilingual_str LineTooLong() { return TranslateLiteral("Error: Dumpfile line too long"); }

} // namespace

// Each return before the successful Finish leaves the new file unfinished, and so to be removed.
// An existing file is refused instead of overwritten.
bool WriteWalletDump(WalletDatabase& db, bilingual_str& error, const std::string& dump_filename)
{
    // The file system would cut the name at a NUL and write another file than the one named.
    if (dump_filename.find('\0') != std::string::npos) {
        error = TranslateLiteral("Error: The dump file name contains a NUL byte");
        return false;
    }
    const fs::path path = fs::absolute(fs::PathFromString(dump_filename));
    NewSecretFile file{path};
    switch (file.Create()) {
    case NewSecretFile::Opened::OK:
        break;
    case NewSecretFile::Opened::EXISTS:
        error = tinyformat::FormatBilingual(
            TranslateLiteral("File %s already exists. If you are sure this is what you want, move it out of the way first."),
            fs::PathToString(path));
        return false;
    case NewSecretFile::Opened::FAILED:
        error = tinyformat::FormatBilingual(TranslateLiteral("Unable to open %s for writing"), fs::PathToString(path));
        return false;
    }
    DumpWriter out{file};
    // A failed write (a full disk) or sync: the dump is incomplete and goes.
    const bilingual_str write_failed =
        tinyformat::FormatBilingual(TranslateLiteral("Error: Unable to write dump file %s"), fs::PathToString(path));

    bool ok = true;
    std::unique_ptr<DatabaseBatch> batch = db.MakeBatch();
    std::unique_ptr<DatabaseCursor> cursor = batch->GetNewCursor();
    if (!cursor) {
        error = TranslateLiteral("Error: Couldn't create cursor into database");
        ok = false;
    }
    std::string format = db.Format();
    // The read-only reader is a way of opening the file, not a format a restore could ask for.
    if (format == "bdb_ro") format = "bdb";
    if (!out.AddLine(tinyformat::format("%s,%u\n", WALLET_DUMP_MAGIC, WALLET_DUMP_VERSION)) ||
        !out.AddLine(tinyformat::format("%s,%s\n", "format", format))) {
        // After a cursor failure the header lines are still written, but the cursor's error is the
        // first one and is kept.
        if (ok) error = write_failed;
        return false;
    }
    if (ok) {
        DataStream key, value;
        WipedString line;
        while (true) {
            const DatabaseCursor::Status status = cursor->Next(key, value);
            if (status == DatabaseCursor::Status::DONE) break;
            if (status == DatabaseCursor::Status::FAIL) {
                error = TranslateLiteral("Error reading next record from wallet database");
                ok = false;
                break;
            }
            line.clear();
            // A record with key bytes 04 6e and value byte 01 becomes "046e,01\n".
            AppendHex(line, std::span<const std::byte>{key.data(), key.size()});
            line.push_back(',');
            AppendHex(line, std::span<const std::byte>{value.data(), value.size()});
            line.push_back('\n');
            // How Next fills the streams is left to the format, so they are emptied here in case
            // it does not replace their contents.
            key.clear();
            value.clear();
            if (!out.AddLine(std::string_view{line.data(), line.size()})) {
                error = write_failed;
                ok = false;
                break;
            }
        }
    }
    // The cursor goes before the batch that made it, and both before the caller can dispose of the
    // database.
    cursor.reset();
    batch.reset();
    if (!ok) return false;
    if (!out.Finish()) {
        error = write_failed;
        return false;
    }
    return true;
}

// The shared pointer's deleter in CreateWalletFromDump: the database is closed while the wallet
// object is still whole, then the wallet is deleted.
void ReleaseWalletFromDump(CWallet* wallet)
{
    wallet->WalletLogPrintf("Releasing wallet\n");
    wallet->CloseDatabase();
    delete wallet;
}

// Checks the two header lines before anything is created on disk, then opens the new database,
// copies the records in one transaction and verifies the checksum at the end. A failure from the
// record copy onwards removes the new files again. Warnings may be added even when the call fails
// later.
bool CreateWalletFromDump(const ArgsManager& args, const std::string& name, const fs::path& wallet_path,
                          bilingual_str& error, std::vector<bilingual_str>& warnings)
{
    const std::string dump_filename = args.GetStringArg("-dumpfile", "");
    if (dump_filename.empty()) {
        error = TranslateLiteral("No dump file provided. To use createfromdump, -dumpfile=<filename> must be provided.");
        return false;
    }
    const fs::path dump_path = fs::absolute(fs::PathFromString(dump_filename));
    std::error_code ec;
    if (!fs::exists(dump_path, ec)) {
        error = tinyformat::FormatBilingual(TranslateLiteral("Dump file %s does not exist."), fs::PathToString(dump_path));
        return false;
    }
    std::filebuf file;
    // Binary mode keeps the bytes as they are on disk, which the checksum depends on.
    if (!file.open(dump_path, std::ios::in | std::ios::binary)) {
        error = tinyformat::FormatBilingual(TranslateLiteral("Dump file %s does not exist."), fs::PathToString(dump_path));
        return false;
    }
    DumpReader in{file};
    HashWriter hasher;
    WipedString key, value;

    if (in.ReadLine(key, value) == DumpReader::Field::TOO_LONG) {
        error = LineTooLong();
        return false;
    }
    const std::string magic_key{key.begin(), key.end()};
    const std::string version_text{value.begin(), value.end()};
    if (magic_key != WALLET_DUMP_MAGIC) {
        error = tinyformat::FormatBilingual(
            TranslateLiteral("Error: Dumpfile identifier record is incorrect. Got \"%s\", expected \"%s\"."), magic_key,
            WALLET_DUMP_MAGIC);
        return false;
    }
    uint32_t version{0};
    if (!ParseDecimalUInt32(version_text, &version)) {
        error = tinyformat::FormatBilingual(TranslateLiteral("Error: Unable to parse version %u as a uint32_t"), version_text);
        return false;
    }
    if (version != WALLET_DUMP_VERSION) {
        error = tinyformat::FormatBilingual(
            TranslateLiteral("Error: Dumpfile version is not supported. This version of vorlane-wallet only supports "
                             "version 1 dumpfiles. Got dumpfile with version %s"),
            version_text);
        return false;
    }
    // Hashes the version text as read, not the parsed number, since the checksum covers the file's
    // own characters.
    HashLine(hasher, magic_key, version_text);

    if (in.ReadLine(key, value) == DumpReader::Field::TOO_LONG) {
        error = LineTooLong();
        return false;
    }
    const std::string format_key{key.begin(), key.end()};
    const std::string format_value{value.begin(), value.end()};
    if (format_key != "format") {
        error = tinyformat::FormatBilingual(
            TranslateLiteral("Error: Dumpfile format record is incorrect. Got \"%s\", expected \"format\"."), format_key);
        return false;
    }
    // The command line wins over the file. A dump marked "bdb" restored with -format=sqlite takes
    // this path: it collects both warnings below and creates an SQLite wallet.
    const std::string format_name = args.GetStringArg("-format", format_value);
    if (format_name.empty()) {
        error = TranslateLiteral("No wallet file format provided. To use createfromdump, -format=<format> must be provided.");
        return false;
    }
    if (format_name.starts_with("bdb") || format_value.starts_with("bdb")) {
        warnings.push_back(TranslateLiteral("Warning: BDB-backed wallets have a wallet id that is not currently restored."));
    }
    const std::optional<DatabaseFormat> format = FormatFromName(format_name);
    if (!format) {
        error = tinyformat::FormatBilingual(
            TranslateLiteral("Unknown wallet file format \"%s\" provided. Please provide one of \"bdb\" or \"sqlite\"."),
            format_name);
        return false;
    }
    if (format_name != format_value) {
        warnings.push_back(tinyformat::FormatBilingual(
            TranslateLiteral("Warning: Dumpfile wallet format \"%s\" does not match command line specified format \"%s\"."),
            format_value, format_name));
    }
    // The file's value is hashed even when -format replaced it; hashing the chosen name would make
    // the checksum fail.
    HashLine(hasher, format_key, format_value);

    DatabaseOptions options;
    ReadDatabaseOptionsFromArgs(args, options);
    // Set after the arguments are read. With it, a path that already holds records or another
    // program's data is refused, so the removal at the end does not touch an older wallet.
    options.must_create = true;
    options.required_format = *format;
    DatabaseStatus status;
    std::unique_ptr<WalletDatabase> database = OpenWalletDatabase(wallet_path, options, status, error);
    if (!database) return false;

    // The wallet owns the database from here on, so dropping this last pointer is what closes it.
    std::shared_ptr<CWallet> wallet(new CWallet(/*chain=*/nullptr, name, std::move(database)), ReleaseWalletFromDump);
    bool ok = false;
    {
        // The mutex is a member of the wallet, so this scope has to end before the wallet is reset
        // below.
        LOCK(wallet->m_wallet_mutex);
        if (wallet->LoadWallet() != DBErrors::LOADED_OK) {
            error = tinyformat::FormatBilingual(TranslateLiteral("Error creating %s"), name);
            // The new database stays: it is an empty wallet, as if made by hand.
            return false;
        }
        std::unique_ptr<DatabaseBatch> batch = wallet->GetDatabase().MakeBatch();
        // The checksum is known only after the last record, so the writes wait in a transaction
        // that can still be dropped as a whole.
        if (!batch->TxnBegin()) {
            error = TranslateLiteral("Error: Unable to write record to new wallet");
        } else {
            bool failed = false;
            // Stays empty until a checksum line is met, so a dump cut off before that line is told
            // apart from one whose checksum differs.
            std::optional<uint256> expected;
            while (true) {
                const DumpReader::Field field = in.ReadLine(key, value);
                if (field == DumpReader::Field::END) break;
                if (field == DumpReader::Field::TOO_LONG) {
                    error = LineTooLong();
                    failed = true;
                    break;
                }
                const std::string_view k{key.data(), key.size()};
                const std::string_view v{value.data(), value.size()};
                // Cannot be mistaken for a record, as "checksum" is not hex text. Reading stops
                // here: whatever follows the line is ignored.
                if (k == "checksum") {
                    const std::optional<std::vector<uint8_t>> parsed = TryParseHex(v);
                    if (!parsed || parsed->size() != 32) {
                        error = Untranslated("Error: Checksum is not the correct size");
                        failed = true;
                        break;
                    }
                    expected = uint256{std::span<const uint8_t>{*parsed}};
                    break;
                }
                // Comes before the skip and the hex tests, so a line with an empty half still
                // counts in the checksum although it is not stored.
                HashLine(hasher, k, v);
                if (k.empty() || v.empty()) continue;
                if (!IsHexString(k)) {
                    error = tinyformat::FormatBilingual(TranslateLiteral("Error: Got key that was not hex: %s"), std::string{k});
                    failed = true;
                    break;
                }
                if (!IsHexString(v)) {
                    error = tinyformat::FormatBilingual(TranslateLiteral("Error: Got value that was not hex: %s"), std::string{v});
                    failed = true;
                    break;
                }
                // With overwriting on, a key that appears twice in the dump keeps its later value.
                if (!batch->WriteKey(DataStream{DecodeHex(k), 0}, DataStream{DecodeHex(v), 0}, /*overwrite=*/true)) {
                    error = TranslateLiteral("Error: Unable to write record to new wallet");
                    failed = true;
                    break;
                }
            }
            if (!failed) {
                const uint256 computed = hasher.GetHash();
                if (!expected) {
                    error = TranslateLiteral("Error: Missing checksum");
                    failed = true;
                } else if (computed != *expected) {
                    error = tinyformat::FormatBilingual(
                        TranslateLiteral("Error: Dumpfile checksum does not match. Computed %s, expected %s"),
                        HexStr(std::span<const uint8_t>{computed.data(), 32}),
                        HexStr(std::span<const uint8_t>{expected->data(), 32}));
                    failed = true;
                }
            }
            if (failed) {
                (void)batch->TxnAbort(); // the failure is reported; the new file is removed below
            } else if (!batch->TxnCommit()) {
                error = TranslateLiteral("Error: Unable to write record to new wallet");
            } else {
                // The only place that reports success: the checksum matched and the commit went
                // through.
                ok = true;
            }
        }
        // The batch refers to the wallet's database and must be gone before the wallet is.
        batch.reset();
        file.close();
    }

    // Asked for now, because the database is gone after the reset. The wallet path goes last, so
    // that a directory is already empty of these files when its turn comes; for an unnamed wallet
    // the path itself is not removed.
    std::vector<fs::path> files = wallet->GetDatabase().Files();
    if (!name.empty()) files.push_back(wallet_path);
    // Closes the database before its files are removed.
    wallet.reset();
    if (!ok) {
        // Non-recursive: a directory that holds anything else is left alone.
        for (const fs::path& p : files) fs::remove(p, ec);
    }
    return ok;
}

} // namespace wallet
