// The R/W configuration file: rewritten line by line when the user changes a node setting in the
// interface, and moved aside when the settings are reset.

#include <common/args.h>

#include <common/replace_file.h>
#include <util/fs_helpers.h>
#include <util/logging.h>
#include <util/tinyformat.h>

#include <fstream>
#include <sstream>
#include <ios>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace {

constexpr std::string_view CONFIG_BLANKS{" \t\r\n"};

bool IsConfigBlank(char c) { return CONFIG_BLANKS.find(c) != std::string_view::npos; }

/** Reads one line with its line feed, if it has one. False at the end of the input. */
bool ReadLineWithFeed(std::istream& in, std::string& line)
{
    line.clear();
    if (!std::getline(in, line)) return false;
    // getline stops at the end of the input without a feed only on the last line.
    if (!in.eof()) line += '\n';
    return true;
}

} // namespace

void CheckConfigNameValue(const std::string& text)
{
    if (text.find_first_of("\r\n") != std::string::npos) {
        throw std::invalid_argument("New-line in config name/value");
    }
    if (!text.empty() && (IsConfigBlank(text.front()) || IsConfigBlank(text.back()))) {
        throw std::invalid_argument("Config name/value has leading/trailing whitespace");
    }
    // The reader refuses a line holding a NUL byte: the whole file would then fail to load.
    if (text.find('\0') != std::string::npos) {
        throw std::invalid_argument("Config name/value holds a NUL byte, which would make the file unreadable");
    }
    // The reader cuts a line at its first "#", so such a value would silently come back shorter.
    if (text.find('#') != std::string::npos) {
        throw std::invalid_argument("Config name/value contains '#', which would be read back as the start of a comment");
    }
}

void RewriteRwConfigStream(std::istream& in, std::ostream& out, const std::map<std::string, std::string>& changes)
{
    std::set<std::string> written;
    int line_number = 0;
    bool in_section = false;
    bool ended_with_feed = true;

    const auto write_change = [&](const std::string& name, const std::string& value) {
        CheckConfigNameValue(name);
        CheckConfigNameValue(value);
        out << name << "=" << value << "\n";
        written.insert(name);
    };
    const auto write_pending = [&] {
        for (const auto& [name, value] : changes) {
            if (!written.contains(name)) write_change(name, value);
        }
    };

    std::string line;
    while (ReadLineWithFeed(in, line)) {
        ++line_number;
        ended_with_feed = line.back() == '\n';

        const size_t hash = line.find('#');
        const size_t search_end = hash == std::string::npos ? line.size() : hash;
        size_t content_end = search_end;
        while (content_end > 0 && IsConfigBlank(line[content_end - 1])) --content_end;
        const size_t content_start = line.find_first_not_of(CONFIG_BLANKS);

        if (content_start == std::string::npos || content_start >= content_end) {
            out << line;
            continue;
        }
        std::string prefix = line.substr(0, content_start);
        std::string content = line.substr(content_start, content_end - content_start);
        const std::string rest = line.substr(content_end);

        if (content.front() == '[' && content.back() == ']') {
            // Settings before the first section apply to every network; new ones go there.
            write_pending();
            in_section = true;
            out << prefix << content << rest;
            continue;
        }

        const size_t eq = content.find('=');
        if (eq == std::string::npos) {
            // A line we cannot understand: keep the whole former text as comments under a section
            // no network reads, so nothing the user wrote is lost and nothing of it applies.
            in.clear();
            in.seekg(0);
            out.seekp(0);
            if (!in.good() || !out.good()) throw std::ios_base::failure("Failed to rewind (to comment out existing file)");
            written.clear();
            write_pending();
            out << "[INVALID]\n";
            out << "# Error parsing line " << line_number << ": " << content << "\n";
            while (ReadLineWithFeed(in, line)) out << "#" << line;
            return;
        }

        std::string name;
        if (!in_section) {
            name = content.substr(0, eq);
            while (!name.empty() && IsConfigBlank(name.back())) name.pop_back();
        }
        if (!name.empty()) {
            const auto change = changes.find(name);
            if (change != changes.end() && !written.contains(name)) {
                written.insert(name);
                CheckConfigNameValue(change->second);
                if (hash == std::string::npos) {
                    size_t value_start = eq + 1;
                    while (value_start < content.size() && IsConfigBlank(content[value_start])) ++value_start;
                    content = content.substr(0, value_start) + change->second;
                } else {
                    // The comment may describe the old value; keep the old line, commented out.
                    out << name << "=" << change->second << "\n";
                    prefix = "#" + prefix;
                }
            }
        }
        out << prefix << content << rest;
    }

    if (written.size() < changes.size()) {
        if (!ended_with_feed) out << "\n";
        write_pending();
    }
}

void ArgsManager::RewriteRwConfigFile(const std::map<std::string, std::string>& changes, bool also_settings_json,
                                      const std::set<std::string>& file_only)
{
    LOCK(m_mutex);
    const fs::path path = GetRWConfigFilePath();
    fs::path new_path = path;
    new_path += ".new";
    const auto fail_replace = [&] {
        std::error_code ec;
        if (!path.empty()) fs::remove(new_path, ec);
        throw std::ios_base::failure(tinyformat::format("Failed to replace %s", fs::PathToString(new_path)));
    };
    if (path.empty()) fail_replace();

    std::error_code ec;
    fs::remove(new_path, ec);
    {
        std::ofstream out(new_path, std::ios::out | std::ios::trunc);
        try {
            if (!out.is_open()) fail_replace();
            std::ifstream in;
            if (fs::is_regular_file(path)) in.open(path);
            if (in.is_open()) {
                RewriteRwConfigStream(in, out, changes);
            } else {
                std::istringstream empty;
                RewriteRwConfigStream(empty, out, changes);
            }
        } catch (...) {
            out.close();
            fs::remove(new_path, ec);
            throw;
        }
        out.close();
        if (out.fail()) fail_replace();
    }

    // The settings file with the changes is written beside its target now, so that both files are
    // put in place in one durable step (one directory sync where they share a directory). A
    // settings file that cannot be written only costs a warning: the R/W configuration file,
    // which takes precedence over it, holds the changes.
    const bool with_settings = also_settings_json && !IsNegated("-settings");
    std::map<std::string, common::SettingsValue> settings;
    std::optional<FileReplacement> settings_file;
    if (with_settings) {
        settings = m_values.rw_settings;
        for (const auto& [name, value] : changes) {
            if (!file_only.contains(name)) settings[name] = common::SettingsValue{value};
        }
        try {
            settings_file = common::detail::WriteSettingsTemp(*this, settings, /*errors=*/nullptr, /*backup=*/false);
        } catch (const std::exception& e) {
            LogWarning("%s\n", e.what());
        }
    }
    std::vector<FileReplacement> files{{new_path, path}};
    if (settings_file) files.push_back(*settings_file);
    std::optional<ReplaceFailure> why;
    const size_t replaced = common::detail::g_replace_files(files, &why);
    if (replaced == 0) {
        if (settings_file) fs::remove(settings_file->first, ec);
        fail_replace();
    }
    if (settings_file && replaced < files.size()) {
        common::detail::DropSettingsTemp(*settings_file, /*errors=*/nullptr, why);
    }

    for (const auto& [name, value] : changes) {
        m_values.rw_config_settings[name] = {common::SettingsValue{value}};
    }
    if (with_settings) m_values.rw_settings = std::move(settings);
    if (changes.contains("prune")) m_rwconf_has_prune = true;
}

void ArgsManager::SetRwConfigValue(const std::string& name, const std::string& value, bool also_settings_json)
{
    RewriteRwConfigFile({{name, value}}, also_settings_json);
}

void ArgsManager::ResetRwConfigFile()
{
    LOCK(m_mutex);
    const fs::path path = GetRWConfigFilePath();
    std::error_code ec;
    if (path.empty() || !fs::exists(fs::symlink_status(path, ec))) return;
    fs::path reset_path = path;
    reset_path += ".reset";
    if (RenameOverwrite(path, reset_path)) {
        CommitDirectory(path.parent_path());
        return;
    }
    if (!fs::remove(path, ec)) {
        throw std::ios_base::failure(tinyformat::format("Failed to remove %s", fs::PathToString(path)));
    }
}
