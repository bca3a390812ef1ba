/*
 * Keeps the value and its limits as three independent fields of the base class's shared block.
 * Changing a limit does not clamp the value: with 5 stored, SetMax(3) leaves GetInteger at 5.
 */
#include "analyzer/settings/AnalyzerSettingInterfaceInteger.h"

#include "analyzer/detail/AnalyzerSettingInterfaceInternals.h"

AnalyzerInterfaceTypeId AnalyzerSettingInterfaceInteger::GetType() {
    return AnalyzerInterfaceTypeId::Integer;
}

int AnalyzerSettingInterfaceInteger::GetInteger() {
    return Internals().mInteger;
}

void AnalyzerSettingInterfaceInteger::SetInteger(int integer) {
    Internals().mInteger = integer;
}

int AnalyzerSettingInterfaceInteger::GetMax() {
    return Internals().mMax;
}

void AnalyzerSettingInterfaceInteger::SetMax(int max) {
    Internals().mMax = max;
}

int AnalyzerSettingInterfaceInteger::GetMin() {
    return Internals().mMin;
}

void AnalyzerSettingInterfaceInteger::SetMin(int min) {
    Internals().mMin = min;
}
