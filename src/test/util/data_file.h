#ifndef HALMIRET_TEST_UTIL_DATA_FILE_H
#define HALMIRET_TEST_UTIL_DATA_FILE_H

// Reading the committed test data under src/test/data. A missing or malformed file is a test
// failure (std::runtime_error), never an empty table that would let a test pass vacuously.

#include <json/univalue.h>

#include <string>
#include <vector>

/** The whole file at `relative_path` below the test data directory. */
std::string ReadTestDataFile(const std::string& relative_path);
/** The file parsed as JSON. */
UniValue ReadTestDataJson(const std::string& relative_path);
/** The rows of a CSV file without quoting (comma-separated fields), header row included. */
std::vector<std::vector<std::string>> ReadTestDataCsv(const std::string& relative_path);

#endif // HALMIRET_TEST_UTIL_DATA_FILE_H
