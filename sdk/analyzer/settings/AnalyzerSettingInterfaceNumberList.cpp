/*
 * Builds the list of numbers offered for choice and keeps the selected number beside it. AddNumber
 * appends entries in order, and the getters that take an index share one range check. The
 * selection is held as a number, not an index, so adding or clearing entries leaves it unchanged.
 */
#include "analyzer/settings/AnalyzerSettingInterfaceNumberList.h"

#include <stdexcept>

#include "analyzer/detail/AnalyzerSettingInterfaceInternals.h"
#include "analyzer/detail/Text.h"

namespace {

// Returns a reference into the list, so it and the text pointers taken from it hold only until
// AddNumber or ClearNumbers changes the list. With 3 entries, indexes 0 to 2 pass and 3 throws.
const AnalyzerDetail::AnalyzerSettingInterfaceInternals::ListEntry& EntryAt(
    const AnalyzerDetail::AnalyzerSettingInterfaceInternals& internals, U32 index) {
    if (index >= internals.mListEntries.size()) {
        throw std::out_of_range("List entry index out of range");
    }
    return internals.mListEntries[index];
}

} // namespace

AnalyzerInterfaceTypeId AnalyzerSettingInterfaceNumberList::GetType() {
    return AnalyzerInterfaceTypeId::NumberList;
}

void AnalyzerSettingInterfaceNumberList::AddNumber(double number, const char* text, const char* tooltip) {
    Internals().mListEntries.push_back(
        {number, AnalyzerDetail::TextOrEmpty(text), AnalyzerDetail::TextOrEmpty(tooltip)});
}

void AnalyzerSettingInterfaceNumberList::ClearNumbers() {
    Internals().mListEntries.clear();
}

// One entry holds number, text and tooltip together, so the three counts are equal.
U32 AnalyzerSettingInterfaceNumberList::GetListboxNumbersCount() {
    return static_cast<U32>(Internals().mListEntries.size());
}

U32 AnalyzerSettingInterfaceNumberList::GetListboxStringsCount() {
    return static_cast<U32>(Internals().mListEntries.size());
}

U32 AnalyzerSettingInterfaceNumberList::GetListboxTooltipsCount() {
    return static_cast<U32>(Internals().mListEntries.size());
}

double AnalyzerSettingInterfaceNumberList::GetListboxNumber(U32 index) {
    return EntryAt(Internals(), index).mNumber;
}

const char* AnalyzerSettingInterfaceNumberList::GetListboxString(U32 index) {
    return EntryAt(Internals(), index).mText.c_str();
}

const char* AnalyzerSettingInterfaceNumberList::GetListboxTooltip(U32 index) {
    return EntryAt(Internals(), index).mTooltip.c_str();
}

double AnalyzerSettingInterfaceNumberList::GetNumber() {
    return Internals().mNumber;
}

void AnalyzerSettingInterfaceNumberList::SetNumber(double number) {
    Internals().mNumber = number;
}
