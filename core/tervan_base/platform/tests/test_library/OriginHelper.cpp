// A dependency that a library finds only in its own folder.
extern "C" __attribute__((visibility("default"))) int TervanTestOriginHelper() {
    return 5;
}
