// The wallet fault tables (test/util/wallet_fault_table.h) of address requests, refills, imported
// descriptors and new descriptors.

#include <test/util/wallet_fault_table.h>

#include <script/descriptor_checksum.h>
#include <wallet/rpc/hdkeys.h>

namespace test {

std::vector<Operation> WalletFaultTable::AddressRows()
{
    const auto make = [this](const std::string& name) { Make(name); };
    return {
        {.name = "address request",
         .command = "getnewaddress",
         .prepare = make,
         .run = [this](const std::string& name) { return Answered([&] { NewAddress(name); }); },
         .error_keeps_before = false},
        {.name = "change address request",
         .command = "getrawchangeaddress",
         .prepare = make,
         .run =
             [this](const std::string& name) {
                 return Answered([&] { NewAddress(name, wallet::getrawchangeaddress); });
             },
         .error_keeps_before = false,
         // Only the change index moves, and the address must not come again.
         .changes = false},
        {.name = "refill",
         .command = "keypoolrefill",
         .prepare = make,
         // Far past the pool: the disk meets it part-way, and the requests that follow must find
         // the pools as the file holds them.
         .run = [this](const std::string& name) { return Answered([&] { Rpc(wallet::keypoolrefill, "[12]", name); }); },
         .error_keeps_before = false,
         .changes = false},
    };
}

std::vector<Operation> WalletFaultTable::ImportRows()
{
    const std::string xprv = test::FixedXprv(7);
    const std::string imported = AppendDescriptorChecksum("wpkh(" + xprv + "/0/*)");
    const std::string single = AppendDescriptorChecksum("wpkh(" + xprv + "/1/5)");
    // An import of the one request `request`; success only when that request succeeded.
    const auto import = [this](const std::string& request) {
        return [this, request](const std::string& name) {
            UniValue reply;
            if (!Answered([&] { reply = Rpc(wallet::importdescriptors, "[[" + request + "]]", name); })) return false;
            if (reply[0]["success"].IsTrue()) return true;
            g_refusal = reply[0]["error"]["message"].GetValStr();
            return false;
        };
    };
    // A failed import says which descriptor, then what the file refused.
    const auto refused_import = [this](const std::string& name, bool success) {
        if (!success) {
            EXPECT_EQ(m_refusal.rfind("Could not add descriptor '", 0), 0u) << m_refusal;
            EXPECT_NE(m_refusal.find("': Unable to write the database file " +
                                     fs::PathToString(m_dir.path() / name / "wallet.dat")),
                      std::string::npos)
                << m_refusal;
        }
    };
    const auto make = [this](const std::string& name) { Make(name); };
    return {
        {.name = "import of descriptors",
         .command = "importdescriptors",
         .prepare =
             [this, imported](const std::string& name) {
                 Make(name);
                 // A coin the imported descriptor owns, found by the import's scan.
                 Pay(name, {DescriptorAddress(imported, 0)}, {2 * COIN});
             },
         .run = import("{\"desc\": \"" + imported + "\", \"timestamp\": 0, \"range\": [0, 1]}"),
         .error_keeps_before = false,
         .check = refused_import},
        {.name = "import of a wider range",
         .prepare =
             [this, import, imported](const std::string& name) {
                 Make(name);
                 ASSERT_TRUE(import("{\"desc\": \"" + imported + "\", \"timestamp\": 0, \"range\": [0, 1]}")(name))
                     << g_refusal;
             },
         .run = import("{\"desc\": \"" + imported + "\", \"timestamp\": 0, \"range\": [0, 6]}"),
         .error_keeps_before = false,
         .check = refused_import},
        {.name = "new descriptor",
         .command = "createwalletdescriptor",
         .prepare =
             [this, import, imported](const std::string& name) {
                 Make(name);
                 // A second key the wallet holds, whose ML-DSA-87 descriptors it lacks.
                 ASSERT_TRUE(import("{\"desc\": \"" + imported + "\", \"timestamp\": 0}")(name)) << g_refusal;
             },
         .run =
             [this](const std::string& name) {
                 const std::string hdkey = EncodeExtendedPubKey(test::FixedExtKey(7).ToExtPubKey());
                 return Answered([&] {
                     Rpc(wallet::createwalletdescriptor, "[\"mldsa87\", {\"hdkey\": \"" + hdkey + "\"}]", name);
                 });
             },
         .error_keeps_before = true,
         .check =
             [this](const std::string&, bool success) {
                 if (!success) {
                     EXPECT_NE(m_refusal.find("Unable to write the database file"), std::string::npos) << m_refusal;
                 }
             }},
        {.name = "import of a labelled descriptor",
         .prepare = make,
         .run = import("{\"desc\": \"" + single + "\", \"timestamp\": 0, \"label\": \"gift\"}"),
         .error_keeps_before = false,
         .check = refused_import},
    };
}

TEST_F(WalletFaultTable, AddressesAreHandedOutOnce) { RunTable(AddressRows()); }

TEST_F(WalletFaultTable, ImportedDescriptorsAreHandedOutOnce) { RunTable(ImportRows()); }

} // namespace test
