/*
 * Collects the -loadblock paths in the order given and hands them to node::ImportBlocks, which is
 * called even when there are none.
 */
#include <init/node_init.h>

#include <common/args.h>
#include <node/import.h>
#include <validation.h>

#include <string>
#include <vector>

void ImportBlocksAndActivate(ChainstateManager& chainman, const ArgsManager& args)
{
    std::vector<fs::path> import_paths;
    for (const std::string& path : args.GetArgValues("-loadblock")) import_paths.push_back(fs::PathFromString(path));
    node::ImportBlocks(chainman, import_paths);
}
