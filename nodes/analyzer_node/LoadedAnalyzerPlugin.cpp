/*
 * Turns a path into a list of opened analyzer libraries. LoadAnalyzerPlugins resolves the path to
 * one file or a folder's entries and hands each to TryLoadAnalyzerPlugin, which constructs a
 * LoadedAnalyzerPlugin and turns a failure into a logged skip, so one bad library does not stop
 * the others. The constructor makes all its checks before it returns, so a listed entry starts
 * with three non-null functions and a copied name.
 */
#include "analyzer_node/LoadedAnalyzerPlugin.h"

#include "analyzer_node/detail/PluginText.h"
#include "tervan_base/diagnostics/Assert.h"
#include "tervan_base/diagnostics/DiagnosticText.h"

#include <array>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace Tervan::Graph {

namespace {

// The functions every plug-in library defines itself.
constexpr std::array<std::string_view, 3> kEntryPoints{"GetAnalyzerName", "CreateAnalyzer", "DestroyAnalyzer"};

} // namespace

// The library is open before the body runs. When the body throws, the destructor of this class
// does not run, but the finished member mLibrary is still destroyed, which closes the library
// without cleanup code here.
LoadedAnalyzerPlugin::LoadedAnalyzerPlugin(const std::filesystem::path& file)
    : mFile(file), mLibrary(file, kEntryPoints) {
    // A symbol lookup carries no type, so these casts rest on the function aliases in the header
    // matching what plug-ins export.
    mGetName = reinterpret_cast<GetNameFunction>(mLibrary.GetSymbol("GetAnalyzerName"));
    mCreate = reinterpret_cast<CreateFunction>(mLibrary.GetSymbol("CreateAnalyzer"));
    mDestroy = reinterpret_cast<DestroyFunction>(mLibrary.GetSymbol("DestroyAnalyzer"));
    // Checked before the first call through any of the pointers.
    if (mGetName == nullptr || mCreate == nullptr || mDestroy == nullptr) {
        throw std::runtime_error("Loaded library does not have required functions");
    }
    const char* name = nullptr;
    // Plug-in code runs here. Its exception is replaced, not rethrown: the object may depend on
    // code in the library, which closes as this constructor unwinds. The message is copied while
    // the library is still open.
    try {
        name = mGetName();
    } catch (const std::exception& error) {
        throw std::runtime_error("GetAnalyzerName threw: " + PluginText::ValidUtf8(error.what()));
    } catch (...) {
        throw std::runtime_error("GetAnalyzerName threw an exception that is no std::exception");
    }
    if (name == nullptr) {
        throw std::runtime_error("Loaded library did not return a valid analyzer name");
    }
    // The plug-in owns the memory behind the pointer; from here on GetName serves the entry's own
    // copy.
    mName = PluginText::ValidUtf8(name);
}

std::string LoadedAnalyzerPlugin::QuotedName() const {
    return "\"" + DiagnosticText::FromClient(mName) + "\"";
}

namespace {

// The reason may carry a plug-in's own exception text, so it is escaped like the path.
void LogSkipped(const std::filesystem::path& file, std::string_view reason) {
    TERVAN_LOG("Analyzer plug-in skipped: " + DiagnosticText::FromClient(file.native()) + ": " +
               DiagnosticText::FromClient(reason));
}

} // namespace

bool TryLoadAnalyzerPlugin(const std::filesystem::path& file, AnalyzerPluginList& list) {
    // Opening a FIFO or a device would block in the loader: only regular files are opened.
    std::error_code error;
    // This overload does not throw. A failed query gives a status that is not a regular file, so
    // it ends in the skip below.
    const std::filesystem::file_status status = std::filesystem::status(file, error);
    if (!std::filesystem::is_regular_file(status)) {
        LogSkipped(file, std::filesystem::exists(status) ? "not a regular file" : "no such file");
        return false;
    }
    std::shared_ptr<const LoadedAnalyzerPlugin> plugin;
    try {
        // Reason() is logged for a LoadError because its full message would repeat the path
        // LogSkipped already writes. The last handler matters because plug-in code may throw any
        // type.
        plugin = std::make_shared<const LoadedAnalyzerPlugin>(file);
    } catch (const DynamicLibrary::LoadError& failure) {
        LogSkipped(file, failure.Reason());
        return false;
    } catch (const std::exception& failure) {
        LogSkipped(file, failure.what());
        return false;
    } catch (...) {
        LogSkipped(file, "an exception that is no std::exception");
        return false;
    }
    // Copied rather than moved, since the pointer is still used below.
    list.push_back(plugin);
    TERVAN_LOG("Analyzer plug-in loaded: " + DiagnosticText::FromClient(file.native()));
    if (plugin->IsMappedFromItsFile()) {
        TERVAN_LOG("Analyzer plug-in " + DiagnosticText::FromClient(file.native()) +
                   " runs from its own file, not a private copy, since it finds its dependencies beside it ($ORIGIN):"
                   " replace it by renaming a new file over it, never by writing into it");
    }
    return true;
}

AnalyzerPluginList LoadAnalyzerPlugins(const std::filesystem::path& path) {
    AnalyzerPluginList list;
    // A zero character would end the path early and name another file or folder: such a path cannot be opened.
    if (path.native().find('\0') != std::string::npos) {
        TERVAN_LOG("LoadAnalyzers: the path holds a zero character: " + DiagnosticText::FromClient(path.native()));
        return list;
    }
    std::error_code error;
    const std::filesystem::file_status status = std::filesystem::status(path, error);
    // Both a missing path and a failed query count as not existing; the error code tells them
    // apart. A parent folder without search permission is logged as "cannot reach", a plain
    // missing name as "no file or folder".
    if (!std::filesystem::exists(status)) {
        TERVAN_LOG(
            (error && error != std::errc::no_such_file_or_directory
                 ? "LoadAnalyzers: cannot reach " + DiagnosticText::FromClient(path.native()) + ": " + error.message()
                 : "LoadAnalyzers: no file or folder at " + DiagnosticText::FromClient(path.native())));
        return list;
    }
    if (!std::filesystem::is_directory(status)) {
        TryLoadAnalyzerPlugin(path, list);
    } else {
        // Stepping through the folder can throw, but the status query for an entry does not. A
        // dangling link is no directory, so it reaches TryLoadAnalyzerPlugin and is logged there
        // as skipped.
        for (const auto& entry : std::filesystem::directory_iterator(path)) {
            if (!std::filesystem::is_directory(std::filesystem::status(entry.path(), error))) {
                TryLoadAnalyzerPlugin(entry.path(), list);
            }
        }
    }
    // Both stay listed; selecting the name takes the first.
    std::map<std::string_view, size_t> first;
    // The map's keys are views into the names held by the listed entries, so the list must keep
    // them alive while the map is in use.
    for (size_t index = 0; index < list.size(); ++index) {
        // emplace leaves an existing key alone, so the lowest index stays. For names A, B, A,
        // index 2 is not added and is reported against index 0, as a further A would be.
        const auto [named, added] = first.emplace(list[index]->GetName(), index);
        if (!added) {
            const std::string kept = DiagnosticText::FromClient(list[named->second]->GetFile().native());
            TERVAN_LOG("Analyzer plug-ins " + kept + " and " +
                       DiagnosticText::FromClient(list[index]->GetFile().native()) + " are both named \"" +
                       DiagnosticText::FromClient(list[index]->GetName()) + "\": SelectAnalyzer takes " + kept +
                       ", loaded first");
        }
    }
    return list;
}

} // namespace Tervan::Graph
