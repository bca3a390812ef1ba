#pragma once

#include "tervan_base/platform/DynamicLibrary.h"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

class Analyzer;

namespace Tervan::Graph {

// One open plug-in library with its three exported functions: GetAnalyzerName, CreateAnalyzer and DestroyAnalyzer.
// The library stays open while the entry lives; the node shares an entry with the analyzer made from it, so the
// library outlives every analyzer it made.
class LoadedAnalyzerPlugin {
public:
    // Opens the library (TervanException "Unable to load library: " and the path; on Linux also for a file that is not
    // a whole shared library of this machine defining the three functions itself, which the loader is never given),
    // looks up the three functions (std::runtime_error "Loaded library does not have required functions" when one is
    // missing) and takes the name (std::runtime_error "Loaded library did not return a valid analyzer name" for null),
    // as valid UTF-8. On failure the library is closed again.
    explicit LoadedAnalyzerPlugin(const std::filesystem::path& file);

    LoadedAnalyzerPlugin(const LoadedAnalyzerPlugin&) = delete;
    LoadedAnalyzerPlugin& operator=(const LoadedAnalyzerPlugin&) = delete;
    LoadedAnalyzerPlugin(LoadedAnalyzerPlugin&&) noexcept = default;
    LoadedAnalyzerPlugin& operator=(LoadedAnalyzerPlugin&&) noexcept = default;

    const std::string& GetName() const { return mName; }
    // The plug-in's new analyzer, or null.
    Analyzer* CreateAnalyzer() const { return mCreate(); }
    // Gives an analyzer made by this plug-in back to it.
    void DestroyAnalyzer(Analyzer* analyzer) const { mDestroy(analyzer); }

private:
    using GetNameFunction = const char* (*)();
    using CreateFunction = Analyzer* (*)();
    using DestroyFunction = void (*)(Analyzer*);

    DynamicLibrary mLibrary;
    std::string mName;
    GetNameFunction mGetName = nullptr;
    CreateFunction mCreate = nullptr;
    DestroyFunction mDestroy = nullptr;
};

using AnalyzerPluginList = std::vector<std::shared_ptr<const LoadedAnalyzerPlugin>>;

// Appends the plug-in in `file` to `list` when `file` (links followed) is a regular file that loads as a plug-in;
// anything else (a directory, a FIFO or device, which would block the loader, a library that fails or whose
// GetAnalyzerName throws anything at all) leaves the list as it is, silently. Each loaded path is logged.
void TryLoadAnalyzerPlugin(const std::filesystem::path& file, AnalyzerPluginList& list);

// The plug-ins at `path`: every entry of the directory it names (links followed, not recursively, in the order the
// file system lists them; sub-directories skipped), or the file it names. A path that does not exist, or that holds a
// zero character, gives none. An error while listing the directory throws std::filesystem::filesystem_error; the
// libraries opened by then are closed.
AnalyzerPluginList LoadAnalyzerPlugins(const std::filesystem::path& path);

} // namespace Tervan::Graph
