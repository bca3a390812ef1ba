#pragma once

#include "graph/engine/Data.h"
#include "graph/records/device/CaptureCutoff.h"

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>

namespace Tervan::Graph {

// The captures that records a node lets go of belong to, for the one line that names them and to mark each of them
// not stored whole: the capture a stream's opening record or a capture's end names, and any capture added.
class CapturesNamed {
public:
    // Adds the capture `record` names, when it is one of those that name one (a SamplingConfigurationData, whose
    // capture may be gone, or a CaptureEndData, whose number is kept among the ends); returns whether it is.
    bool Add(const Data& record);
    // Adds `capture`; nothing for null.
    void Add(std::shared_ptr<CaptureCutoff> capture);
    // Adds the capture numbered `number`, whose cutoff may be gone (null): named all the same, marked if it is not.
    // Nothing for number 0, which names none.
    void Add(uint64_t number, std::shared_ptr<CaptureCutoff> capture);

    bool Empty() const { return mCaptures.empty(); }
    // The numbers of the captures whose ends were added, in order.
    const std::set<uint64_t>& Ends() const { return mEnds; }
    // " of capture 3", " of captures 1 and 3", " of captures 1, 2 and 3"; empty for none.
    std::string OfText() const;
    // Tells each capture's owner that the capture is not stored whole.
    void MarkEachNotWhole() const;

private:
    std::map<uint64_t, std::shared_ptr<CaptureCutoff>> mCaptures;
    std::set<uint64_t> mEnds;
};

} // namespace Tervan::Graph
