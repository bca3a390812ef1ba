#pragma once

#include <cstddef>
#include <cstdint>

#include "analyzer/AnalyzerExport.h"
#include "analyzer/AnalyzerTypes.h"

namespace AnalyzerDetail {
struct AnalyzerSettingInterfaceInternals;
} // namespace AnalyzerDetail

// The kind of a setting interface, as GetType reports it.
enum class AnalyzerInterfaceTypeId : int32_t {
    Base = 0,
    Channel = 1,
    NumberList = 2,
    Integer = 3,
    Text = 4,
    Bool = 5,
};

// One control of an analyzer's settings. The host walks a settings object's interfaces by index, reads their kind,
// shows them and writes the user's values into them. One private block has room for the values of every kind; copies
// share it.
class ANALYZER_EXPORT AnalyzerSettingInterface {
public:
    AnalyzerSettingInterface();
    AnalyzerSettingInterface(const AnalyzerSettingInterface& other);
    AnalyzerSettingInterface& operator=(const AnalyzerSettingInterface& other);
    virtual ~AnalyzerSettingInterface();

    virtual AnalyzerInterfaceTypeId GetType();

    // Interface objects of every kind live on the process heap, whichever module creates or deletes them.
    static void* operator new(std::size_t size);
    static void operator delete(void* pointer) noexcept;

    void SetTitleAndTooltip(const char* title, const char* tooltip);
    const char* GetTitle();
    const char* GetToolTip();
    bool IsDisabled();

protected:
    AnalyzerDetail::AnalyzerSettingInterfaceInternals& Internals() const;

private:
    AnalyzerDetail::AnalyzerSettingInterfaceInternals* mInternals;
};
