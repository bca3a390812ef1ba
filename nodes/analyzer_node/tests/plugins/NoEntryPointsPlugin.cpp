// A valid shared library over the SDK that defines none of the plug-in functions.
#include "analyzer/Analyzer.h"

extern "C" __attribute__((visibility("default"))) int NotAPluginFunction() {
    return 1;
}
