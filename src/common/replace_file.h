#ifndef HALMIRET_COMMON_REPLACE_FILE_H
#define HALMIRET_COMMON_REPLACE_FILE_H

// The one way the option store puts rewritten files (settings file, R/W configuration file) in
// place: the already written temporary files are synced, renamed over their targets and the
// directories synced, so a power loss leaves either the old or the complete new file, never an
// empty one. A change of the R/W configuration file and the settings file is put in place as
// one such step.
//
// The function is reached through a pointer so that tests can make the replacement fail and
// check that the old files survive. Only tests change it, and only while no other thread writes
// settings.

#include <common/settings.h>
#include <util/fs_helpers.h>

#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

class ArgsManager;

namespace common::detail {

/** Returns how many of the files, in order, were put in place, and what stopped it in
 *  `failure` when given (see ReplaceFilesDurably). */
using ReplaceFilesFn = size_t (*)(std::span<const FileReplacement> files, std::optional<ReplaceFailure>* failure);

/** Defaults to ReplaceFilesDurably (util/fs_helpers.h). */
extern ReplaceFilesFn g_replace_files;

/** Writes `values` to the temporary path of the settings file of `args`; the replacement
 *  (temporary path, path) to put in place, or no value with the reasons saved to `errors`
 *  (logged when null). Throws std::logic_error when the settings file is disabled. */
std::optional<FileReplacement> WriteSettingsTemp(const ArgsManager& args, const std::map<std::string, SettingsValue>& values,
                                                 std::vector<std::string>* errors, bool backup);

/** Removes the temporary file of a settings replacement that failed, and reports what failed:
 *  its sync (`failure`), else its rename. */
void DropSettingsTemp(const FileReplacement& file, std::vector<std::string>* errors,
                      const std::optional<ReplaceFailure>& failure);

} // namespace common::detail

#endif
