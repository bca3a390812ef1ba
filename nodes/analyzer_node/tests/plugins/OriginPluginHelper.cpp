// The library the Origin plug-in depends on, found beside it.
extern "C" __attribute__((visibility("default"))) const char* OriginPluginHelperWord() {
    return "Origin";
}
