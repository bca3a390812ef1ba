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
    // Opens the library (DynamicLibrary::LoadError "Unable to load library: " and the path, with the reason; on Linux
    // also for a file that is not a whole shared library of this machine defining the three functions itself, or whose
    // part the loader maps is larger than DynamicLibrary::kMaxPrivateCopyBytes, which the loader is never given),
    // looks up the three functions (std::runtime_error "Loaded library does not have required functions" when one is
    // missing) and takes the name (std::runtime_error "Loaded library did not return a valid analyzer name" for null,
    // "GetAnalyzerName threw..." when it throws), as valid UTF-8. On failure the library is closed again. On Linux the
    // library runs from a private copy of the file (see DynamicLibrary).
    explicit LoadedAnalyzerPlugin(const std::filesystem::path& file);

    LoadedAnalyzerPlugin(const LoadedAnalyzerPlugin&) = delete;
    LoadedAnalyzerPlugin& operator=(const LoadedAnalyzerPlugin&) = delete;
    LoadedAnalyzerPlugin(LoadedAnalyzerPlugin&&) noexcept = default;
    LoadedAnalyzerPlugin& operator=(LoadedAnalyzerPlugin&&) noexcept = default;

    const std::string& GetName() const { return mName; }
    // The name as the host's lines quote it: escaped and cut short as client-given text (DiagnosticText::FromClient),
    // between double quotes.
    std::string QuotedName() const;
    // The file it was loaded from.
    const std::filesystem::path& GetFile() const { return mFile; }
    // Whether the code runs from the file itself rather than a private copy (see DynamicLibrary).
    bool IsMappedFromItsFile() const { return mLibrary.IsMappedFromItsFile(); }
    // The plug-in's new analyzer, or null.
    Analyzer* CreateAnalyzer() const { return mCreate(); }
    // Gives an analyzer made by this plug-in back to it.
    void DestroyAnalyzer(Analyzer* analyzer) const { mDestroy(analyzer); }

private:
    using GetNameFunction = const char* (*)();
    using CreateFunction = Analyzer* (*)();
    using DestroyFunction = void (*)(Analyzer*);

    std::filesystem::path mFile;
    DynamicLibrary mLibrary;
    std::string mName;
    GetNameFunction mGetName = nullptr;
    CreateFunction mCreate = nullptr;
    DestroyFunction mDestroy = nullptr;
};

using AnalyzerPluginList = std::vector<std::shared_ptr<const LoadedAnalyzerPlugin>>;

// Appends the plug-in in `file` to `list` when `file` (links followed) is a regular file that loads as a plug-in, and
// logs its path; true then. Anything else (a directory, a FIFO or device, which would block the loader, a library that
// fails or whose GetAnalyzerName throws anything at all) leaves the list as it is and logs the path with the reason
// (the loader's message where the loader refused it).
bool TryLoadAnalyzerPlugin(const std::filesystem::path& file, AnalyzerPluginList& list);

// The plug-ins at `path`: every entry of the directory it names (links followed, not recursively, in the order the
// file system lists them; sub-directories skipped), or the file it names. A path that does not exist, or that holds a
// zero character, gives none and is logged; so is every second plug-in of a name already loaded (both are listed;
// selection takes the first). An error while listing the directory throws std::filesystem::filesystem_error; the
// libraries opened by then are closed.
AnalyzerPluginList LoadAnalyzerPlugins(const std::filesystem::path& path);

} // namespace Tervan::Graph
