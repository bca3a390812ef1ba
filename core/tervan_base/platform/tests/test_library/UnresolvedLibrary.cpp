// Defined nowhere: the library links (undefined symbols are allowed in a module) but cannot be bound at load time.
extern "C" int TervanTestSymbolDefinedNowhere();

extern "C" __attribute__((visibility("default"))) int TervanTestUnresolvedCaller() {
    return TervanTestSymbolDefinedNowhere();
}
