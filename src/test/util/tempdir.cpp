/*
 * Ties a uniquely named directory to an object's lifetime, and reads and writes whole files in
 * binary mode so that bytes pass unchanged.
 */
#include <test/util/tempdir.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>

namespace test {

TempDir::TempDir()
{
    // A mutable string, because mkdtemp writes the chosen name over the six X characters.
    std::string pattern = (fs::temp_directory_path() / "halmiret_test_XXXXXX").native();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    // Canonical, so tests can compare it with paths the code under test resolves.
    m_path = fs::canonical(pattern);
}

TempDir::~TempDir()
{
    // With the error code overload, a failed removal is ignored rather than thrown from the
    // destructor.
    std::error_code ec;
    fs::remove_all(m_path, ec);
}

void WriteTextFile(const fs::path& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

std::string ReadTextFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

} // namespace test
