// A plug-in style library whose dependency lies beside it, found through its search path $ORIGIN; its builds differ
// by TERVAN_TEST_ORIGIN_BUILD.
#ifndef TERVAN_TEST_ORIGIN_BUILD
#define TERVAN_TEST_ORIGIN_BUILD 0
#endif

extern "C" int TervanTestOriginHelper();

extern "C" __attribute__((visibility("default"))) int TervanTestOriginAnswer() {
    return 40 + TervanTestOriginHelper() + TERVAN_TEST_ORIGIN_BUILD;
}
