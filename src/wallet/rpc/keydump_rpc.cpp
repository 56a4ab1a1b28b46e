// dumpwallet and importwallet: the key dump file over RPC. Both act on files of the node's
// machine, so only unrestricted callers reach them.

#include <wallet/rpc/keydump.h>

#include <interfaces/chain.h>
#include <rpc/protocol.h>
#include <rpc/request.h>
#include <script/addresstype.h>
#include <script/key_io.h>
#include <script/outputtype.h>
#include <util/check.h>
#include <util/fs.h>
#include <util/hex.h>
#include <util/sync.h>
#include <util/tinyformat.h>
#include <util/translation.h>
#include <wallet/addressbook.h>
#include <wallet/held_files.h>
#include <wallet/rpc/backup_import.h>
#include <wallet/rpc/util.h>
#include <wallet/scan.h>
#include <wallet/scriptpubkeyman_legacy.h>
#include <wallet/secret_file.h>
#include <wallet/wallet.h>
#include <wallet/walletdb_records.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <memory>
#include <string>

namespace wallet {

namespace {

[[noreturn]] void Fail(RpcErrorCode code, const std::string& message) { throw MakeRpcErrorObject(code, message); }

std::string AlreadyExists(const fs::path& path)
{
    return fs::PathToString(path) + " already exists. If you are sure this is what you want, move it out of the way first";
}

/** The share of `done` in `total` as a whole percentage, moved by `offset` and held in
 *  [low, high]. */
int Progress(double done, double total, int offset, int low, int high)
{
    return std::clamp(static_cast<int>(done / total * 100) + offset, low, high);
}

} // namespace

RPCHelpMan dumpwallet()
{
    return RPCHelpMan{
        "dumpwallet",
        "\nDumps all wallet keys in a human-readable format to a server-side file. This does not allow overwriting "
        "existing files.\n"
        "Imported scripts are included in the dumpfile, but corresponding BIP173 addresses, etc. may not be added "
        "automatically by importwallet.\n"
        "Note that if your wallet contains keys which are not derived from your HD seed (e.g. imported keys), these "
        "are not covered by\n"
        "only backing up the seed itself, and must be backed up too (e.g. ensure you back up the whole dumpfile).\n"
        "Note: This command is only compatible with legacy wallets.\n",
        {
            {"filename", RPCArg::Type::STR, RPCArg::Presence::REQUIRED, "The filename with path (absolute path recommended)"},
        },
        RPCResult{RPCResult::Type::OBJ, "", "",
                  {{RPCResult::Type::STR, "filename", "The filename with full absolute path"}}},
        RPCHelpExamples{FormatCliHelpExample("dumpwallet", "\"test\"") + FormatRpcHelpExample("dumpwallet", "\"test\"")},
        [](const RPCHelpMan& self, const JSONRPCRequest& request) -> UniValue {
            EnsureNotWalletRestricted(request);
            const std::shared_ptr<CWallet> pwallet = GetWalletForJSONRPCRequest(request);
            const CWallet& wallet = *pwallet;
            const LegacyScriptPubKeyMan& spkm = EnsureConstLegacyKeyManagerForRpc(wallet);
            // The file should hold every key the blocks the node had when asked made use of.
            pwallet->WaitForChainSync();

            LOCK(wallet.m_wallet_mutex);
            EnsureWalletIsUnlockedForRpc(wallet);
            const std::string filename = self.Arg<std::string>("filename");
            // The file system would cut the name at a NUL and write another file than the one named.
            if (filename.find('\0') != std::string::npos) Fail(RPC_INVALID_PARAMETER, "The file name contains a NUL byte");
            const fs::path path = fs::absolute(fs::PathFromString(filename));
            std::error_code ec;
            if (fs::symlink_status(path, ec).type() != fs::file_type::not_found) Fail(RPC_INVALID_PARAMETER, AlreadyExists(path));

            // Everything that can fail without writing is settled before the file exists.
            std::vector<std::pair<CKeyID, int64_t>> birth_times;
            wallet.GetKeyBirthTimes(birth_times);
            int64_t block_time{0};
            CHECK_NONFATAL(wallet.chain().findBlock(wallet.GetLastBlockHash(), interfaces::FoundBlock().time(block_time)));

            NewSecretFile file{path};
            switch (file.Create()) {
            case NewSecretFile::Opened::OK:
                break;
            case NewSecretFile::Opened::EXISTS:
                Fail(RPC_INVALID_PARAMETER, AlreadyExists(path));
            case NewSecretFile::Opened::FAILED:
                Fail(RPC_INVALID_PARAMETER, "Cannot open wallet dump file");
            }
            // A dump that is not complete is removed: it would be trusted as a backup.
            if (!WriteWalletKeyDump(wallet, spkm, birth_times, block_time, file) || !file.Finish()) {
                Fail(RPC_WALLET_ERROR, "Error: Wallet dump failed!");
            }

            UniValue reply{UniValue::VOBJ};
            reply.AppendField("filename", fs::PathToString(path));
            return reply;
        }};
}

RPCHelpMan importwallet()
{
    return RPCHelpMan{
        "importwallet",
        "\nImports keys from a wallet dump file (see dumpwallet). Requires a new wallet backup to include imported "
        "keys.\n"
        "Note: Blockchain and Mempool will be rescanned after a successful import. Use \"getwalletinfo\" to query the "
        "scanning progress.\n"
        "Note: This command is only compatible with legacy wallets.\n",
        {
            {"filename", RPCArg::Type::STR, RPCArg::Presence::REQUIRED, "The wallet file"},
        },
        RPCResult{RPCResult::Type::JSON_NULL, "", ""},
        RPCHelpExamples{"\nDump the wallet\n" + FormatCliHelpExample("dumpwallet", "\"test\"") +
                        "\nImport the wallet\n" + FormatCliHelpExample("importwallet", "\"test\"") +
                        "\nImport using the json rpc call\n" + FormatRpcHelpExample("importwallet", "\"test\"")},
        [](const RPCHelpMan& self, const JSONRPCRequest& request) -> UniValue {
            EnsureNotWalletRestricted(request);
            const std::shared_ptr<CWallet> pwallet = GetWalletForJSONRPCRequest(request);
            CWallet& wallet = *pwallet;
            const LegacyKeyManagerForCommand legacy{wallet};

            WalletRescanReserver reserver{wallet};
            if (!reserver.reserve()) Fail(RPC_WALLET_ERROR, "Wallet is currently rescanning. Abort existing rescan or wait.");

            interfaces::Chain& chain = wallet.chain();
            int64_t start_time{0};
            bool partly_failed{false};
            {
                LOCK(wallet.m_wallet_mutex);
                EnsureWalletIsUnlockedForRpc(wallet);

                // A database file this process holds is no dump, and closing a stream of it would
                // drop that database's lock.
                const fs::path dump_path = fs::PathFromString(self.Arg<std::string>("filename"));
                if (IsHeldFile(dump_path)) Fail(RPC_INVALID_PARAMETER, "Cannot open wallet dump file");
                std::ifstream file{dump_path, std::ios::in | std::ios::ate | std::ios::binary};
                if (!file.is_open()) Fail(RPC_INVALID_PARAMETER, "Cannot open wallet dump file");
                CHECK_NONFATAL(chain.findBlock(wallet.GetLastBlockHash(), interfaces::FoundBlock().time(start_time)));
                const double file_size = std::max<std::streamoff>(file.tellg(), 1);
                file.seekg(0, std::ios::beg);

                chain.showProgressUpdate(tinyformat::format("%s %s", wallet.GetDisplayLabel(),
                                                            TranslateLiteral("Importing…").translated),
                                         0, /*resume_possible=*/false);
                WalletDumpEntries entries;
                WipedString line;
                while (true) {
                    const std::streamoff position = file.tellg();
                    chain.showProgressUpdate("", Progress(std::max<std::streamoff>(position, 0), file_size, 0, 1, 50), false);
                    const DumpLineRead read = ReadDumpLine(file, line);
                    if (read == DumpLineRead::END) break;
                    if (read == DumpLineRead::TOO_LONG) {
                        chain.showProgressUpdate("", 100, false);
                        Fail(RPC_INVALID_PARAMETER, "Wallet dump file line too long");
                    }
                    const size_t keys_before = entries.keys.size();
                    const size_t scripts_before = entries.scripts.size();
                    ParseWalletDumpLine(std::string_view{line.data(), line.size()}, entries);
                    if (entries.keys.size() > keys_before) start_time = std::min(start_time, entries.keys.back().time);
                    if (entries.scripts.size() > scripts_before && entries.scripts.back().time > 0) {
                        start_time = std::min(start_time, entries.scripts.back().time);
                    }
                }
                file.close();

                if (chain.havePrunedBlocks()) {
                    int height{0};
                    if (chain.findFirstBlockAfter(start_time - BLOCK_TIME_WINDOW, 0, interfaces::FoundBlock().height(height)) &&
                        !chain.hasBlocksInRange(wallet.GetLastBlockHash(), height, std::nullopt)) {
                        chain.showProgressUpdate("", 100, false);
                        Fail(RPC_WALLET_ERROR, tinyformat::format("Pruned blocks from height %d required to import keys. Use "
                                                                  "RPC call getblockchaininfo to determine your pruned height.",
                                                                  height));
                    }
                }
                if (!entries.keys.empty() && wallet.IsWalletFlagSet(WALLET_FLAG_DISABLE_PRIVATE_KEYS)) {
                    chain.showProgressUpdate("", 100, false);
                    Fail(RPC_WALLET_ERROR, "Importing wallets is disabled when private keys are disabled");
                }

                const double total = entries.keys.size() + entries.scripts.size();
                double done{0};
                // One transaction for the whole dump: a failure part-way leaves none of it, and
                // the memory of the wallet as the file holds it.
                const auto store = [&] {
                    for (const DumpedKey& dumped : entries.keys) {
                        chain.showProgressUpdate("", Progress(done, total, 50, 50, 75), false);
                        const CPubKey pubkey = dumped.key.GetPubKey();
                        CHECK_NONFATAL(dumped.key.VerifyPubKey(pubkey));
                        const CKeyID id = pubkey.GetID();
                        const std::string address = DestinationToAddress(PKHash(id));
                        wallet.WalletLogPrintf("Importing %s...\n", address);
                        if (!wallet.ImportPrivKeyList({{id, dumped.key}}, dumped.time)) {
                            wallet.WalletLogPrintf("Error importing key for %s\n", address);
                            partly_failed = true;
                            continue;
                        }
                        // The destinations dumpwallet reads the label from, so labels survive a
                        // dump, an import and a dump again.
                        if (dumped.labelled) {
                            for (const CTxDestination& dest : DestinationsForKey(pubkey)) {
                                if (!wallet.SetAddressBookEntry(dest, dumped.label, AddressPurpose::RECEIVE)) {
                                    return false;
                                }
                            }
                        }
                        ++done;
                    }
                    for (const DumpedScript& dumped : entries.scripts) {
                        chain.showProgressUpdate("", Progress(done, total, 50, 50, 75), false);
                        if (!wallet.ImportScriptList({dumped.script}, dumped.time)) {
                            wallet.WalletLogPrintf("Error importing script %s\n", HexStr(dumped.script));
                            partly_failed = true;
                            continue;
                        }
                        ++done;
                    }
                    return true;
                };
                try {
                    // Nothing imported has nothing to scan for: a failure ends the call here.
                    ImportOrFail(wallet, "importwallet", store, "Error adding some keys/scripts to wallet");
                } catch (...) {
                    chain.showProgressUpdate("", 100, false);
                    throw;
                }
                chain.showProgressUpdate("", 100, false);
            }
            chain.showProgressUpdate("", 100, false);

            RescanAfterImport(wallet, reserver, start_time, /*update=*/false);
            wallet.InvalidateTxCaches();
            if (partly_failed) Fail(RPC_WALLET_ERROR, "Error adding some keys/scripts to wallet");
            return UniValue{};
        }};
}

} // namespace wallet
