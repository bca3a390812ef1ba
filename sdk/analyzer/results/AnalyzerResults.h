#pragma once

#include "analyzer/AnalyzerExport.h"
#include "analyzer/AnalyzerTypes.h"
#include "analyzer/channels/Channel.h"
#include "analyzer/results/DisplayBase.h"
#include "analyzer/results/Frame.h"

class AnalyzerResultsData;

// Base of a plug-in's results: frames, markers and the text the host shows for a frame. The plug-in adds frames and
// markers from its worker thread while the host reads them from another; all storage lives in one
// AnalyzerResultsData that serialises every access. Copies share that data object.
class ANALYZER_EXPORT AnalyzerResults {
public:
    // Symbols placed on a channel; stored and returned without interpretation.
    enum class MarkerType : int32_t {
        Dot = 0,
        ErrorDot = 1,
        Square = 2,
        ErrorSquare = 3,
        UpArrow = 4,
        DownArrow = 5,
        X = 6,
        ErrorX = 7,
        Start = 8,
        Stop = 9,
        One = 10,
        Zero = 11,
    };

    AnalyzerResults();
    AnalyzerResults(const AnalyzerResults& other);
    AnalyzerResults& operator=(const AnalyzerResults& other);
    virtual ~AnalyzerResults();

    // Adds one or more result strings for the frame (ClearResultStrings comes first, GetResultStrings after).
    virtual void BuildBubbleText(U64 frameIndex, Channel& channel, DisplayBase displayBase) = 0;
    // Writes the results to a file in the export format the plug-in declared under `exportTypeUserId`.
    virtual void GenerateExportFile(const char* file, DisplayBase displayBase, U32 exportTypeUserId) = 0;
    // Adds tabular text for the frame (ClearTabularText comes first, GetSearchData after).
    virtual void BuildFrameTableText(U64 frameIndex, DisplayBase displayBase) = 0;
    virtual void BuildPacketTableText(U64 packetId, DisplayBase displayBase) = 0;
    virtual void BuildTransactionTableText(U64 transactionId, DisplayBase displayBase) = 0;

    // Frames, added in ascending order of ending sample; indices are absolute and survive discarding.
    U64 AddFrame(const Frame& frame);
    Frame GetFrame(U64 frameIndex);
    U64 GetNumFrames();
    bool GetFramesInRange(S64 startSample, S64 endSample, U64* firstFrameIndex, U64* lastFrameIndex);

    // Markers, added per channel in ascending sample order.
    void AddMarker(U64 sample, MarkerType type, Channel& channel);
    U64 GetNumMarkers(Channel& channel);
    void GetMarker(Channel& channel, U64 markerIndex, MarkerType* type, U64* sample);
    bool GetMarkersInRange(
        Channel& channel, S64 startSample, S64 endSample, U64* firstMarkerIndex, U64* lastMarkerIndex);
    bool DoMarkersAppearOnChannel(Channel& channel);

    void AddChannelBubblesWillAppearOn(const Channel& channel);
    bool DoBubblesAppearOnChannel(Channel& channel);

    void AddResultString(const char* text1,
                         const char* text2 = nullptr,
                         const char* text3 = nullptr,
                         const char* text4 = nullptr,
                         const char* text5 = nullptr,
                         const char* text6 = nullptr);
    void AddTabularText(const char* text1,
                        const char* text2 = nullptr,
                        const char* text3 = nullptr,
                        const char* text4 = nullptr,
                        const char* text5 = nullptr,
                        const char* text6 = nullptr);
    void ClearResultStrings();
    void ClearTabularText();
    void GetResultStrings(const char*** strings, U32* count);
    void GetSearchData(const char*** strings, U32* count);

    // Packets, transactions, progress and export: empty or constant in this build.
    U64 CommitPacketAndStartNewPacket();
    void CancelPacketAndStartNewPacket();
    void AddPacketToTransaction(U64 transactionId, U64 packetId);
    U64 GetNumPackets();
    U64 GetPacketContainingFrame(U64 frameIndex);
    U64 GetPacketContainingFrameSequential(U64 frameIndex);
    void GetFramesContainedInPacket(U64 packetId, U64* firstFrameIndex, U64* lastFrameIndex);
    U64 GetTransactionContainingPacket(U64 packetId);
    void GetPacketsContainedInTransaction(U64 transactionId, U64** packetIds, U64* packetCount);
    void CommitResults();
    double GetProgress();
    void StartExportThread(const char* file, DisplayBase displayBase, U32 exportTypeUserId);
    void CancelExport();

protected:
    bool UpdateExportProgressAndCheckForCancel(U64 completedFrames, U64 totalFrames);

    // The storage, for derived classes (the host's among them) that use its own operations.
    AnalyzerResultsData* mResultsData;
};
