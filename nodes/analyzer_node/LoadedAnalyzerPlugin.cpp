#include "analyzer_node/LoadedAnalyzerPlugin.h"

#include "analyzer_node/detail/PluginText.h"
#include "tervan_base/diagnostics/Assert.h"

#include <array>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace Tervan::Graph {

namespace {

// The functions every plug-in library defines itself.
constexpr std::array<std::string_view, 3> kEntryPoints{"GetAnalyzerName", "CreateAnalyzer", "DestroyAnalyzer"};

} // namespace

LoadedAnalyzerPlugin::LoadedAnalyzerPlugin(const std::filesystem::path& file) : mLibrary(file, kEntryPoints) {
    mGetName = reinterpret_cast<GetNameFunction>(mLibrary.GetSymbol("GetAnalyzerName"));
    mCreate = reinterpret_cast<CreateFunction>(mLibrary.GetSymbol("CreateAnalyzer"));
    mDestroy = reinterpret_cast<DestroyFunction>(mLibrary.GetSymbol("DestroyAnalyzer"));
    if (mGetName == nullptr || mCreate == nullptr || mDestroy == nullptr) {
        throw std::runtime_error("Loaded library does not have required functions");
    }
    const char* name = mGetName();
    if (name == nullptr) {
        throw std::runtime_error("Loaded library did not return a valid analyzer name");
    }
    mName = PluginText::ValidUtf8(name);
}

void TryLoadAnalyzerPlugin(const std::filesystem::path& file, AnalyzerPluginList& list) {
    // Opening a FIFO or a device would block in the loader: only regular files are opened.
    std::error_code error;
    if (!std::filesystem::is_regular_file(std::filesystem::status(file, error))) {
        return;
    }
    try {
        list.push_back(std::make_shared<const LoadedAnalyzerPlugin>(file));
    } catch (...) {
        // Whatever the library or its GetAnalyzerName throws, a standard exception or not, only skips it.
        return;
    }
    TERVAN_LOG("Analyzer plug-in loaded: " + PluginText::ForLog(file.native()));
}

AnalyzerPluginList LoadAnalyzerPlugins(const std::filesystem::path& path) {
    AnalyzerPluginList list;
    // A zero character would end the path early and name another file or folder: such a path cannot be opened.
    if (path.native().find('\0') != std::string::npos) {
        return list;
    }
    std::error_code error;
    if (!std::filesystem::is_directory(std::filesystem::status(path, error))) {
        TryLoadAnalyzerPlugin(path, list);
        return list;
    }
    for (const auto& entry : std::filesystem::directory_iterator(path)) {
        if (!std::filesystem::is_directory(std::filesystem::status(entry.path(), error))) {
            TryLoadAnalyzerPlugin(entry.path(), list);
        }
    }
    return list;
}

} // namespace Tervan::Graph
