/*
 * Keeps a control's state in one heap block that copies share, and lets derived controls reach it
 * through Internals. Construction allocates the block, copying and assignment attach to the other
 * object's block, and destruction gives up this object's share. The title and tooltip getters
 * return pointers into the block's strings.
 */
#include "analyzer/settings/AnalyzerSettingInterface.h"

#include <cstdlib>
#include <new>

#include "analyzer/detail/AnalyzerSettingInterfaceInternals.h"
#include "analyzer/detail/Text.h"

AnalyzerSettingInterface::AnalyzerSettingInterface()
    : mInternals(new AnalyzerDetail::AnalyzerSettingInterfaceInternals) {}

AnalyzerSettingInterface::AnalyzerSettingInterface(const AnalyzerSettingInterface& other)
    : mInternals(AnalyzerDetail::Share(other.mInternals)) {}

AnalyzerSettingInterface& AnalyzerSettingInterface::operator=(const AnalyzerSettingInterface& other) {
    AnalyzerDetail::Reassign(mInternals, other.mInternals);
    return *this;
}

AnalyzerSettingInterface::~AnalyzerSettingInterface() {
    AnalyzerDetail::Release(mInternals);
}

AnalyzerInterfaceTypeId AnalyzerSettingInterface::GetType() {
    return AnalyzerInterfaceTypeId::Base;
}

void* AnalyzerSettingInterface::operator new(std::size_t size) {
    if (void* memory = std::malloc(size)) {
        return memory;
    }
    // This form of operator new may not return null: the new expression would go on to construct
    // the object there.
    throw std::bad_alloc();
}

void AnalyzerSettingInterface::operator delete(void* pointer) noexcept {
    std::free(pointer);
}

void AnalyzerSettingInterface::SetTitleAndTooltip(const char* title, const char* tooltip) {
    mInternals->mTitle = AnalyzerDetail::TextOrEmpty(title);
    mInternals->mTooltip = AnalyzerDetail::TextOrEmpty(tooltip);
}

// Valid until the title is next set, through this object or a copy sharing the block.
const char* AnalyzerSettingInterface::GetTitle() {
    return mInternals->mTitle.c_str();
}

const char* AnalyzerSettingInterface::GetToolTip() {
    return mInternals->mTooltip.c_str();
}

bool AnalyzerSettingInterface::IsDisabled() {
    return false;
}

AnalyzerDetail::AnalyzerSettingInterfaceInternals& AnalyzerSettingInterface::Internals() const {
    return *mInternals;
}
