// A plug-in with one exported entry point.
extern "C" __attribute__((visibility("default"))) int TervanTestLibraryAnswer() {
    return 42;
}
