/*
 * Loads test data files whole and hands them back as text, JSON or CSV rows. The two parsers both
 * read through ReadTestDataFile, so a file that cannot be opened throws the same way for each.
 */
#include <test/util/data_file.h>
#include <test/util/source_paths.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

std::string ReadTestDataFile(const std::string& relative_path)
{
    const std::string path = std::string(HALMIRET_TEST_DATA_DIR) + "/" + relative_path;
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open test data " + path);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

UniValue ReadTestDataJson(const std::string& relative_path)
{
    UniValue v;
    if (!v.Parse(ReadTestDataFile(relative_path))) throw std::runtime_error("malformed JSON in " + relative_path);
    return v;
}

std::vector<std::vector<std::string>> ReadTestDataCsv(const std::string& relative_path)
{
    std::vector<std::vector<std::string>> rows;
    std::istringstream in(ReadTestDataFile(relative_path));
    std::string line;
    while (std::getline(in, line)) {
        // The file is read in binary mode, so CRLF line ends keep their '\r', which would
        // otherwise stick to the last field.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) continue;
        std::vector<std::string> fields;
        size_t start = 0;
        while (true) {
            const size_t comma = line.find(',', start);
            // Empty fields are kept: "a,,b" gives "a", "", "b", and "a," gives "a", "".
            fields.push_back(line.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
            if (comma == std::string::npos) break;
            start = comma + 1;
        }
        rows.push_back(std::move(fields));
    }
    if (rows.empty()) throw std::runtime_error("empty CSV " + relative_path);
    return rows;
}
