#pragma once

// Visibility of the SDK's classes. The library is built with hidden visibility; the classes a plug-in derives from or
// calls are marked with ANALYZER_EXPORT so that their members, vtables and type information are shared between the
// library, the host and every plug-in. ANALYZER_PLUGIN_EXPORT marks the three functions a plug-in library exports.
#if defined(_WIN32)
#if defined(ANALYZER_BUILDING_LIBRARY)
#define ANALYZER_EXPORT __declspec(dllexport)
#else
#define ANALYZER_EXPORT __declspec(dllimport)
#endif
#define ANALYZER_PLUGIN_EXPORT __declspec(dllexport)
#else
#define ANALYZER_EXPORT __attribute__((visibility("default")))
#define ANALYZER_PLUGIN_EXPORT __attribute__((visibility("default")))
#endif
