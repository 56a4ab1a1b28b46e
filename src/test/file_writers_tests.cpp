// Every place in the program's sources that opens a file for writing, each with the way its bytes
// survive a power cut: synced through the durable helpers of util/fs_helpers.h or a sync of its
// own before anything relies on them (the block and undo files, temporary files put in place
// durably), or the reason the file needs no durability (the debug log). LevelDB and SQLite files
// are written by their libraries, which sync them themselves. A writer missing from the list fails
// the test, and so does a listed way of syncing that its file no longer has: a file the next start
// reads must never be written with fopen/write/close alone.

#include <test/util/source_paths.h>
#include <util/fs.h>

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

namespace {

/** Synced by `symbol`, a call found in `file` (the writer's own file, or its caller's). */
struct WriterSynced {
    const char* file;
    const char* symbol;
};

/** Needs no durability, for this reason. */
struct WriterReason {
    const char* why;
};

struct FileWriter {
    const char* file;     //!< relative to src/
    const char* fragment; //!< a piece of the opening line that tells it from the file's other writers
    std::variant<WriterSynced, WriterReason> durability;
};

const FileWriter FILE_WRITERS[] = {
    // The block and undo files, synced before the block index names what they hold.
    {"node/flatfile.cpp", "\"rb+\"", WriterSynced{"node/flatfile.cpp", "FileCommit("}},
    {"node/flatfile.cpp", "\"wb+\"", WriterSynced{"node/flatfile.cpp", "FileCommit("}},
    // Space allocated ahead at a block file's end, no byte written: committed with the file.
    {"node/flatfile.cpp", "O_RDWR | O_CLOEXEC", WriterSynced{"node/flatfile.cpp", "FileCommit("}},
    // The durable helpers themselves.
    {"util/fs_helpers.cpp", "fopen(tmp, \"wb\")", WriterSynced{"util/fs_helpers.cpp", "::fsync(::fileno(file))"}},
    {"util/fs_helpers.cpp", "::open(tmp.c_str()", WriterSynced{"util/fs_helpers.cpp", "::fsync(fd)"}},
    // Temporary files synced and then moved over their destination.
    {"node/mempool_persist.cpp", "(tmp_path, \"wb\")", WriterSynced{"node/mempool_persist.cpp", "file.Commit()"}},
    {"node/mempool_persist.cpp", "(tivol_tmp, \"wb\")", WriterSynced{"node/mempool_persist.cpp", "tivol.Commit()"}},
    {"policy/fees_file.cpp", "fopen(tmp_path, \"wb\")", WriterSynced{"policy/fees_file.cpp", "ReplaceFileDurably("}},
    {"rpc/blockchain_snapshot.cpp", "fopen(temp_path", WriterSynced{"rpc/blockchain_snapshot.cpp", "file.Commit()"}},
    {"common/rwconfig.cpp", "std::ofstream out(new_path", WriterSynced{"common/rwconfig.cpp", "g_replace_files("}},
    {"common/settings.cpp", "std::ofstream file;", WriterSynced{"common/datadir.cpp", "g_replace_files("}},
    {"addrdb.cpp", "fopen(tmp_path, \"wbx\")", WriterSynced{"addrdb.cpp", "fileout.Commit()"}},
    {"wallet/copy_temporaries.cpp", "::open(mark.c_str(), O_RDWR | O_CREAT",
     WriterSynced{"wallet/copy_temporaries.cpp", "::fsync(mark_fd)"}},
    {"wallet/copy_temporaries.cpp", "::open(tmp.c_str()",
     WriterSynced{"wallet/backup_destination.cpp", "::fsync(tmp->Fd())"}},
    {"wallet/copy_temporaries.cpp", "::open(mark.c_str(), O_RDWR | O_CLOEXEC",
     WriterReason{"reads and locks a left-behind mark; writes nothing"}},
    {"wallet/backup_temporaries.cpp", "fopen(next, \"wb\")",
     WriterSynced{"wallet/backup_temporaries.cpp", "FileCommit(file)"}},
    {"wallet/backup_temporaries.cpp", "::open(tmp.c_str()",
     WriterSynced{"wallet/backup_destination.cpp", "::fsync(fd)"}},
    {"wallet/secret_file.cpp", "::open(m_path.c_str()", WriterSynced{"wallet/secret_file.cpp", "::fsync(m_fd)"}},
    {"wallet/migrate.cpp", "fopen(backup, \"rb+\")", WriterSynced{"wallet/migrate.cpp", "FileCommit(file)"}},
    {"wallet/migrate_mark.cpp", "copy_file(backup, tmp", WriterSynced{"wallet/migrate_mark.cpp", "FileCommit(file)"}},
    {"wallet/migrate_mark.cpp", "fopen(tmp, \"rb+\")", WriterSynced{"wallet/migrate_mark.cpp", "FileCommit(file)"}},
    {"wallet/migrate_mark.cpp", "fopen(paths.new_file, \"rb+\")",
     WriterSynced{"wallet/migrate_mark.cpp", "FileCommit(file)"}},
    // Files no start relies on.
    {"util/logging.cpp", "fopen(m_file_path, \"a\")) {",
     WriterReason{"the debug log: lines lost with the page cache cost nothing the node needs"}},
    {"util/logging.cpp", "m_fileout = fsbridge::fopen(m_file_path, \"a\")", WriterReason{"the debug log"}},
    {"util/fs_writable.cpp", "fopen(probe, \"wbx\")",
     WriterReason{"a probe of whether a folder can be written, removed at once"}},
    {"util/fs_helpers.cpp", "::open(lock_path.c_str()",
     WriterReason{"a lock file: only its lock counts, never its contents"}},
    {"torcontrol.cpp", "STDOUT_FILENO, \"/dev/null\"", WriterReason{"the output of a child process, discarded"}},
    {"torcontrol.cpp", "STDERR_FILENO, \"/dev/null\"", WriterReason{"the output of a child process, discarded"}},
    {"rpc/cookie.cpp", "::open(tmp.c_str()", WriterReason{"the RPC cookie: made anew at every start"}},
    {"net_node.cpp", "fopen(path, \"ab\")", WriterReason{"captured messages, a debugging aid"}},
    {"init/node_init_main.cpp", "fopen(pid_path, \"w\")",
     WriterReason{"the pid file: made anew at every start, removed at exit"}},
    {"common/init.cpp", "copy_file(path, bad_path",
     WriterReason{"a copy of an unreadable settings file kept for the user; never read"}},
    {"wallet/held_files.cpp", "OpenUnlessHeld(file, O_RDWR",
     WriterReason{"opened to take SQLite's lock bytes before a removal or a replacement; writes nothing"}},
    {"qt/guiutil_desktop.cpp", "std::ios_base::trunc",
     WriterReason{"the desktop's autostart entry, written again whenever the option is set"}},
    {"qt/guiutil_desktop.cpp", "std::ios_base::app",
     WriterReason{"creates the configuration file for the user's editor; writes nothing"}},
    {"qt/psbtoperationsdialog.cpp", "QIODevice::WriteOnly",
     WriterReason{"a transaction the user saves where they choose; never read back"}},
    {"qt/csvmodelwriter.cpp", "QIODevice::WriteOnly", WriterReason{"an export the user asked for; never read back"}},
};

/** What opens a file for writing: fopen-like calls with a writing mode, output file streams,
 *  open(2) with a writing flag, Qt files opened to write, and file copies. */
const std::regex OPENS_FOR_WRITING{
    R"(fopen\w*\(.*"(w|a|r\+|rb\+)[bx+]*"|std::(o|)fstream\b|[oO]pen\w*\(.*O_(WRONLY|RDWR|CREAT)|\.open\(.*QIODevice::(WriteOnly|ReadWrite|Append)|copy_file\()"};

std::string ReadProgramSource(const fs::path& path)
{
    std::ifstream in{path};
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool IsProgramSource(const std::string& relative)
{
    for (const char* excluded : {"test/", "qt/test/", "bench/"}) {
        if (relative.starts_with(excluded)) return false;
    }
    return relative.ends_with(".cpp") || relative.ends_with(".h");
}

struct FoundWriter {
    std::string file;
    int line;
    std::string text;
};

std::vector<FoundWriter> FindProgramWriters(const fs::path& src)
{
    std::vector<FoundWriter> found;
    for (const auto& entry : fs::recursive_directory_iterator(src)) {
        if (!entry.is_regular_file()) continue;
        const std::string relative = fs::PathToString(fs::relative(entry.path(), src));
        if (!IsProgramSource(relative)) continue;
        std::istringstream lines{ReadProgramSource(entry.path())};
        std::string line;
        for (int number = 1; std::getline(lines, line); ++number) {
            const size_t start = line.find_first_not_of(" \t");
            if (start == std::string::npos || line.compare(start, 2, "//") == 0 || line.compare(start, 1, "*") == 0)
                continue;
            // Every form the expression knows names one of these; the expression itself is slow.
            const bool candidate = line.find("open") != std::string::npos || line.find("Open") != std::string::npos ||
                                   line.find("fstream") != std::string::npos ||
                                   line.find("copy_file") != std::string::npos;
            if (candidate && std::regex_search(line, OPENS_FOR_WRITING))
                found.push_back({relative, number, line.substr(start)});
        }
    }
    return found;
}

TEST(FileWriters, EveryWriterIsDurableOrNamedWithItsReason)
{
    const fs::path src = fs::path{HALMIRET_SOURCE_DIR} / "src";
    std::map<const FileWriter*, int> matched;
    for (const FoundWriter& f : FindProgramWriters(src)) {
        const FileWriter* listed{nullptr};
        for (const FileWriter& w : FILE_WRITERS) {
            if (f.file == w.file && f.text.find(w.fragment) != std::string::npos) {
                listed = &w;
                break;
            }
        }
        if (!listed) {
            ADD_FAILURE() << "src/" << f.file << ":" << f.line << " opens a file for writing without a word on its "
                          << "durability: " << f.text << "\nWrite it through WriteFileDurably, ReplaceFileDurably or "
                          << "ReplaceFilesDurably (util/fs_helpers.h), or list it here with why it needs none.";
            continue;
        }
        ++matched[listed];
    }
    for (const FileWriter& w : FILE_WRITERS) {
        EXPECT_TRUE(matched.contains(&w)) << "listed but no longer found: src/" << w.file << " " << w.fragment;
        if (const auto* synced = std::get_if<WriterSynced>(&w.durability)) {
            EXPECT_NE(ReadProgramSource(src / synced->file).find(synced->symbol), std::string::npos)
                << "src/" << w.file << " " << w.fragment << " is said to be synced by " << synced->symbol << " in src/"
                << synced->file << ", which no longer has it";
        }
    }
}

TEST(FileWriters, TheSearchFindsEachWayOfOpeningForWriting)
{
    // Lines a writer could be written as, and look-alikes that only read.
    const struct {
        const char* line;
        bool writes;
    } cases[] = {
        {"AutoFile file{fsbridge::fopen(path, \"wbx\")};", true},
        {"FILE* f = fsbridge::fopen(path, read_only ? \"rb\" : \"rb+\");", true},
        {"AutoFile file{mockable_fopen_function(tmp_path, \"wb\")};", true},
        {"FILE* log = fsbridge::fopen(m_file_path, \"a\");", true},
        {"std::ofstream out{path};", true},
        {"const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT, 0600);", true},
        {"if (!file.open(QIODevice::WriteOnly)) return false;", true},
        {"fs::copy_file(from, to, ec);", true},
        {"AutoFile file{fsbridge::fopen(path, \"rb\")};", false},
        {"const int fd = ::open(dir.c_str(), O_RDONLY | O_CLOEXEC);", false},
        {"std::ifstream in{path};", false},
        {"QDataStream out(&block, QIODevice::WriteOnly);", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(std::regex_search(std::string{c.line}, OPENS_FOR_WRITING), c.writes) << c.line;
    }
}

} // namespace
