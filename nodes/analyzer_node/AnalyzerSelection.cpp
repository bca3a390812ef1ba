// The analyzer host node's selection of an analyzer and its settings.
#include "analyzer_node/detail/AnalyzerNodeInternals.h"

#include "analyzer/Analyzer.h"
#include "analyzer/settings/AnalyzerSettingInterface.h"
#include "analyzer/settings/AnalyzerSettings.h"
#include "analyzer_node/AnalyzerSettingInterfaces.h"
#include "analyzer_node/detail/PluginText.h"
#include "tervan_base/diagnostics/Assert.h"
#include "tervan_base/diagnostics/DiagnosticText.h"
#include "tervan_base/diagnostics/ServerThreadActivity.h"

#include <exception>
#include <utility>

namespace Tervan::Graph::Detail {

namespace {

// The text stored when a plug-in refuses its settings without saying why.
constexpr const char* kRefusedWithoutMessage = "The analyzer refused these settings";
// The text stored when the analysis reading the settings does not stop, so that they cannot be changed safely.
constexpr const char* kAnalysisStillRunning = "Cannot set settings while the analysis has not stopped";
// The text stored when a simulation step or a text function reading the settings does not return.
constexpr const char* kCallStillRunning = "Cannot set settings while the analyzer has not returned from a call";
// The text stored when taking the settings threw something that is no std::exception.
constexpr const char* kThrewWithoutMessage = "The analyzer failed with an unknown error while taking these settings";

void SetNotReady(CurrentAnalyzer& analyzer, std::string reason) {
    analyzer.mSettings.mSettingsChangeFailedString = std::move(reason);
    analyzer.mState = NotReady{};
}

} // namespace

void AnalyzerNodeInternals::SelectAnalyzer(Dispatcher& dispatcher,
                                           const LegacyAnalyzerActions::SelectAnalyzer& action) {
    LegacyAnalyzerState state = CopyState(dispatcher);
    state.mCurrentAnalyzer = SelectAnalyzerPlugin(action);
    if (!state.mCurrentAnalyzer) {
        LetGoOfUnselectedAnalyzer(GraceDeadline());
    }
    DispatchState(dispatcher, state);
}

void AnalyzerNodeInternals::LetGoOfUnselectedAnalyzer(Deadline deadline) {
    std::string subject;
    bool running = false;
    {
        std::lock_guard lock(mMutex);
        if (!mCurrent) {
            return;
        }
        subject = AnalyzerSubject(mCurrent->mInstance->GetPlugin());
        running = mWorker != nullptr;
    }
    Retired previous = LetGo(std::nullopt, "SelectAnalyzer", deadline);
    TERVAN_LOG("SelectAnalyzer made no analyzer, so " + subject + " is let go of too" +
               (running ? ", its analysis stopped" : "") + ": the state shows no analyzer");
}

std::optional<CurrentAnalyzer> AnalyzerNodeInternals::SelectAnalyzerPlugin(
    const LegacyAnalyzerActions::SelectAnalyzer& action) {
    std::shared_ptr<const LoadedAnalyzerPlugin> plugin;
    {
        std::lock_guard lock(mMutex);
        for (const auto& candidate : mPlugins) {
            if (candidate->GetName() == action.mAnalyzerPlugin.mName) {
                plugin = candidate;
                break;
            }
        }
        if (plugin == nullptr) {
            TERVAN_LOG("SelectAnalyzer: no loaded analyzer plug-in is named \"" +
                       DiagnosticText::FromClient(action.mAnalyzerPlugin.mName) + "\"");
            return std::nullopt;
        }
        mAnalyzerId = action.mAnalyzerId;
    }
    return CreateSelectedAnalyzer(plugin);
}

std::optional<CurrentAnalyzer> AnalyzerNodeInternals::CreateSelectedAnalyzer(
    const std::shared_ptr<const LoadedAnalyzerPlugin>& plugin) {
    // As the instance's own lines name it.
    const std::string subject = "Analyzer plug-in " + plugin->QuotedName() + mPlace;
    Analyzer* analyzer = nullptr;
    try {
        const ServerThreadActivity::PluginCall inCall("CreateAnalyzer", AnalyzerSubject(*plugin));
        analyzer = plugin->CreateAnalyzer();
    } catch (const std::exception& error) {
        TERVAN_LOG(subject + " failed to create an analyzer: " + DiagnosticText::FromClient(error.what()));
        return std::nullopt;
    } catch (...) {
        TERVAN_LOG(subject + " failed to create an analyzer with an unknown error");
        return std::nullopt;
    }
    if (analyzer == nullptr) {
        TERVAN_LOG(subject + " made no analyzer: its CreateAnalyzer returned null");
        return std::nullopt;
    }
    // From here on the instance owns the analyzer: a failure below gives it back to the plug-in.
    SelectedAnalyzer selected{std::make_shared<AnalyzerInstance>(plugin, analyzer, *this, mPlace), CurrentAnalyzer()};
    selected.mRecord.mName = plugin->GetName();
    selected.mRecord.mState = Ready{};
    if (AnalyzerSettings* settings = analyzer->GetAnalyzerSettings()) {
        const U32 count = settings->GetSettingsInterfacesCount();
        for (U32 index = 0; index < count; ++index) {
            SettingDescriptor descriptor;
            if (AnalyzerSettingInterface* setting = settings->GetSettingsInterface(index)) {
                AnalyzerSettingInterfaces::DescribeSettingInterface(descriptor, *setting);
            }
            selected.mRecord.mSettings.mSettings.push_back(std::move(descriptor));
        }
    }
    CurrentAnalyzer record = selected.mRecord;

    // The new analyzer exists: the previous one is taken down as the node's destructor does it. Its worker is stopped
    // first; one that does not stop keeps the previous analyzer, which its thread destroys once its loop returns.
    Retired previous = LetGo(std::move(selected), "SelectAnalyzer", GraceDeadline());
    return record;
}

void AnalyzerNodeInternals::SetAnalyzerSettings(Dispatcher& dispatcher,
                                                const LegacyAnalyzerActions::SetAnalyzerSettings& action) {
    LegacyAnalyzerState state = CopyState(dispatcher);
    ApplyAnalyzerSettings(state, action.mNewSettings);
    DispatchState(dispatcher, state);
}

void AnalyzerNodeInternals::ApplyAnalyzerSettings(LegacyAnalyzerState& state,
                                                  const std::vector<AnalyzerSettingValue>& values) {
    // What holds the settings up is waited for within one grace period from here.
    const Deadline deadline = GraceDeadline();
    // A running simulation ends here, whatever becomes of the settings, as a selection ends it: the status that
    // follows (a fresh Ready, or NotReady, which cannot show one) shows none running, and the plug-in's generator is
    // not asked again on settings it has not taken.
    {
        std::lock_guard lock(mMutex);
        EndSimulation("SetAnalyzerSettings");
    }
    if (!state.mCurrentAnalyzer) {
        return;
    }
    CurrentAnalyzer& analyzer = *state.mCurrentAnalyzer;
    // So does a running analysis, also when the values are refused before any is written: NotReady could not show it
    // running. It reads the settings without a lock, so they are left alone while it does not stop. The analyzer
    // itself stays (only SelectAnalyzer replaces it, on this same thread).
    const WorkerStop stop = StopWorker(deadline);
    std::shared_ptr<AnalyzerInstance> instance;
    {
        std::lock_guard lock(mMutex);
        if (!mCurrent) {
            SetNotReady(analyzer, "Cannot set settings without a selected analyzer");
            return;
        }
        instance = mCurrent->mInstance;
    }
    AnalyzerSettings* settings = instance->GetAnalyzer().GetAnalyzerSettings();
    const U32 count = settings == nullptr ? 0 : settings->GetSettingsInterfacesCount();
    if (values.size() != count) {
        SetNotReady(analyzer, "Incorrect number of settings");
        return;
    }
    if (stop == WorkerStop::LeftRunning) {
        SetNotReady(analyzer, kAnalysisStillRunning);
        return;
    }
    // The generator's step and the text functions read the settings too: the step that runs, or the row or bubble
    // whose texts are being made, is waited for (no step begins after it, the simulation having ended; the text job
    // goes on after the change), within the same grace period. Only a call that has run that whole time is named.
    AnalyzerCallGate::Holdup holdup;
    const AnalyzerCallGate::Call call = instance->Calls().EnterExclusive("ApplyInterfaceValues", deadline, &holdup);
    if (!call) {
        const std::string grace = std::to_string(kCallGrace.count()) + " s";
        const std::string why =
            holdup.mCallRanTheWait || holdup.mCalls <= 1 || holdup.mFunction == nullptr
                ? std::string("did not return from ") + (holdup.mFunction != nullptr ? holdup.mFunction : "a call") +
                      " within " + grace
                : "did not end a frame row's " + std::to_string(holdup.mCalls) + " " + holdup.mFunction +
                      " calls within " + grace + " (" + std::to_string(holdup.mMade) + " made, none running that long)";
        TERVAN_LOG("SetAnalyzerSettings refused: " + AnalyzerSubject(instance->GetPlugin()) + " " + why +
                   ", so its settings are left as they were");
        SetNotReady(analyzer, kCallStillRunning);
        return;
    }

    // A throw from the plug-in's side refuses the settings as a refusal of its own does, with its text.
    const auto refuse = [this, &analyzer, &instance](const std::string& where, const std::optional<std::string>& what) {
        TERVAN_LOG("SetAnalyzerSettings refused: " + where + " of " + AnalyzerSubject(instance->GetPlugin()) +
                   " threw" + (what ? ": " + DiagnosticText::FromClient(*what) : std::string(" an unknown error")));
        SetNotReady(analyzer, what ? PluginText::ValidUtf8(*what) : std::string(kThrewWithoutMessage));
    };
    auto& descriptors = analyzer.mSettings.mSettings;
    for (size_t index = 0; index < values.size(); ++index) {
        const std::string title = index < descriptors.size() ? descriptors[index].mTitle : std::string();
        AnalyzerSettingInterface* setting = settings->GetSettingsInterface(static_cast<U32>(index));
        bool applied = false;
        try {
            applied = setting != nullptr && AnalyzerSettingInterfaces::ApplySettingValue(*setting, values[index]);
            if (applied && index < descriptors.size()) {
                AnalyzerSettingInterfaces::DescribeSettingInterface(descriptors[index], *setting);
            }
        } catch (const std::exception& error) {
            refuse("the setting \"" + DiagnosticText::FromClient(title) + "\"", error.what());
            return;
        } catch (...) {
            refuse("the setting \"" + DiagnosticText::FromClient(title) + "\"", std::nullopt);
            return;
        }
        if (!applied) {
            SetNotReady(analyzer, "Failed to set setting: " + title);
            return;
        }
    }
    bool taken = false;
    try {
        const ServerThreadActivity::PluginCall inCall("ApplyInterfaceValues", AnalyzerSubject(instance->GetPlugin()));
        taken = settings->ApplyInterfaceValues();
    } catch (const std::exception& error) {
        refuse("ApplyInterfaceValues", error.what());
        return;
    } catch (...) {
        refuse("ApplyInterfaceValues", std::nullopt);
        return;
    }
    if (taken) {
        analyzer.mSettings.mSettingsChangeFailedString.reset();
        analyzer.mState = Ready{};
    } else {
        const char* reason = settings->GetSaveErrorMessage();
        SetNotReady(analyzer, reason != nullptr ? PluginText::ValidUtf8(reason) : kRefusedWithoutMessage);
    }
}

} // namespace Tervan::Graph::Detail
