/*
 * Simulates in memory the parts of Win32, WinUSB, SetupAPI and the configuration manager that a
 * USB transport calls. One System object holds the device tree, interfaces, open handles, scripted
 * failures and call counts under a single lock; the functions in FakeWin32 set it up and inspect
 * it, and the API functions act on it. Most API calls first pass TakeFailure, then validate their
 * handle and arguments. Overlapped reads are queued per pipe and finished by a host thread that
 * asks the instrument for data, fills the OVERLAPPED and signals its event. Synchronous transfers
 * run on the instrument in the calling thread, outside the lock.
 */
#include "FakeWin32.h"

#include <cfgmgr32.h>
#include <setupapi.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

namespace FakeWin32 {

const GUID kUsbSetupClass = MakeGuid(0x36FC9E60, 0xC465, 0x11CF, 0x8056444553540000ull);

// data4 is written most significant byte first, so it reads as the GUID is printed: for
// 0x8056444553540000, i = 0 shifts by 56 and gives 0x80, i = 1 shifts by 48 and gives 0x56.
GUID MakeGuid(uint32_t data1, uint16_t data2, uint16_t data3, uint64_t data4) {
    GUID guid{data1, data2, data3, {}};
    for (int i = 0; i < 8; ++i) {
        guid.Data4[i] = static_cast<uint8_t>(data4 >> (56 - 8 * i));
    }
    return guid;
}

bool SameGuid(const GUID& left, const GUID& right) {
    return left.Data1 == right.Data1 && left.Data2 == right.Data2 && left.Data3 == right.Data3 &&
           std::memcmp(left.Data4, right.Data4, sizeof(left.Data4)) == 0;
}

// Default behaviour of an instrument: synchronous transfers in either direction and control
// requests fail as a faulty device would.
TransferResult Instrument::BulkOut(UCHAR, const UCHAR*, ULONG) {
    return TransferResult::Failed(ERROR_GEN_FAILURE);
}

TransferResult Instrument::BulkIn(UCHAR, UCHAR*, ULONG) {
    return TransferResult::Failed(ERROR_GEN_FAILURE);
}

TransferResult Instrument::Control(const WINUSB_SETUP_PACKET&, UCHAR*, ULONG) {
    return TransferResult::Failed(ERROR_GEN_FAILURE);
}

// No result means the read stays pending. The host thread calls this with the system lock held, so
// an implementation must not call Wake or any other function that takes that lock.
std::optional<TransferResult> Instrument::StreamIn(UCHAR, UCHAR*, ULONG) {
    return std::nullopt;
}

namespace Detail {

// Marks an OVERLAPPED whose read has not completed (the stand-in keeps its own status codes in Internal).
constexpr ULONG_PTR kPending = 0x103;

// A Win32 event built on a condition variable. Handles, waiting threads and pending reads share it
// through shared_ptr, so it can outlive the handle it was created for.
struct Event {
    explicit Event(bool manualReset, bool signalled) : mManualReset(manualReset), mSignalled(signalled) {}

    // The flag changes under the lock, so a waiter cannot miss it between testing the condition
    // and going to sleep.
    void Set() {
        {
            std::lock_guard lock(mMutex);
            mSignalled = true;
        }
        mChanged.notify_all();
    }

    // Returns false only on timeout; 0 milliseconds merely polls.
    bool Wait(DWORD milliseconds) {
        std::unique_lock lock(mMutex);
        const auto signalled = [this] { return mSignalled; };
        // INFINITE is the largest DWORD and has to be singled out, or it would be taken as a
        // finite number of milliseconds.
        if (milliseconds == INFINITE) {
            mChanged.wait(lock, signalled);
        } else if (!mChanged.wait_for(lock, std::chrono::milliseconds(milliseconds), signalled)) {
            return false;
        }
        // Auto-reset: the signal is consumed under the same lock that saw it. Set wakes all
        // waiters, but the first to get the lock clears the flag and the others go back to
        // waiting.
        if (!mManualReset) {
            mSignalled = false;
        }
        return true;
    }

    const bool mManualReset;
    std::mutex mMutex; // guards mSignalled; a leaf lock, taken under the system lock by the host thread
    std::condition_variable mChanged;
    bool mSignalled;
};

// One entry of the device tree. Entries are addressed by position, so they are not removed one at
// a time; Reset drops them all.
struct DeviceNode {
    std::string mInstanceId;
    std::string mDescription;
    DEVINST mParent = 0; // 0: a root
};

struct Device;

// One queued overlapped read. The buffer and the OVERLAPPED belong to the caller and must stay in
// place until the event is signalled.
struct PendingRead {
    Device* mDevice;
    UCHAR mPipe;
    UCHAR* mBuffer;
    ULONG mLength;
    OVERLAPPED* mOverlapped;
    std::shared_ptr<Event> mEvent; // the system holds the event until the read completes, as the kernel does
    bool mHeld = false;            // the instrument left it pending
    // Set by an abort or unplug. It takes precedence over the instrument, even for a held read,
    // and takes effect once mDue is reached.
    std::optional<TransferResult> mForcedResult;
    std::chrono::steady_clock::time_point mDue;
};

// A simulated interface. It stays registered after being unplugged, so open handles still lead to
// it and can report the disconnection.
struct Device {
    DeviceInterfaceSpec mSpec;
    bool mUnplugged = false;
    // Affects only interface listings; a hidden device can still be opened by its path.
    bool mHidden = false;
    // True while a file handle exists, which makes a second CreateFileA fail with a sharing
    // violation.
    bool mOpen = false;
    // Keyed by pipe address and policy type.
    std::map<std::pair<UCHAR, ULONG>, ULONG> mPolicies;
    // First in, first out for each pipe: only the read at the front can complete, so later reads
    // never overtake it.
    std::map<UCHAR, std::deque<std::unique_ptr<PendingRead>>> mReads;
};

enum class ObjectKind { File, WinUsb, Event, DeviceInfoSet };

// What a handle stands for. The handle value is the object's address, used as the key into
// mObjects.
struct Object {
    ObjectKind mKind;
    std::shared_ptr<Device> mDevice;                  // File, WinUsb
    std::shared_ptr<Event> mEvent;                    // Event
    std::vector<std::shared_ptr<Device>> mInterfaces; // DeviceInfoSet of interfaces
    std::vector<DEVINST> mNodes;                      // DeviceInfoSet members
};

// Lets mSkip calls through, then fails mCount calls with mError.
struct ScriptedFailure {
    DWORD mError;
    unsigned mCount;
    unsigned mSkip;
};

// The whole stand-in system. Its lock guards everything below it and is taken before an event's own lock.
class System {
public:
    // Raises the flag under the lock, so the host thread either sees it before sleeping or is
    // woken by the notification. Joining must come last, without the lock, because the thread
    // needs it to leave its loop.
    ~System() {
        {
            std::lock_guard lock(mMutex);
            mStopping = true;
        }
        mWork.notify_all();
        if (mHostThread.joinable()) {
            mHostThread.join();
        }
    }

    std::mutex mMutex; // guards every member of the system; taken before an event's lock
    std::condition_variable mWork;
    bool mStopping = false;
    std::thread mHostThread;
    std::vector<DeviceNode> mNodes; // DEVINST n is mNodes[n - 1]
    std::vector<std::shared_ptr<Device>> mDevices;
    std::map<void*, std::unique_ptr<Object>> mObjects;
    std::map<void*, size_t> mLocalAllocations;
    std::map<std::string, std::deque<ScriptedFailure>> mFailures;
    std::map<std::string, unsigned, std::less<>> mCalls; // calls of the functions that can be scripted to fail
    std::condition_variable mCallMade;
    std::vector<std::string> mPipeLog;
    std::chrono::milliseconds mAbortDelay{0};

    // Called with the system lock held, which keeps two callers from both starting a thread. The
    // new thread blocks on that lock until the caller lets go.
    void StartHostThread() {
        if (!mHostThread.joinable()) {
            mHostThread = std::thread([this] { HostThread(); });
        }
    }

private:
    // Holds the system lock except while sleeping. Each pass completes what it can on every pipe
    // and notes the earliest forced completion still ahead; it sleeps only after a pass that
    // completed nothing.
    void HostThread() {
        std::unique_lock lock(mMutex);
        while (!mStopping) {
            auto nextDue = std::chrono::steady_clock::time_point::max();
            bool completed = false;
            for (const std::shared_ptr<Device>& device : mDevices) {
                for (auto& [pipe, reads] : device->mReads) {
                    while (!reads.empty()) {
                        PendingRead& read = *reads.front();
                        std::optional<TransferResult> result;
                        if (read.mForcedResult) {
                            // Not due yet. The reads behind it have to wait as well, so the pipe
                            // is left and its due time bounds the sleep.
                            if (std::chrono::steady_clock::now() < read.mDue) {
                                nextDue = std::min(nextDue, read.mDue);
                                break;
                            }
                            // Forced results skip the instrument, so an aborted read never takes
                            // data from it.
                            result = read.mForcedResult;
                        } else if (!read.mHeld) {
                            result = device->mSpec.mInstrument
                                         ? device->mSpec.mInstrument->StreamIn(pipe, read.mBuffer, read.mLength)
                                         : std::nullopt;
                            // A read the instrument left open is not offered again until Wake
                            // clears this flag; otherwise each pass would ask anew.
                            read.mHeld = !result.has_value();
                        }
                        if (!result) {
                            break;
                        }
                        // The result is stored before the event is set, because the woken thread
                        // may read the OVERLAPPED at once and may then free it. After Set only the
                        // queue entry is touched.
                        read.mOverlapped->InternalHigh = result->mSucceeded ? result->mTransferred : 0;
                        read.mOverlapped->Internal = result->mSucceeded ? ERROR_SUCCESS : result->mError;
                        read.mEvent->Set();
                        reads.pop_front();
                        completed = true;
                    }
                }
            }
            // Scans again before sleeping, since nextDue was gathered while the queues were still
            // changing.
            if (completed) {
                continue;
            }
            // No predicate is needed: queue changes are made under this lock, and a spurious
            // wakeup only costs another scan.
            if (nextDue == std::chrono::steady_clock::time_point::max()) {
                mWork.wait(lock);
            } else {
                mWork.wait_until(lock, nextDue);
            }
        }
    }
};

// Created on first use and destroyed at program exit, when the destructor stops the host thread.
System& TheSystem() {
    static System system;
    return system;
}

// One per thread, as in Windows, so errors of one thread do not disturb what another reads with
// GetLastError.
thread_local DWORD tLastError = ERROR_SUCCESS;
thread_local int tThreadPriority = THREAD_PRIORITY_NORMAL;

// Returns the scripted failure of this call, if any. Called with the system lock held.
// The pseudo-function whose calls count the listings of an interface class's present devices.
constexpr const char* kInterfaceListing = "interface listing";

// Needs the system lock. The call is counted even if it goes on to fail, and WaitForCallCount is
// woken. Scripts for one function run one after another: with a skip of 1 and a count of 2, the
// first call passes, the second and third fail, and the fourth meets the next script, if there is
// one.
std::optional<DWORD> TakeFailure(System& system, const char* function) {
    ++system.mCalls[function];
    system.mCallMade.notify_all();
    const auto found = system.mFailures.find(function);
    if (found == system.mFailures.end() || found->second.empty()) {
        return std::nullopt;
    }
    ScriptedFailure& failure = found->second.front();
    if (failure.mSkip > 0) {
        --failure.mSkip;
        return std::nullopt;
    }
    const DWORD error = failure.mError;
    if (--failure.mCount == 0) {
        found->second.pop_front();
    }
    return error;
}

// Lets an API function set the last error and return FALSE in one expression.
BOOL Fail(DWORD error) {
    tLastError = error;
    return FALSE;
}

BOOL Succeed() {
    tLastError = ERROR_SUCCESS;
    return TRUE;
}

// Null for an unknown handle or one of another kind; the caller chooses the error. The handle is
// only compared as a key and never dereferenced, so a closed one is simply not found.
Object* FindObject(System& system, void* handle, ObjectKind kind) {
    const auto found = system.mObjects.find(handle);
    return found != system.mObjects.end() && found->second->mKind == kind ? found->second.get() : nullptr;
}

void* AddObject(System& system, std::unique_ptr<Object> object) {
    // Taken before the move, which leaves the local pointer empty.
    void* handle = object.get();
    system.mObjects.emplace(handle, std::move(object));
    return handle;
}

// Pads to at least the given number of digits: 1 with four digits gives 0x0001, and larger values
// are not cut.
std::string Hex(unsigned value, int digits) {
    char text[16];
    std::snprintf(text, sizeof(text), "0x%0*x", digits, value);
    return text;
}

// Needs the system lock. Callers log before checking for scripted failures, so refused calls
// appear in the log too.
void LogPipe(System& system, std::string entry) {
    system.mPipeLog.push_back(std::move(entry));
}

std::string Lower(std::string text) {
    for (char& c : text) {
        // The cast to unsigned char matters because tolower is undefined for negative values other
        // than EOF.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

// The device behind a WinUSB handle, or null with the last error set.
Device* WinUsbDevice(System& system, WINUSB_INTERFACE_HANDLE handle) {
    Object* object = FindObject(system, handle, ObjectKind::WinUsb);
    if (object == nullptr) {
        tLastError = ERROR_INVALID_HANDLE;
        return nullptr;
    }
    // The handle itself is still valid here, so the error differs from that of an unknown handle.
    if (object->mDevice->mUnplugged) {
        tLastError = ERROR_DEVICE_NOT_CONNECTED;
        return nullptr;
    }
    return object->mDevice.get();
}

// Looks a pipe up by its address, not by its index in the interface.
const PipeSpec* FindPipe(const Device& device, UCHAR pipe) {
    for (const PipeSpec& spec : device.mSpec.mPipes) {
        if (spec.mId == pipe) {
            return &spec;
        }
    }
    return nullptr;
}

// Completes every pending read of `device` (of `pipe`, or of all pipes) with `error` after `delay`.
void ForceCompletion(
    System& system, Device& device, std::optional<UCHAR> pipe, DWORD error, std::chrono::milliseconds delay) {
    // One due time is shared by all the affected reads, which then complete in queue order.
    // Nothing completes here; the host thread does that, and it is woken to recompute its sleep.
    const auto due = std::chrono::steady_clock::now() + delay;
    for (auto& [readPipe, reads] : device.mReads) {
        if (pipe && *pipe != readPipe) {
            continue;
        }
        for (const std::unique_ptr<PendingRead>& read : reads) {
            // The first cause wins: an unplug during a delayed abort neither changes the abort's
            // error nor brings its due time forward.
            if (!read->mForcedResult) {
                read->mForcedResult = TransferResult::Failed(error);
                read->mDue = due;
            }
        }
    }
    system.mWork.notify_all();
}

// Compares paths exactly, case included, and also returns unplugged or hidden devices; callers
// check those flags where they matter.
std::shared_ptr<Device> FindDevice(System& system, const std::string& path) {
    for (const std::shared_ptr<Device>& device : system.mDevices) {
        if (device->mSpec.mPath == path) {
            return device;
        }
    }
    return nullptr;
}

const char* MessageText(DWORD error) {
    // Texts of our own for the codes the stand-in produces; the transport only passes them on.
    switch (error) {
        case ERROR_FILE_NOT_FOUND:
            return "The file was not found.\r\n";
        case ERROR_ACCESS_DENIED:
            return "Access was refused.\r\n";
        case ERROR_INVALID_HANDLE:
            return "The handle is not valid.\r\n";
        case ERROR_NOT_ENOUGH_MEMORY:
            return "There is not enough memory for this command.\r\n";
        case ERROR_GEN_FAILURE:
            return "A device attached to the system does not work.\r\n";
        case ERROR_SHARING_VIOLATION:
            return "Another process has the file open.\r\n";
        case ERROR_INVALID_PARAMETER:
            return "A parameter is wrong.\r\n";
        case ERROR_SEM_TIMEOUT:
            return "The timeout period expired.\r\n";
        case ERROR_INSUFFICIENT_BUFFER:
            return "The buffer is too small.\r\n";
        case ERROR_NO_MORE_ITEMS:
            return "There are no more items.\r\n";
        case ERROR_OPERATION_ABORTED:
            return "The I/O operation was aborted.\r\n";
        case ERROR_IO_INCOMPLETE:
            return "The overlapped I/O has not completed.\r\n";
        case ERROR_IO_PENDING:
            return "The overlapped I/O is in progress.\r\n";
        case ERROR_DEVICE_NOT_CONNECTED:
            return "The device is not connected.\r\n";
        case ERROR_INVALID_USER_BUFFER:
            return "The user buffer is not valid for this operation.\r\n";
        default:
            // FormatMessageA turns this into a length of 0 and an error.
            return nullptr;
    }
}

// The required size counts the terminator, so "USB" needs 4. It is reported on failure too, which
// allows a first call without a buffer to learn the size; a buffer that is too small is left
// untouched.
BOOL CopyString(const std::string& text, CHAR* buffer, DWORD size, DWORD* required) {
    const DWORD needed = static_cast<DWORD>(text.size() + 1);
    if (required != nullptr) {
        *required = needed;
    }
    if (buffer == nullptr || size < needed) {
        return Fail(ERROR_INSUFFICIENT_BUFFER);
    }
    std::memcpy(buffer, text.c_str(), needed);
    return Succeed();
}

// Resolves a set member to its tree entry, or returns null with the last error set. The pointer is
// good only while the system lock is held, since AddDeviceNode may move the vector's contents.
const DeviceNode* NodeOfMember(System& system, HDEVINFO set, const SP_DEVINFO_DATA* data) {
    Object* object = FindObject(system, set, ObjectKind::DeviceInfoSet);
    if (object == nullptr || data == nullptr || data->cbSize != sizeof(SP_DEVINFO_DATA)) {
        tLastError = object == nullptr ? ERROR_INVALID_HANDLE : ERROR_INVALID_USER_BUFFER;
        return nullptr;
    }
    // Device numbers start at 1; 0 means no node, hence the subtraction below.
    if (data->DevInst == 0 || data->DevInst > system.mNodes.size()) {
        tLastError = ERROR_INVALID_PARAMETER;
        return nullptr;
    }
    return &system.mNodes[data->DevInst - 1];
}

// Leaves cbSize alone, as the caller must have set it for its check to pass.
void FillMember(SP_DEVINFO_DATA* data, DEVINST node) {
    data->ClassGuid = kUsbSetupClass;
    data->DevInst = node;
    data->Reserved = node;
}

} // namespace Detail

using namespace Detail;

// Returns the system to its empty state between uses. Queued reads vanish with their devices and
// their events are not signalled, so streams should have ended first. The host thread keeps
// running, and the per-thread last errors and priorities are kept.
void Reset() {
    System& system = TheSystem();
    std::lock_guard lock(system.mMutex);
    system.mNodes.clear();
    system.mDevices.clear();
    system.mObjects.clear();
    for (auto& [memory, size] : system.mLocalAllocations) {
        std::free(memory);
    }
    system.mLocalAllocations.clear();
    system.mFailures.clear();
    system.mCalls.clear();
    system.mPipeLog.clear();
    system.mAbortDelay = std::chrono::milliseconds(0);
}

// The parent must have been added before; an unknown parent id makes the node a root. The first
// node becomes number 1, so a second node naming it as parent stores 1.
void AddDeviceNode(const std::string& instanceId, const std::string& description, const std::string& parentInstanceId) {
    System& system = TheSystem();
    std::lock_guard lock(system.mMutex);
    DEVINST parent = 0;
    for (size_t i = 0; i < system.mNodes.size(); ++i) {
        if (system.mNodes[i].mInstanceId == parentInstanceId) {
            parent = static_cast<DEVINST>(i + 1);
        }
    }
    system.mNodes.push_back({instanceId, description, parent});
}

void AddDeviceInterface(DeviceInterfaceSpec spec) {
    System& system = TheSystem();
    std::lock_guard lock(system.mMutex);
    auto device = std::make_shared<Device>();
    device->mSpec = std::move(spec);
    for (const PipeSpec& pipe : device->mSpec.mPipes) {
        // The limit is kept as a policy value, which is where WinUsb_GetPipePolicy reads it;
        // WinUsb_SetPipePolicy refuses to change it.
        device->mPolicies[{pipe.mId, MAXIMUM_TRANSFER_SIZE}] = pipe.mMaxTransferSize;
    }
    system.mDevices.push_back(std::move(device));
}

// Pending reads on all pipes complete without delay as not connected, unless an abort already
// claimed them. Handles stay open and must still be closed.
void Unplug(const std::string& path) {
    System& system = TheSystem();
    std::lock_guard lock(system.mMutex);
    if (std::shared_ptr<Device> device = FindDevice(system, path)) {
        device->mUnplugged = true;
        ForceCompletion(system, *device, std::nullopt, ERROR_DEVICE_NOT_CONNECTED, std::chrono::milliseconds(0));
    }
}

void HideFromEnumeration(const std::string& path, bool hidden) {
    System& system = TheSystem();
    std::lock_guard lock(system.mMutex);
    if (std::shared_ptr<Device> device = FindDevice(system, path)) {
        device->mHidden = hidden;
    }
}

// Adds to the end of the function's queue, so this failure's skip count starts running only when
// the earlier scripts are used up.
void FailCalls(const std::string& function, DWORD error, unsigned count, unsigned skip) {
    System& system = TheSystem();
    std::lock_guard lock(system.mMutex);
    system.mFailures[function].push_back({error, count, skip});
}

// Counts since the last Reset, failed calls included. The name must match the string the function
// passes to TakeFailure, or kInterfaceListing.
unsigned CallCount(const std::string& function) {
    System& system = TheSystem();
    std::lock_guard lock(system.mMutex);
    const auto found = system.mCalls.find(function);
    return found != system.mCalls.end() ? found->second : 0;
}

void WaitForCallCount(const std::string& function, unsigned count) {
    System& system = TheSystem();
    std::unique_lock lock(system.mMutex);
    // Returns at once if the count was already reached, and otherwise waits without a time limit.
    // The wait releases the system lock, so other threads can make the calls.
    system.mCallMade.wait(lock, [&] {
        const auto found = system.mCalls.find(function);
        return found != system.mCalls.end() && found->second >= count;
    });
}

// Returns a copy, which later calls do not change.
std::vector<std::string> PipeLog() {
    System& system = TheSystem();
    std::lock_guard lock(system.mMutex);
    return system.mPipeLog;
}

void ClearPipeLog() {
    System& system = TheSystem();
    std::lock_guard lock(system.mMutex);
    system.mPipeLog.clear();
}

ULONG PipePolicy(const std::string& path, UCHAR pipe, ULONG policy) {
    System& system = TheSystem();
    std::lock_guard lock(system.mMutex);
    const std::shared_ptr<Device> device = FindDevice(system, path);
    if (!device) {
        return 0;
    }
    // Uses find rather than the index operator, so looking at a policy does not create an entry;
    // an unset policy reads as 0.
    const auto found = device->mPolicies.find({pipe, policy});
    return found == device->mPolicies.end() ? 0 : found->second;
}

// Applies to later aborts only; reads that were already aborted keep their due time.
void SetAbortCompletionDelay(std::chrono::milliseconds delay) {
    System& system = TheSystem();
    std::lock_guard lock(system.mMutex);
    system.mAbortDelay = delay;
}

// To be called when an instrument has new data for reads it left pending. Clearing the flags under
// the lock guarantees that the host thread offers those reads to StreamIn again, in queue order.
void Wake() {
    System& system = TheSystem();
    {
        std::lock_guard lock(system.mMutex);
        for (const std::shared_ptr<Device>& device : system.mDevices) {
            for (auto& [pipe, reads] : device->mReads) {
                for (const std::unique_ptr<PendingRead>& read : reads) {
                    read->mHeld = false;
                }
            }
        }
    }
    system.mWork.notify_all();
}

// Shows what has not been released yet, such as handles left open after a device was closed.
// Pending reads are counted from the device queues, because they are not handles.
OpenObjects CountOpenObjects() {
    System& system = TheSystem();
    std::lock_guard lock(system.mMutex);
    OpenObjects open;
    for (const auto& [handle, object] : system.mObjects) {
        switch (object->mKind) {
            case ObjectKind::File:
                ++open.mFiles;
                break;
            case ObjectKind::WinUsb:
                ++open.mWinUsbHandles;
                break;
            case ObjectKind::Event:
                ++open.mEvents;
                break;
            case ObjectKind::DeviceInfoSet:
                ++open.mDeviceInfoSets;
                break;
        }
    }
    open.mLocalAllocations = static_cast<unsigned>(system.mLocalAllocations.size());
    for (const std::shared_ptr<Device>& device : system.mDevices) {
        for (const auto& [pipe, reads] : device->mReads) {
            open.mPendingReads += static_cast<unsigned>(reads.size());
        }
    }
    return open;
}

} // namespace FakeWin32

using namespace FakeWin32;
using namespace FakeWin32::Detail;

// --- Base services ------------------------------------------------------------------------------------------------

DWORD WINAPI GetLastError() {
    return tLastError;
}

void WINAPI SetLastError(DWORD error) {
    tLastError = error;
}

HANDLE WINAPI CreateFileA(LPCSTR fileName,
                          DWORD desiredAccess,
                          DWORD shareMode,
                          LPSECURITY_ATTRIBUTES,
                          DWORD creationDisposition,
                          DWORD flagsAndAttributes,
                          HANDLE) {
    System& system = TheSystem();
    std::lock_guard lock(system.mMutex);
    if (const std::optional<DWORD> error = TakeFailure(system, "CreateFileA")) {
        tLastError = *error;
        return INVALID_HANDLE_VALUE;
    }
    const std::shared_ptr<Device> device = fileName != nullptr ? FindDevice(system, fileName) : nullptr;
    // An unplugged device is reported like a path that never existed.
    if (!device || device->mUnplugged || creationDisposition != OPEN_EXISTING) {
        tLastError = ERROR_FILE_NOT_FOUND;
        return INVALID_HANDLE_VALUE;
    }
    // WinUSB needs read and write access and overlapped I/O; a device is opened by one process at a time.
    if ((desiredAccess & (GENERIC_READ | GENERIC_WRITE)) != (GENERIC_READ | GENERIC_WRITE) ||
        (flagsAndAttributes & FILE_FLAG_OVERLAPPED) == 0 || (shareMode & FILE_SHARE_WRITE) == 0) {
        tLastError = ERROR_INVALID_PARAMETER;
        return INVALID_HANDLE_VALUE;
    }
    if (device->mOpen) {
        tLastError = ERROR_SHARING_VIOLATION;
        return INVALID_HANDLE_VALUE;
    }
    // Set only after all checks have passed, so a refused open does not block the next one.
    device->mOpen = true;
    auto object = std::make_unique<Object>();
    object->mKind = ObjectKind::File;
    object->mDevice = device;
    tLastError = ERROR_SUCCESS;
    return AddObject(system, std::move(object));
}

// Closes files and events only; WinUSB handles and device information sets have their own release
// functions. An event whose handle is closed lives on while a queued read or a waiting thread
// holds it.
BOOL WINAPI CloseHandle(HANDLE handle) {
    System& system = TheSystem();
    std::lock_guard lock(system.mMutex);
    const auto found = system.mObjects.find(handle);
    if (found == system.mObjects.end() ||
        (found->second->mKind != ObjectKind::File && found->second->mKind != ObjectKind::Event)) {
        return Fail(ERROR_INVALID_HANDLE);
    }
    if (found->second->mKind == ObjectKind::File) {
        // Makes the device available to CreateFileA again.
        found->second->mDevice->mOpen = false;
    }
    system.mObjects.erase(found);
    return Succeed();
}

HANDLE WINAPI CreateEventA(LPSECURITY_ATTRIBUTES, BOOL manualReset, BOOL initialState, LPCSTR) {
    System& system = TheSystem();
    std::lock_guard lock(system.mMutex);
    if (const std::optional<DWORD> error = TakeFailure(system, "CreateEventA")) {
        tLastError = *error;
        return nullptr;
    }
    auto object = std::make_unique<Object>();
    object->mKind = ObjectKind::Event;
    object->mEvent = std::make_shared<Event>(manualReset != FALSE, initialState != FALSE);
    tLastError = ERROR_SUCCESS;
    return AddObject(system, std::move(object));
}

BOOL WINAPI SetEvent(HANDLE handle) {
    std::shared_ptr<Event> event;
    {
        System& system = TheSystem();
        std::lock_guard lock(system.mMutex);
        Object* object = FindObject(system, handle, ObjectKind::Event);
        if (object == nullptr) {
            return Fail(ERROR_INVALID_HANDLE);
        }
        // The shared pointer keeps the event alive after the lock is dropped, even if another
        // thread closes the handle meanwhile.
        event = object->mEvent;
    }
    event->Set();
    return Succeed();
}

// Only events can be waited for here; other handles give WAIT_FAILED.
DWORD WINAPI WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
    std::shared_ptr<Event> event;
    {
        System& system = TheSystem();
        std::lock_guard lock(system.mMutex);
        Object* object = FindObject(system, handle, ObjectKind::Event);
        if (object == nullptr) {
            tLastError = ERROR_INVALID_HANDLE;
            return WAIT_FAILED;
        }
        event = object->mEvent;
    }
    // Waits without the system lock. Holding it would stop the host thread from completing the
    // very read that is awaited.
    return event->Wait(milliseconds) ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
}

HANDLE WINAPI GetCurrentThread() {
    // The pseudo handle that always means the calling thread.
    return reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-2));
}

// Records the priority for GetThreadPriority to report; the real scheduling is unchanged.
BOOL WINAPI SetThreadPriority(HANDLE thread, int priority) {
    if (thread != GetCurrentThread()) {
        return Fail(ERROR_INVALID_HANDLE);
    }
    tThreadPriority = priority;
    return Succeed();
}

int WINAPI GetThreadPriority(HANDLE thread) {
    return thread == GetCurrentThread() ? tThreadPriority : 0x7FFFFFFF;
}

HLOCAL WINAPI LocalAlloc(unsigned int flags, size_t bytes) {
    System& system = TheSystem();
    std::lock_guard lock(system.mMutex);
    if (const std::optional<DWORD> error = TakeFailure(system, "LocalAlloc")) {
        tLastError = *error;
        return nullptr;
    }
    // At least one byte is requested, so a size of 0 does not come back as a null pointer that
    // looks like a failure.
    void* memory = (flags & LMEM_ZEROINIT) != 0 ? std::calloc(1, std::max<size_t>(bytes, 1))
                                                : std::malloc(std::max<size_t>(bytes, 1));
    system.mLocalAllocations.emplace(memory, bytes);
    return memory;
}

// Follows the Win32 convention: null means success, and the handle itself comes back when it
// cannot be freed.
HLOCAL WINAPI LocalFree(HLOCAL memory) {
    if (memory == nullptr) {
        return nullptr;
    }
    System& system = TheSystem();
    std::lock_guard lock(system.mMutex);
    const auto found = system.mLocalAllocations.find(memory);
    if (found == system.mLocalAllocations.end()) {
        tLastError = ERROR_INVALID_HANDLE;
        return memory;
    }
    system.mLocalAllocations.erase(found);
    std::free(memory);
    return nullptr;
}

DWORD WINAPI FormatMessageA(DWORD flags, LPCVOID, DWORD messageId, DWORD, LPSTR buffer, DWORD size, va_list*) {
    const char* text = (flags & FORMAT_MESSAGE_FROM_SYSTEM) != 0 ? MessageText(messageId) : nullptr;
    if (text == nullptr || buffer == nullptr) {
        tLastError = 317; // no message for this number
        return 0;
    }
    // Excludes the terminator: "The file was not found.\r\n" returns 25 and needs a buffer of 26.
    const DWORD length = static_cast<DWORD>(std::strlen(text));
    if ((flags & FORMAT_MESSAGE_ALLOCATE_BUFFER) != 0) {
        // In this mode buffer is really the address of a pointer that receives the allocation,
        // which the caller releases with LocalFree. LocalAlloc takes the system lock itself, so
        // this function must not hold it; a scripted LocalAlloc failure shows up here with its
        // error already set.
        auto* allocated = static_cast<LPSTR>(LocalAlloc(LMEM_FIXED, length + 1));
        if (allocated == nullptr) {
            return 0;
        }
        std::memcpy(allocated, text, length + 1);
        *reinterpret_cast<LPSTR*>(buffer) = allocated;
        return length;
    }
    if (size < length + 1) {
        tLastError = ERROR_INSUFFICIENT_BUFFER;
        return 0;
    }
    std::memcpy(buffer, text, length + 1);
    return length;
}

// --- WinUSB -------------------------------------------------------------------------------------------------------

BOOL WINAPI WinUsb_Initialize(HANDLE deviceHandle, PWINUSB_INTERFACE_HANDLE interfaceHandle) {
    System& system = TheSystem();
    std::lock_guard lock(system.mMutex);
    if (const std::optional<DWORD> error = TakeFailure(system, "WinUsb_Initialize")) {
        return Fail(*error);
    }
    Object* file = FindObject(system, deviceHandle, ObjectKind::File);
    if (file == nullptr || interfaceHandle == nullptr) {
        return Fail(ERROR_INVALID_HANDLE);
    }
    auto object = std::make_unique<Object>();
    object->mKind = ObjectKind::WinUsb;
    object->mDevice = file->mDevice;
    *interfaceHandle = AddObject(system, std::move(object));
    return Succeed();
}

// Reads in progress belong to the device, not to this handle, so freeing it neither cancels nor
// completes them. Abort the pipe first, while there is still a handle to do it with.
BOOL WINAPI WinUsb_Free(WINUSB_INTERFACE_HANDLE interfaceHandle) {
    System& system = TheSystem();
    std::lock_guard lock(system.mMutex);
    if (FindObject(system, interfaceHandle, ObjectKind::WinUsb) == nullptr) {
        return Fail(ERROR_INVALID_HANDLE);
    }
    system.mObjects.erase(interfaceHandle);
    return Succeed();
}

BOOL WINAPI WinUsb_QueryInterfaceSettings(WINUSB_INTERFACE_HANDLE interfaceHandle,
                                          UCHAR alternateSetting,
                                          PUSB_INTERFACE_DESCRIPTOR descriptor) {
    System& system = TheSystem();
    std::lock_guard lock(system.mMutex);
    if (const std::optional<DWORD> error = TakeFailure(system, "WinUsb_QueryInterfaceSettings")) {
        return Fail(*error);
    }
    Device* device = WinUsbDevice(system, interfaceHandle);
    if (device == nullptr) {
        return FALSE;
    }
    // Only alternate setting 0 exists; asking for the next one ends an enumeration in the usual
    // way.
    if (alternateSetting != 0 || descriptor == nullptr) {
        return Fail(ERROR_NO_MORE_ITEMS);
    }
    *descriptor = USB_INTERFACE_DESCRIPTOR{9, 4, 0, 0, static_cast<UCHAR>(device->mSpec.mPipes.size()), 0xFF, 0, 0, 0};
    return Succeed();
}

BOOL WINAPI WinUsb_QueryPipe(WINUSB_INTERFACE_HANDLE interfaceHandle,
                             UCHAR alternateSetting,
                             UCHAR pipeIndex,
                             PWINUSB_PIPE_INFORMATION pipeInformation) {
    System& system = TheSystem();
    std::lock_guard lock(system.mMutex);
    if (const std::optional<DWORD> error = TakeFailure(system, "WinUsb_QueryPipe")) {
        return Fail(*error);
    }
    Device* device = WinUsbDevice(system, interfaceHandle);
    if (device == nullptr) {
        return FALSE;
    }
    // pipeIndex is the position in the interface, from 0 to one less than the number of pipes,
    // unlike the pipe address other functions take.
    if (alternateSetting != 0 || pipeIndex >= device->mSpec.mPipes.size() || pipeInformation == nullptr) {
        return Fail(ERROR_NO_MORE_ITEMS);
    }
    const PipeSpec& pipe = device->mSpec.mPipes[pipeIndex];
    *pipeInformation = WINUSB_PIPE_INFORMATION{pipe.mType, pipe.mId, pipe.mMaxPacketSize, 0};
    return Succeed();
}

BOOL WINAPI WinUsb_GetPipePolicy(
    WINUSB_INTERFACE_HANDLE interfaceHandle, UCHAR pipeId, ULONG policyType, PULONG valueLength, PVOID value) {
    System& system = TheSystem();
    std::lock_guard lock(system.mMutex);
    LogPipe(system, "GetPipePolicy " + Hex(pipeId, 2) + " " + std::to_string(policyType));
    if (const std::optional<DWORD> error = TakeFailure(system, "WinUsb_GetPipePolicy")) {
        return Fail(*error);
    }
    Device* device = WinUsbDevice(system, interfaceHandle);
    if (device == nullptr) {
        return FALSE;
    }
    if (FindPipe(*device, pipeId) == nullptr || valueLength == nullptr || value == nullptr) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    // A policy that was never set is created here with the value 0.
    const ULONG current = device->mPolicies[{pipeId, policyType}];
    // Timeout and maximum transfer size are ULONG values of 4 bytes; other policies are single
    // bytes.
    const bool wide = policyType == PIPE_TRANSFER_TIMEOUT || policyType == MAXIMUM_TRANSFER_SIZE;
    const ULONG size = wide ? sizeof(ULONG) : sizeof(UCHAR);
    // valueLength works both ways: the buffer size on entry, the size needed or written on return.
    if (*valueLength < size) {
        *valueLength = size;
        return Fail(ERROR_INSUFFICIENT_BUFFER);
    }
    if (wide) {
        std::memcpy(value, &current, sizeof(current));
    } else {
        *static_cast<UCHAR*>(value) = static_cast<UCHAR>(current);
    }
    *valueLength = size;
    return Succeed();
}

BOOL WINAPI WinUsb_SetPipePolicy(
    WINUSB_INTERFACE_HANDLE interfaceHandle, UCHAR pipeId, ULONG policyType, ULONG valueLength, PVOID value) {
    System& system = TheSystem();
    std::lock_guard lock(system.mMutex);
    ULONG newValue = 0;
    const bool wide = policyType == PIPE_TRANSFER_TIMEOUT || policyType == MAXIMUM_TRANSFER_SIZE;
    // Decoded before validation so that the log can show it; a null pointer or wrong width is
    // logged as 0 and rejected below.
    if (value != nullptr && valueLength == (wide ? sizeof(ULONG) : sizeof(UCHAR))) {
        if (wide) {
            std::memcpy(&newValue, value, sizeof(newValue));
        } else {
            newValue = *static_cast<const UCHAR*>(value);
        }
    }
    LogPipe(system,
            "SetPipePolicy " + Hex(pipeId, 2) + " " + std::to_string(policyType) + " " + std::to_string(newValue));
    if (const std::optional<DWORD> error = TakeFailure(system, "WinUsb_SetPipePolicy")) {
        return Fail(*error);
    }
    Device* device = WinUsbDevice(system, interfaceHandle);
    if (device == nullptr) {
        return FALSE;
    }
    // The maximum transfer size is the driver's to say; policy values have their fixed widths.
    if (FindPipe(*device, pipeId) == nullptr || value == nullptr || policyType == MAXIMUM_TRANSFER_SIZE ||
        valueLength != (wide ? sizeof(ULONG) : sizeof(UCHAR))) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    // Stored for PipePolicy and WinUsb_GetPipePolicy to report; the transfer functions here do not
    // consult it.
    device->mPolicies[{pipeId, policyType}] = newValue;
    return Succeed();
}

namespace {

// A synchronous bulk transfer: checked and logged under the system lock, run on the instrument outside it.
template <typename Run>
BOOL SynchronousTransfer(WINUSB_INTERFACE_HANDLE interfaceHandle,
                         const char* function,
                         const std::string& logEntry,
                         UCHAR pipeId,
                         bool in,
                         PULONG lengthTransferred,
                         Run run) {
    System& system = TheSystem();
    // Holding a shared pointer keeps the instrument alive while it runs without the lock, even if
    // Reset drops the device meanwhile.
    std::shared_ptr<Instrument> instrument;
    {
        std::lock_guard lock(system.mMutex);
        LogPipe(system, logEntry);
        if (const std::optional<DWORD> error = TakeFailure(system, function)) {
            return Fail(*error);
        }
        Device* device = WinUsbDevice(system, interfaceHandle);
        if (device == nullptr) {
            return FALSE;
        }
        // Bit 0x80 of a USB endpoint address marks the IN direction, so 0x81 can be read but not
        // written, and 0x01 the reverse.
        if (FindPipe(*device, pipeId) == nullptr || ((pipeId & 0x80) != 0) != in) {
            return Fail(ERROR_INVALID_PARAMETER);
        }
        instrument = device->mSpec.mInstrument;
    }
    // Because the lock is free here, the instrument may block or call Wake without stopping the
    // rest of the system.
    const TransferResult result = instrument ? run(*instrument) : TransferResult::Failed(ERROR_GEN_FAILURE);
    // Written for failed transfers as well, so a caller can see how much went through before the
    // error.
    if (lengthTransferred != nullptr) {
        *lengthTransferred = result.mTransferred;
    }
    return result.mSucceeded ? Succeed() : Fail(result.mError);
}

} // namespace

BOOL WINAPI WinUsb_ReadPipe(WINUSB_INTERFACE_HANDLE interfaceHandle,
                            UCHAR pipeId,
                            PUCHAR buffer,
                            ULONG bufferLength,
                            PULONG lengthTransferred,
                            LPOVERLAPPED overlapped) {
    // Without an OVERLAPPED the read is synchronous: it goes to BulkIn in the calling thread and
    // bypasses the queue that StreamIn serves.
    if (overlapped == nullptr) {
        return SynchronousTransfer(
            interfaceHandle, "WinUsb_ReadPipe", "ReadPipe " + Hex(pipeId, 2) + " " + std::to_string(bufferLength),
            pipeId, true, lengthTransferred,
            [&](Instrument& instrument) { return instrument.BulkIn(pipeId, buffer, bufferLength); });
    }
    System& system = TheSystem();
    std::lock_guard lock(system.mMutex);
    LogPipe(system, "ReadPipe " + Hex(pipeId, 2) + " " + std::to_string(bufferLength) + " overlapped");
    if (const std::optional<DWORD> error = TakeFailure(system, "WinUsb_ReadPipe")) {
        return Fail(*error);
    }
    Device* device = WinUsbDevice(system, interfaceHandle);
    if (device == nullptr) {
        return FALSE;
    }
    // Reads finish by signalling, so an OVERLAPPED without an open event is refused.
    Object* event = FindObject(system, overlapped->hEvent, ObjectKind::Event);
    if (FindPipe(*device, pipeId) == nullptr || (pipeId & 0x80) == 0 || event == nullptr || buffer == nullptr) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    // Marked pending before the host thread can see the read; the lock held here keeps it out
    // until the entry is complete.
    overlapped->Internal = kPending;
    overlapped->InternalHigh = 0;
    // The entry shares the event itself rather than its handle. lengthTransferred is not written
    // in this mode; the count comes from WinUsb_GetOverlappedResult.
    device->mReads[pipeId].push_back(std::make_unique<PendingRead>(
        PendingRead{device, pipeId, buffer, bufferLength, overlapped, event->mEvent, false, std::nullopt, {}}));
    system.StartHostThread();
    system.mWork.notify_all();
    // An accepted overlapped read always reports FALSE with ERROR_IO_PENDING, even if data is
    // ready, so callers have to treat that error as success.
    return Fail(ERROR_IO_PENDING);
}

BOOL WINAPI WinUsb_WritePipe(WINUSB_INTERFACE_HANDLE interfaceHandle,
                             UCHAR pipeId,
                             PUCHAR buffer,
                             ULONG bufferLength,
                             PULONG lengthTransferred,
                             LPOVERLAPPED overlapped) {
    if (overlapped != nullptr) {
        return Fail(ERROR_INVALID_PARAMETER); // the transport writes only synchronously
    }
    return SynchronousTransfer(
        interfaceHandle, "WinUsb_WritePipe", "WritePipe " + Hex(pipeId, 2) + " " + std::to_string(bufferLength), pipeId,
        false, lengthTransferred,
        [&](Instrument& instrument) { return instrument.BulkOut(pipeId, buffer, bufferLength); });
}

BOOL WINAPI WinUsb_ControlTransfer(WINUSB_INTERFACE_HANDLE interfaceHandle,
                                   WINUSB_SETUP_PACKET setupPacket,
                                   PUCHAR buffer,
                                   ULONG bufferLength,
                                   PULONG lengthTransferred,
                                   LPOVERLAPPED overlapped) {
    System& system = TheSystem();
    std::shared_ptr<Instrument> instrument;
    {
        std::lock_guard lock(system.mMutex);
        LogPipe(system, "ControlTransfer " + Hex(setupPacket.RequestType, 2) + " " + Hex(setupPacket.Request, 2) + " " +
                            Hex(setupPacket.Value, 4) + " " + Hex(setupPacket.Index, 4) + " " +
                            std::to_string(setupPacket.Length));
        if (const std::optional<DWORD> error = TakeFailure(system, "WinUsb_ControlTransfer")) {
            return Fail(*error);
        }
        Device* device = WinUsbDevice(system, interfaceHandle);
        if (device == nullptr) {
            return FALSE;
        }
        // The buffer must hold the length named in the setup packet, and may be null only when it
        // is empty.
        if (overlapped != nullptr || bufferLength < setupPacket.Length || (buffer == nullptr && bufferLength != 0)) {
            return Fail(ERROR_INVALID_PARAMETER);
        }
        instrument = device->mSpec.mInstrument;
    }
    // The instrument is given the packet's length, not the buffer's: a packet asking for 8 bytes
    // with a 64-byte buffer passes 8.
    const TransferResult result = instrument ? instrument->Control(setupPacket, buffer, setupPacket.Length)
                                             : TransferResult::Failed(ERROR_GEN_FAILURE);
    if (lengthTransferred != nullptr) {
        *lengthTransferred = result.mTransferred;
    }
    return result.mSucceeded ? Succeed() : Fail(result.mError);
}

BOOL WINAPI WinUsb_GetDescriptor(WINUSB_INTERFACE_HANDLE interfaceHandle,
                                 UCHAR descriptorType,
                                 UCHAR index,
                                 USHORT,
                                 PUCHAR buffer,
                                 ULONG bufferLength,
                                 PULONG lengthTransferred) {
    System& system = TheSystem();
    std::lock_guard lock(system.mMutex);
    if (const std::optional<DWORD> error = TakeFailure(system, "WinUsb_GetDescriptor")) {
        return Fail(*error);
    }
    if (WinUsbDevice(system, interfaceHandle) == nullptr) {
        return FALSE;
    }
    if (descriptorType != USB_DEVICE_DESCRIPTOR_TYPE || index != 0 || buffer == nullptr ||
        lengthTransferred == nullptr) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    const UCHAR descriptor[18] = {18, 1, 0x00, 0x02, 0, 0, 0, 64, 0xA9, 0x21, 0x01, 0x10, 0, 1, 1, 2, 0, 1};
    // A shorter buffer gets a truncated descriptor and still succeeds; one of 8 bytes receives the
    // first 8 and reports 8.
    const ULONG length = std::min<ULONG>(bufferLength, sizeof(descriptor));
    std::memcpy(buffer, descriptor, length);
    *lengthTransferred = length;
    return Succeed();
}

// Success means only that cancellation was requested, and it is also returned when nothing is
// pending. The caller must keep buffers and OVERLAPPEDs until each event is signalled, which
// SetAbortCompletionDelay can postpone.
BOOL WINAPI WinUsb_AbortPipe(WINUSB_INTERFACE_HANDLE interfaceHandle, UCHAR pipeId) {
    System& system = TheSystem();
    std::lock_guard lock(system.mMutex);
    LogPipe(system, "AbortPipe " + Hex(pipeId, 2));
    if (const std::optional<DWORD> error = TakeFailure(system, "WinUsb_AbortPipe")) {
        return Fail(*error);
    }
    Device* device = WinUsbDevice(system, interfaceHandle);
    if (device == nullptr) {
        return FALSE;
    }
    if (FindPipe(*device, pipeId) == nullptr) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    // Cancelled reads complete later, on the host thread, as they do on the real system.
    ForceCompletion(system, *device, pipeId, ERROR_OPERATION_ABORTED, system.mAbortDelay);
    return Succeed();
}

BOOL WINAPI WinUsb_ResetPipe(WINUSB_INTERFACE_HANDLE interfaceHandle, UCHAR pipeId) {
    System& system = TheSystem();
    std::lock_guard lock(system.mMutex);
    LogPipe(system, "ResetPipe " + Hex(pipeId, 2));
    if (const std::optional<DWORD> error = TakeFailure(system, "WinUsb_ResetPipe")) {
        return Fail(*error);
    }
    Device* device = WinUsbDevice(system, interfaceHandle);
    if (device == nullptr) {
        return FALSE;
    }
    // Only checks the pipe; queued reads and policies are unaffected.
    return FindPipe(*device, pipeId) != nullptr ? Succeed() : Fail(ERROR_INVALID_PARAMETER);
}

BOOL WINAPI WinUsb_GetOverlappedResult(WINUSB_INTERFACE_HANDLE interfaceHandle,
                                       LPOVERLAPPED overlapped,
                                       LPDWORD numberOfBytesTransferred,
                                       BOOL wait) {
    System& system = TheSystem();
    std::unique_lock lock(system.mMutex);
    // Checks the handle without asking whether the device is plugged in, so results of reads ended
    // by an unplug can still be collected.
    if (FindObject(system, interfaceHandle, ObjectKind::WinUsb) == nullptr || overlapped == nullptr ||
        numberOfBytesTransferred == nullptr) {
        return Fail(ERROR_INVALID_HANDLE);
    }
    if (overlapped->Internal == kPending) {
        if (!wait) {
            return Fail(ERROR_IO_INCOMPLETE);
        }
        // The handle is copied and the lock released for the wait, because the host thread needs
        // the lock to finish the read. The wait consumes the signal of an auto-reset event.
        HANDLE event = overlapped->hEvent;
        lock.unlock();
        WaitForSingleObject(event, INFINITE);
        lock.lock();
    }
    *numberOfBytesTransferred = static_cast<DWORD>(overlapped->InternalHigh);
    // A cancelled read gives FALSE with ERROR_OPERATION_ABORTED and a count of 0, since the host
    // thread stores no bytes for failures.
    return overlapped->Internal == ERROR_SUCCESS ? Succeed() : Fail(static_cast<DWORD>(overlapped->Internal));
}

// --- SetupAPI -----------------------------------------------------------------------------------------------------

HDEVINFO WINAPI SetupDiGetClassDevsA(const GUID* classGuid, PCSTR, HWND, DWORD flags) {
    System& system = TheSystem();
    std::lock_guard lock(system.mMutex);
    if ((flags & DIGCF_DEVICEINTERFACE) != 0) {
        // Counted under its own name and before any scripted failure, so interface listings can be
        // told apart from other calls of this function.
        ++system.mCalls[kInterfaceListing];
        system.mCallMade.notify_all();
    }
    if (const std::optional<DWORD> error = TakeFailure(system, "SetupDiGetClassDevsA")) {
        tLastError = *error;
        return INVALID_HANDLE_VALUE;
    }
    if (classGuid == nullptr) {
        tLastError = ERROR_INVALID_PARAMETER;
        return INVALID_HANDLE_VALUE;
    }
    auto set = std::make_unique<Object>();
    set->mKind = ObjectKind::DeviceInfoSet;
    // The set is a snapshot holding shared pointers: devices unplugged or hidden later stay in it,
    // and new ones do not appear until the next listing.
    if ((flags & DIGCF_DEVICEINTERFACE) != 0) {
        for (const std::shared_ptr<Device>& device : system.mDevices) {
            if (!device->mUnplugged && !device->mHidden && SameGuid(device->mSpec.mInterfaceGuid, *classGuid)) {
                set->mInterfaces.push_back(device);
            }
        }
    } else if (SameGuid(*classGuid, kUsbSetupClass)) {
        for (size_t i = 0; i < system.mNodes.size(); ++i) {
            set->mNodes.push_back(static_cast<DEVINST>(i + 1));
        }
    }
    tLastError = ERROR_SUCCESS;
    return AddObject(system, std::move(set));
}

BOOL WINAPI SetupDiDestroyDeviceInfoList(HDEVINFO deviceInfoSet) {
    System& system = TheSystem();
    std::lock_guard lock(system.mMutex);
    if (FindObject(system, deviceInfoSet, ObjectKind::DeviceInfoSet) == nullptr) {
        return Fail(ERROR_INVALID_HANDLE);
    }
    system.mObjects.erase(deviceInfoSet);
    return Succeed();
}

BOOL WINAPI SetupDiEnumDeviceInterfaces(HDEVINFO deviceInfoSet,
                                        PSP_DEVINFO_DATA,
                                        const GUID* interfaceClassGuid,
                                        DWORD memberIndex,
                                        PSP_DEVICE_INTERFACE_DATA deviceInterfaceData) {
    System& system = TheSystem();
    std::lock_guard lock(system.mMutex);
    if (const std::optional<DWORD> error = TakeFailure(system, "SetupDiEnumDeviceInterfaces")) {
        return Fail(*error);
    }
    Object* set = FindObject(system, deviceInfoSet, ObjectKind::DeviceInfoSet);
    if (set == nullptr) {
        return Fail(ERROR_INVALID_HANDLE);
    }
    // The caller must fill in cbSize before the call, as with the real API.
    if (deviceInterfaceData == nullptr || deviceInterfaceData->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA) ||
        interfaceClassGuid == nullptr) {
        return Fail(ERROR_INVALID_USER_BUFFER);
    }
    if (memberIndex >= set->mInterfaces.size()) {
        return Fail(ERROR_NO_MORE_ITEMS);
    }
    deviceInterfaceData->InterfaceClassGuid = set->mInterfaces[memberIndex]->mSpec.mInterfaceGuid;
    deviceInterfaceData->Flags = 1; // active
    // Remembers the position in the set; SetupDiGetDeviceInterfaceDetailA uses it to find the
    // device again.
    deviceInterfaceData->Reserved = memberIndex;
    return Succeed();
}

BOOL WINAPI SetupDiGetDeviceInterfaceDetailA(HDEVINFO deviceInfoSet,
                                             PSP_DEVICE_INTERFACE_DATA deviceInterfaceData,
                                             PSP_DEVICE_INTERFACE_DETAIL_DATA_A detail,
                                             DWORD detailSize,
                                             PDWORD requiredSize,
                                             PSP_DEVINFO_DATA) {
    System& system = TheSystem();
    std::lock_guard lock(system.mMutex);
    // A size query without a buffer is neither counted nor failed, so a scripted failure meets the
    // call that fetches the path.
    if (detail != nullptr) {
        if (const std::optional<DWORD> error = TakeFailure(system, "SetupDiGetDeviceInterfaceDetailA")) {
            return Fail(*error);
        }
    }
    Object* set = FindObject(system, deviceInfoSet, ObjectKind::DeviceInfoSet);
    if (set == nullptr) {
        return Fail(ERROR_INVALID_HANDLE);
    }
    if (deviceInterfaceData == nullptr || deviceInterfaceData->Reserved >= set->mInterfaces.size()) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    const std::string& path = set->mInterfaces[deviceInterfaceData->Reserved]->mSpec.mPath;
    // The fixed part before the path, the path and its terminator: with DevicePath at offset 4, a
    // path of 20 characters needs 25 bytes.
    const DWORD needed = static_cast<DWORD>(offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath) + path.size() + 1);
    if (requiredSize != nullptr) {
        *requiredSize = needed;
    }
    if (detail == nullptr || detailSize < needed) {
        return Fail(ERROR_INSUFFICIENT_BUFFER);
    }
    // cbSize has to be the size of the declared structure, not that of the larger buffer it lies
    // in; the buffer's size comes in as detailSize.
    if (detail->cbSize != sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A)) {
        return Fail(ERROR_INVALID_USER_BUFFER);
    }
    std::memcpy(detail->DevicePath, path.c_str(), path.size() + 1);
    return Succeed();
}

BOOL WINAPI SetupDiEnumDeviceInfo(HDEVINFO deviceInfoSet, DWORD memberIndex, PSP_DEVINFO_DATA deviceInfoData) {
    System& system = TheSystem();
    std::lock_guard lock(system.mMutex);
    Object* set = FindObject(system, deviceInfoSet, ObjectKind::DeviceInfoSet);
    if (set == nullptr) {
        return Fail(ERROR_INVALID_HANDLE);
    }
    if (deviceInfoData == nullptr || deviceInfoData->cbSize != sizeof(SP_DEVINFO_DATA)) {
        return Fail(ERROR_INVALID_USER_BUFFER);
    }
    // The end of the set is reported as ERROR_NO_MORE_ITEMS, which lets a caller count upwards
    // from 0 until it fails.
    if (memberIndex >= set->mNodes.size()) {
        return Fail(ERROR_NO_MORE_ITEMS);
    }
    FillMember(deviceInfoData, set->mNodes[memberIndex]);
    return Succeed();
}

BOOL WINAPI SetupDiGetDeviceRegistryPropertyA(HDEVINFO deviceInfoSet,
                                              PSP_DEVINFO_DATA deviceInfoData,
                                              DWORD property,
                                              PDWORD propertyRegDataType,
                                              BYTE* propertyBuffer,
                                              DWORD propertyBufferSize,
                                              PDWORD requiredSize) {
    System& system = TheSystem();
    std::lock_guard lock(system.mMutex);
    if (const std::optional<DWORD> error = TakeFailure(system, "SetupDiGetDeviceRegistryPropertyA")) {
        return Fail(*error);
    }
    const DeviceNode* node = NodeOfMember(system, deviceInfoSet, deviceInfoData);
    if (node == nullptr) {
        return FALSE;
    }
    // The description is the only property that is modelled.
    if (property != SPDRP_DEVICEDESC) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    // Filled in before the copy, so a call that only asks for the size learns the type as well.
    if (propertyRegDataType != nullptr) {
        *propertyRegDataType = 1; // a string
    }
    return CopyString(node->mDescription, reinterpret_cast<CHAR*>(propertyBuffer), propertyBufferSize, requiredSize);
}

BOOL WINAPI SetupDiGetDeviceInstanceIdA(HDEVINFO deviceInfoSet,
                                        PSP_DEVINFO_DATA deviceInfoData,
                                        PSTR deviceInstanceId,
                                        DWORD deviceInstanceIdSize,
                                        PDWORD requiredSize) {
    System& system = TheSystem();
    std::lock_guard lock(system.mMutex);
    if (const std::optional<DWORD> error = TakeFailure(system, "SetupDiGetDeviceInstanceIdA")) {
        return Fail(*error);
    }
    const DeviceNode* node = NodeOfMember(system, deviceInfoSet, deviceInfoData);
    if (node == nullptr) {
        return FALSE;
    }
    return CopyString(node->mInstanceId, deviceInstanceId, deviceInstanceIdSize, requiredSize);
}

BOOL WINAPI
SetupDiOpenDeviceInfoA(HDEVINFO deviceInfoSet, PCSTR deviceInstanceId, HWND, DWORD, PSP_DEVINFO_DATA deviceInfoData) {
    System& system = TheSystem();
    std::lock_guard lock(system.mMutex);
    if (const std::optional<DWORD> error = TakeFailure(system, "SetupDiOpenDeviceInfoA")) {
        return Fail(*error);
    }
    Object* set = FindObject(system, deviceInfoSet, ObjectKind::DeviceInfoSet);
    if (set == nullptr) {
        return Fail(ERROR_INVALID_HANDLE);
    }
    if (deviceInstanceId == nullptr || deviceInfoData == nullptr || deviceInfoData->cbSize != sizeof(SP_DEVINFO_DATA)) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    // Instance ids are compared without regard to case, unlike the device paths in FindDevice.
    const std::string wanted = Lower(deviceInstanceId);
    for (size_t i = 0; i < system.mNodes.size(); ++i) {
        if (Lower(system.mNodes[i].mInstanceId) == wanted) {
            const DEVINST node = static_cast<DEVINST>(i + 1);
            // Opening the same node twice must not list it twice when the set is enumerated.
            if (std::find(set->mNodes.begin(), set->mNodes.end(), node) == set->mNodes.end()) {
                set->mNodes.push_back(node);
            }
            FillMember(deviceInfoData, node);
            return Succeed();
        }
    }
    return Fail(ERROR_NO_MORE_ITEMS);
}

// --- Configuration manager ----------------------------------------------------------------------------------------

CONFIGRET WINAPI CM_Get_Parent(PDEVINST parent, DEVINST devInst, ULONG) {
    System& system = TheSystem();
    std::lock_guard lock(system.mMutex);
    // These functions return their status directly, so a scripted failure always appears as
    // CR_NO_SUCH_DEVNODE; its error code is dropped and the last error is unchanged.
    if (TakeFailure(system, "CM_Get_Parent")) {
        return CR_NO_SUCH_DEVNODE;
    }
    if (parent == nullptr || devInst == 0 || devInst > system.mNodes.size()) {
        return CR_INVALID_DEVNODE;
    }
    const DEVINST found = system.mNodes[devInst - 1].mParent;
    // A root has no parent, which ends a caller's walk up the tree.
    if (found == 0) {
        return CR_NO_SUCH_DEVNODE;
    }
    *parent = found;
    return CR_SUCCESS;
}

// Reports the length without the terminator, so a caller of CM_Get_Device_IDA should allow one
// more character.
CONFIGRET WINAPI CM_Get_Device_ID_Size(PULONG length, DEVINST devInst, ULONG) {
    System& system = TheSystem();
    std::lock_guard lock(system.mMutex);
    if (TakeFailure(system, "CM_Get_Device_ID_Size")) {
        return CR_NO_SUCH_DEVNODE;
    }
    if (length == nullptr || devInst == 0 || devInst > system.mNodes.size()) {
        return CR_INVALID_DEVNODE;
    }
    *length = static_cast<ULONG>(system.mNodes[devInst - 1].mInstanceId.size());
    return CR_SUCCESS;
}

CONFIGRET WINAPI CM_Get_Device_IDA(DEVINST devInst, PSTR buffer, ULONG bufferLength, ULONG) {
    System& system = TheSystem();
    std::lock_guard lock(system.mMutex);
    if (TakeFailure(system, "CM_Get_Device_IDA")) {
        return CR_NO_SUCH_DEVNODE;
    }
    if (buffer == nullptr || devInst == 0 || devInst > system.mNodes.size()) {
        return CR_INVALID_DEVNODE;
    }
    const std::string& id = system.mNodes[devInst - 1].mInstanceId;
    if (bufferLength < id.size()) {
        return CR_BUFFER_SMALL;
    }
    std::memcpy(buffer, id.data(), id.size());
    // The terminator is written only if there is room: an id of 8 characters in a buffer of 8
    // succeeds unterminated, while a buffer of 9 gets the terminator too.
    if (bufferLength > id.size()) {
        buffer[id.size()] = '\0';
    }
    return CR_SUCCESS;
}
