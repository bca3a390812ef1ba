// A plug-in style library whose dependency lies beside it, found through its search path $ORIGIN.
extern "C" int TervanTestOriginHelper();

extern "C" __attribute__((visibility("default"))) int TervanTestOriginAnswer() {
    return 40 + TervanTestOriginHelper();
}
