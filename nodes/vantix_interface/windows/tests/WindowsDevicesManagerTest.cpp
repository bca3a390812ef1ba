/*
 * Runs the Windows device manager against an emulated Win32 layer and checks what it tells its
 * owner, logs and leaves open as boards appear, fail, vanish and return. A test plugs boards into
 * FakeWin32, starts the manager with a one-millisecond poll, and waits for events or for whole
 * polls instead of sleeping. Callbacks run on the manager's poll thread and reach the test through
 * a mutex-guarded recorder, while call counters and captured log text show how often a path was
 * opened or reported. The last tests call the path listing directly, without a manager.
 */
#include "WinUsbTestBench.h"

#include "support/LockedStdoutCapture.h"
#include "support/Watchdog.h"
#include "vantix_interface/models/VantixAnalyzerDevice.h"
#include "vantix_interface/models/VantixDevice.h"
#include "vantix_interface/models/VantixTamselDevice.h"
#include "vantix_interface/testing/FakeDeviceHelpers.h"
#include "vantix_interface/usb/PlaceholderDeviceData.h"
#include "vantix_interface/windows/UnprogrammedFx3Device.h"
#include "vantix_interface/windows/WindowsDevicesManager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace WinUsbTestBench;
using testing::ElementsAre;
using testing::HasSubstr;

// Has to match the number of classes the manager lists in a poll: the tests turn listing counts
// into polls with it, so 18 listings stand for two polls.
constexpr unsigned kInterfaceClasses = 9;
const std::string kListCall = "SetupDiGetClassDevsA";
// The counter that measures how far the poll thread has come. Failed listings count too, whereas
// kListCall is the function name under which a failure is injected.
const std::string kListing = "interface listing";

// Takes the first row of the manager's own table with this type. A type without a row throws, so a
// mistaken test stops here instead of plugging a board in under a meaningless GUID.
GUID InterfaceOf(DeviceType type) {
    for (const WindowsDevicesManager::InterfaceClass& row : WindowsDevicesManager::InterfaceClasses()) {
        if (row.mType == type) {
            return row.mGuid;
        }
    }
    throw std::logic_error("no interface class of this type");
}

std::string Describe(DeviceId id) {
    return std::to_string(static_cast<int>(id.GetType())) + ":" + std::to_string(id.GetId());
}

// Each search resumes behind the previous match, so overlapping matches count once: "aa" occurs
// twice in "aaaa". The part must not be empty, or the search would find the same position for
// ever.
size_t Occurrences(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) {
        ++count;
    }
    return count;
}

// Blocks until at least `polls` whole polls have run after the call: a poll lists the nine interface classes, so of
// any 9 * polls + 9 consecutive listings after now, `polls` whole polls lie between the first and the last.
void WaitForPolls(unsigned polls) {
    // For one poll this waits for 9 + 9 + 1 = 19 more listings. Up to eight may belong to a poll
    // already under way, the next nine form a whole one, and the listings after it show that its
    // removals are done too. The sum holds only while listings succeed, since a failed one cuts
    // its poll short.
    const unsigned now = FakeWin32::CallCount(kListing);
    FakeWin32::WaitForCallCount(kListing, now + kInterfaceClasses * polls + kInterfaceClasses + 1);
}

// What the manager tells its owner, in order, as "connected 4:77", "disconnected 4:77", "gave up" (progress with done
// and no fraction) and "initial scan"; the device objects are kept only weakly.
class ManagerEvents {
public:
    // The callbacks capture this object, so it has to outlive the manager. Without
    // withDisconnected the disconnected function stays unset, which changes how the manager treats
    // a vanished device.
    void Attach(DevicesManager& manager, bool withDisconnected) {
        manager.SetDeviceConnectedCallback([this](DeviceId id, std::shared_ptr<GenericDevice> device) {
            Add("connected " + Describe(id), device);
        });
        if (withDisconnected) {
            manager.SetDeviceDisconnectedCallback([this](DeviceId id) { Add("disconnected " + Describe(id)); });
        }
        manager.SetConnectionProgressCallback([this](bool done, double fraction) {
            // Other progress reports are dropped; recorded, they would shift the event positions
            // and counts on which the tests rely.
            if (done && fraction == 0.0) {
                Add("gave up");
            }
        });
        manager.SetInitialScanCompleteCallback([this] {
            // Stored before the event is added, so a test that has seen "initial scan" reads the
            // final number. The poll thread is inside this callback and can make no further
            // listing meanwhile.
            mListingsAtInitialScan = FakeWin32::CallCount(kListing);
            Add("initial scan");
        });
    }

    // Returns a copy of everything told so far, which may be more than `count` events. There is no
    // timeout here: an event that does not come blocks the test.
    std::vector<std::string> WaitFor(size_t count) {
        std::unique_lock lock(mMutex);
        mChanged.wait(lock, [&] { return mEvents.size() >= count; });
        return mEvents;
    }
    // Blocks until `event` has been told.
    void WaitUntil(const std::string& event) {
        std::unique_lock lock(mMutex);
        // Searches the whole history, so an event told before the call satisfies it at once. It
        // therefore cannot wait for a second event with the same text.
        mChanged.wait(lock, [&] { return std::find(mEvents.begin(), mEvents.end(), event) != mEvents.end(); });
    }
    std::vector<std::string> Events() const {
        std::lock_guard lock(mMutex);
        return mEvents;
    }
    // The device object of the latest connection, while the manager holds it.
    std::shared_ptr<GenericDevice> LastDevice() const {
        std::lock_guard lock(mMutex);
        // Null once the device object is gone. The returned pointer keeps the object alive, so a
        // test that checks its release must not hold on to it.
        return mLastDevice.lock();
    }
    // How many listings had been made when the initial scan was reported: 9 per whole poll.
    unsigned ListingsAtInitialScan() const { return mListingsAtInitialScan.load(); }

private:
    void Add(std::string event, const std::shared_ptr<GenericDevice>& device = nullptr) {
        {
            // Event and device change under one lock, so whoever wakes for "connected ..." also
            // finds the matching device.
            std::lock_guard lock(mMutex);
            mEvents.push_back(std::move(event));
            // Events without a device leave the last one in place, so LastDevice() still works
            // after "initial scan".
            if (device) {
                mLastDevice = device;
            }
        }
        mChanged.notify_all();
    }

    // Guards the members below; a leaf lock, taken by the poll thread inside the manager's callbacks.
    mutable std::mutex mMutex;
    std::condition_variable mChanged;
    std::vector<std::string> mEvents;
    // Weak, so that recording a connection does not prolong the device's life; the check for open
    // handles in TearDown and the destruction test depend on that.
    std::weak_ptr<GenericDevice> mLastDevice;
    std::atomic<unsigned> mListingsAtInitialScan{0};
};

// A capture model that asks its device nothing: its id is chosen by the test.
class StubModel : public VantixAnalyzerDevice {
public:
    StubModel(std::shared_ptr<UsbDevice> usbDevice, DeviceId id) : VantixAnalyzerDevice(std::move(usbDevice)) {
        mDeviceId = id;
    }
    DeviceId GetDeviceId() override { return mDeviceId; }
    U32 GetInterfaceSpeed() override { return 1; }
    U32 GetLedType() override { return 0; }
    DeviceSettings GetDeviceSettings() override { return DeviceSettings(mDeviceId.GetType(), mDeviceId, false); }
    void StartSampling(DeviceSettings&) override {}
    void Stop() override {}
    void JoinStreamThreads() override {}
    // The unchecked cast holds because the open function set in Start() creates nothing but
    // TestWindowsUsbDevice objects.
    TestWindowsUsbDevice& Usb() { return static_cast<TestWindowsUsbDevice&>(*mUsbDevice); }
};

// Builds stub models (the blank boards as the real placeholder) with the id the test gave the path, or fails as told.
class StubModels {
public:
    // Has to come before the path is plugged in when the manager is already running, because the
    // poll thread may build the model at once.
    void SetId(const std::string& path, U64 id) {
        std::lock_guard lock(mMutex);
        mIds[path] = id;
    }
    // The function is run at every later build, on the poll thread and with the lock held, so it
    // must not call back into this object. An exception it throws releases the lock and leaves the
    // factory.
    void FailWith(std::function<void()> failure) {
        std::lock_guard lock(mMutex);
        mFailure = std::move(failure);
    }
    unsigned Builds() const { return mBuilds.load(); }

    WindowsDevicesManager::ModelFactory Factory() {
        return [this](DeviceType type, std::shared_ptr<UsbDevice> usbDevice, const auto&, bool)
                   -> std::shared_ptr<GenericDevice> {
            // Counted before the failure is run, so failed attempts are included and a retry of an
            // ignored path would show up.
            ++mBuilds;
            std::lock_guard lock(mMutex);
            if (mFailure) {
                mFailure();
            }
            // A blank board ignores the ids given by SetId and keeps the one its own class
            // reports.
            if (type == DeviceType::UnprogrammedFx3) {
                return std::make_shared<UnprogrammedFx3Device>(std::move(usbDevice));
            }
            // Copied out before the device is moved into the model below.
            const std::string path = static_cast<TestWindowsUsbDevice&>(*usbDevice).Path();
            const auto id = mIds.find(path);
            // A path without an id gets 1, so a Vantix4 that no test named is announced as
            // "connected 4:1".
            return std::make_shared<StubModel>(std::move(usbDevice), DeviceId(id != mIds.end() ? id->second : 1, type));
        };
    }

private:
    // Guards the ids and the failure; a leaf lock taken on the poll thread.
    std::mutex mMutex;
    std::map<std::string, U64> mIds;
    std::function<void()> mFailure;
    std::atomic<unsigned> mBuilds{0};
};

// Gives each test an empty fake system and a manager that it starts itself, normally after
// plugging in its boards. The helpers share the model factory, the event recorder and the captured
// log.
class WindowsDevicesManagerTest : public testing::Test {
protected:
    void SetUp() override { FakeWin32::Reset(); }
    void TearDown() override {
        // The manager goes first, so that everything it holds is closed before the open objects
        // are counted and the fake is reset.
        mManager.reset();
        EXPECT_EQ(FakeWin32::CountOpenObjects(), FakeWin32::OpenObjects{}) << "the manager left handles open";
        FakeWin32::Reset();
    }

    // A device of `type` under the interface class of `interfaceType` (the same by default).
    BenchDevice Plug(DeviceType type, const std::string& instance, bool firmwareInRam = true,
                     std::optional<DeviceType> interfaceType = std::nullopt) {
        BenchOptions options;
        options.mInstance = instance;
        // Board and interface class are chosen separately, so a Vantix4 board can appear under the
        // GUID of another type.
        options.mInterface = InterfaceOf(interfaceType.value_or(type));
        options.mFirmwareInRam = firmwareInRam;
        return AddDevice(type, options);
    }

    // Sets everything up before the poll thread runs: options first, then the callbacks, then the
    // start. With stubModels false the manager builds its own device objects, and the boards have
    // to answer their commands.
    void Start(bool stubModels = true, bool withDisconnected = true) {
        WindowsDevicesManager::Options options;
        // Short enough for a test to wait through several polls, or through twenty failing ones,
        // without noticeable delay.
        options.mPollPeriod = std::chrono::milliseconds(1);
        options.mOpenDevice = [](const std::string*, U32, const std::string& path, DeviceType type) {
            return std::make_shared<TestWindowsUsbDevice>(path, type);
        };
        if (stubModels) {
            options.mBuildModel = mModels.Factory();
        }
        mManager = std::make_unique<WindowsDevicesManager>(std::move(options));
        // Attached before Start(), because the first poll may already connect a device, and its
        // event would be lost.
        mEvents.Attach(*mManager, withDisconnected);
        mManager->Start();
    }

    std::string Log() const { return mLog.Text(); }

    TestSupport::Watchdog mWatchdog;
    // The emulated boards speak the placeholder device data.
    EmulatedBoardsAccepted mEmulatedBoards;
    TestSupport::LockedStdoutCapture mLog;
    StubModels mModels;
    ManagerEvents mEvents;
    // Declared last and so destroyed first: its callbacks and its model factory point into mEvents
    // and mModels.
    std::unique_ptr<WindowsDevicesManager> mManager;
};

TEST_F(WindowsDevicesManagerTest, NothingPresentEndsTheInitialScanWithTheFirstPoll) {
    Start();

    EXPECT_THAT(mEvents.WaitFor(1), ElementsAre("initial scan"));
    EXPECT_EQ(mEvents.ListingsAtInitialScan(), kInterfaceClasses);
    EXPECT_EQ(mManager->GetDeviceCount(), 0u);
}

// The boards are plugged in as tamsel, vantix, blank but announced as blank, vantix, tamsel, which
// shows that the order of the classes decides and not that of plugging in.
TEST_F(WindowsDevicesManagerTest, ConnectsTheDeviceObjectsOfThisBuildInInterfaceClassOrder) {
    const BenchDevice tamsel = Plug(DeviceType::Vantix4, "tamsel");
    const BenchDevice vantix = Plug(DeviceType::Vantix, "vantix");
    const BenchDevice blank = Plug(DeviceType::UnprogrammedFx3, "blank");
    // The real models query their board while they are built, so its firmware needs the answers
    // installed before the start.
    InstallModelCommands(tamsel.mInstrument->Firmware());
    InstallModelCommands(vantix.mInstrument->Firmware());
    Start(/*stubModels=*/false);

    const std::vector<std::string> events = mEvents.WaitFor(4);
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0], "connected 11:12345");
    // For the two real models just the type number before the colon is checked, not the id.
    EXPECT_THAT(events[1], HasSubstr("connected 0:"));
    EXPECT_THAT(events[2], HasSubstr("connected 4:"));
    EXPECT_EQ(events[3], "initial scan");
    EXPECT_EQ(mEvents.ListingsAtInitialScan(), kInterfaceClasses) << "every present device was up after one poll";
    EXPECT_EQ(mManager->GetDeviceCount(), 3u);
    // The Vantix4 is connected last, so it is the device recorded here.
    EXPECT_NE(dynamic_cast<VantixTamselDevice*>(mEvents.LastDevice().get()), nullptr);
    EXPECT_EQ(Occurrences(Log(), "Total AddNewDevice took "), 3u);
    EXPECT_THAT(Log(), testing::ContainsRegex("Total AddNewDevice took [0-9]+\\.[0-9]{6} seconds"));
}

TEST_F(WindowsDevicesManagerTest, ADeviceGettingItsFirmwareIsConnectedOnALaterPoll) {
    const BenchDevice device = Plug(DeviceType::Vantix4, "fresh", /*firmwareInRam=*/false);
    mModels.SetId(device.mPath, 77);
    Start();

    EXPECT_THAT(mEvents.WaitFor(2), ElementsAre("connected 4:77", "initial scan"));
    EXPECT_EQ(mEvents.ListingsAtInitialScan(), 2 * kInterfaceClasses)
        << "the first poll downloaded the firmware; the second found the device up";
    // One open to download the firmware and one to connect; a model is built only after the
    // second.
    EXPECT_EQ(FakeWin32::CallCount("CreateFileA"), 2u);
    EXPECT_EQ(mModels.Builds(), 1u);
}

TEST_F(WindowsDevicesManagerTest, AFailedOpenIgnoresThePathUntilItVanishes) {
    const BenchDevice device = Plug(DeviceType::Vantix4, "refused");
    // Only the first open fails. A second attempt would succeed and show up as another CreateFileA
    // call, so the count below proves that none is made.
    FakeWin32::FailCalls("CreateFileA", ERROR_ACCESS_DENIED);
    Start();

    EXPECT_THAT(mEvents.WaitFor(1), ElementsAre("gave up"));
    WaitForPolls(3);
    EXPECT_EQ(FakeWin32::CallCount("CreateFileA"), 1u) << "an ignored path is not tried again";
    EXPECT_EQ(Occurrences(Log(), "Connection Issue"), 1u);
    EXPECT_EQ(mManager->GetDeviceCount(), 0u);

    FakeWin32::HideFromEnumeration(device.mPath, true);
    // The path has to be absent for a whole poll, or the manager would not notice that it left and
    // would go on ignoring it.
    WaitForPolls(1);
    EXPECT_EQ(Occurrences(Log(), "Ignored device has been removed. path: " + device.mPath), 1u);
    FakeWin32::HideFromEnumeration(device.mPath, false);

    const std::vector<std::string> events = mEvents.WaitFor(2);
    EXPECT_EQ(events[1], "connected 4:1");
    EXPECT_EQ(FakeWin32::CallCount("CreateFileA"), 2u);
}

TEST_F(WindowsDevicesManagerTest, WhileTheDeviceDataArePlaceholdersARealInstrumentIsRefusedUnopened) {
    if (!kPlaceholderDeviceDataInPlace) {
        GTEST_SKIP() << "the maker's device data are in place";
    }
    // Overrides the fixture's acceptance of emulated boards until the end of this test, so that
    // the manager treats both boards as real instruments.
    const EmulatedBoardsAccepted realInstruments(false);
    const BenchDevice device = Plug(DeviceType::Vantix8, "real");
    const BenchDevice blank = Plug(DeviceType::UnprogrammedFx2, "blank");
    Start(/*stubModels=*/false);

    // One "gave up" for each of the two boards; refused boards do not hold up the end of the
    // initial scan.
    EXPECT_THAT(mEvents.WaitFor(3), ElementsAre("gave up", "gave up", "initial scan"));
    WaitForPolls(3);
    EXPECT_EQ(FakeWin32::CallCount("CreateFileA"), 0u) << "neither is opened, so nothing is sent to them";
    EXPECT_EQ(Occurrences(Log(), "Connection Issue"), 2u) << "an ignored path is not tried again";
    for (const auto& [type, path] : {std::pair{"Vantix8", device.mPath}, std::pair{"UnprogrammedFx2", blank.mPath}}) {
        EXPECT_EQ(Occurrences(Log(), std::string("Refusing the ") + type + " at " + path +
                                         ": the device data of this build (firmware, bitstreams, protocol constants) "
                                         "are placeholders ["),
                  1u);
    }
    EXPECT_EQ(mManager->GetDeviceCount(), 0u);
}

TEST_F(WindowsDevicesManagerTest, AnUnexpectedFailureOfTheOpenIsAFailedConnectionToo) {
    const BenchDevice device = Plug(DeviceType::Vantix4, "odd");
    WindowsDevicesManager::Options options;
    options.mPollPeriod = std::chrono::milliseconds(1);
    // Throws a plain std::runtime_error instead of a RecoverableException, so this covers the
    // handling of exception types the manager does not expect. Start() always installs a working
    // open function, hence the separate setup.
    options.mOpenDevice = [](const std::string*, U32, const std::string&, DeviceType) -> std::shared_ptr<UsbDevice> {
        throw std::runtime_error("no handles left");
    };
    mManager = std::make_unique<WindowsDevicesManager>(std::move(options));
    mEvents.Attach(*mManager, true);
    mManager->Start();

    EXPECT_EQ(mEvents.WaitFor(1).front(), "gave up");
    WaitForPolls(1);
    EXPECT_EQ(Occurrences(Log(), "Connection Issue"), 1u);
    EXPECT_THAT(Log(), HasSubstr("no handles left"));
}

// A model type and the line the manager logs when building that model fails.
struct ModelFailureCase {
    DeviceType mType;
    std::string mLogLine;

    // GoogleTest finds this by argument-dependent lookup and shows the log line as the parameter
    // of a failed case, instead of a dump of the object's bytes.
    friend void PrintTo(const ModelFailureCase& c, std::ostream* out) { *out << c.mLogLine; }
};

class WindowsDevicesManagerModelFailureTest : public WindowsDevicesManagerTest,
                                              public testing::WithParamInterface<ModelFailureCase> {};

TEST_P(WindowsDevicesManagerModelFailureTest, IgnoresThePathAndNamesTheModel) {
    Plug(GetParam().mType, "failing");
    // The open succeeds here and the failure comes later, while the model is being built.
    mModels.FailWith([] { throw RecoverableException("device gone"); });
    Start();

    EXPECT_EQ(mEvents.WaitFor(1).front(), "gave up");
    WaitForPolls(2);
    EXPECT_EQ(mModels.Builds(), 1u) << "an ignored path is not tried again";
    EXPECT_EQ(Occurrences(Log(), GetParam().mLogLine), 1u);
    EXPECT_EQ(mManager->GetDeviceCount(), 0u);
}

// The logged names differ from the enumerators, so each is spelled out: Vantix8 appears as "Vantix
// Orvane" and Vantix4 as "Vantix tamsel".
INSTANTIATE_TEST_SUITE_P(
    Models,
    WindowsDevicesManagerModelFailureTest,
    testing::Values(ModelFailureCase{DeviceType::Vantix, "Vantix disconnected during Vantix init"},
                    ModelFailureCase{DeviceType::Vantix16, "Vantix16 disconnected during Vantix16 init"},
                    ModelFailureCase{DeviceType::VantixPro8, "VantixPro 8 disconnected during VantixPro 8 init"},
                    ModelFailureCase{DeviceType::VantixPro16, "VantixPro 16 disconnected during VantixPro 16 init"},
                    ModelFailureCase{DeviceType::Vantix4, "Vantix tamsel disconnected during Vantix tamsel init"},
                    ModelFailureCase{DeviceType::Vantix8, "Vantix Orvane disconnected during Vantix Orvane init"}));

// Absence from the listing alone does not remove a device. The manager also asks it whether it is
// still there, and drops it once it no longer answers.
TEST_F(WindowsDevicesManagerTest, AVanishedDeviceThatStillAnswersStays) {
    const BenchDevice device = Plug(DeviceType::Vantix4, "flaky");
    mModels.SetId(device.mPath, 5);
    Start();
    mEvents.WaitFor(2);
    // This strong reference ends with the test body, before TearDown counts the open handles.
    const auto model = std::dynamic_pointer_cast<StubModel>(mEvents.LastDevice());
    ASSERT_NE(model, nullptr);

    FakeWin32::HideFromEnumeration(device.mPath, true);
    WaitForPolls(2);
    EXPECT_EQ(mManager->GetDeviceCount(), 1u);
    EXPECT_EQ(Occurrences(Log(), "False disconnect detected."), 0u) << "no stream was started on it";

    // Sets the mark that a real stream would leave. The next query that gets an answer clears it,
    // so the message appears once although two more polls follow.
    model->Usb().MarkStreamStarted();
    WaitForPolls(2);
    EXPECT_EQ(Occurrences(Log(), "False disconnect detected."), 1u) << "logged once per started stream";
    EXPECT_EQ(mManager->GetDeviceCount(), 1u);
    EXPECT_THAT(mEvents.Events(), ElementsAre("connected 4:5", "initial scan"));

    // Unlike hiding, unplugging also stops the device from answering, so now it is removed.
    FakeWin32::Unplug(device.mPath);
    EXPECT_THAT(mEvents.WaitFor(3), ElementsAre("connected 4:5", "initial scan", "disconnected 4:5"));
    // Lets the poll that told of the disconnection finish its work before the count and the log
    // are read.
    WaitForPolls(1);
    EXPECT_EQ(mManager->GetDeviceCount(), 0u);
    EXPECT_EQ(Occurrences(Log(), "Device Disconnected"), 1u);
    EXPECT_EQ(Occurrences(Log(), "connected device has been removed. path: " + device.mPath), 1u);
}

// A blank board (with a disconnected function set), or any device of a manager without one, goes as soon as its path
// does, although it still answers.
class WindowsDevicesManagerDropTest : public WindowsDevicesManagerTest, public testing::WithParamInterface<bool> {};

TEST_P(WindowsDevicesManagerDropTest, RemovesTheDeviceWithoutAskingIt) {
    const bool blank = GetParam();
    const BenchDevice device = Plug(blank ? DeviceType::UnprogrammedFx3 : DeviceType::Vantix4, "answering");
    // One parameter chooses both halves of a case: true is a blank board with a disconnected
    // function, false a Vantix4 without one.
    Start(/*stubModels=*/true, /*withDisconnected=*/blank);
    mEvents.WaitFor(2);

    FakeWin32::HideFromEnumeration(device.mPath, true);
    WaitForPolls(1);
    EXPECT_EQ(mManager->GetDeviceCount(), 0u);
    // The two events are the connection and the end of the initial scan.
    EXPECT_EQ(mEvents.Events().size(), 2u) << "no disconnected function is called";
    EXPECT_EQ(Occurrences(Log(), "connected device has been removed. path: " + device.mPath), 1u);
}

INSTANTIATE_TEST_SUITE_P(BlankBoardOrNoFunction, WindowsDevicesManagerDropTest, testing::Bool());

TEST_F(WindowsDevicesManagerTest, ADeviceOfTheClassWithoutFirmwareIsLeftAlone) {
    // That class's type has no firmware image and no device object.
    const BenchDevice unknown = Plug(DeviceType::Vantix4, "start", true, DeviceType::VantixStart);
    Start(/*stubModels=*/false);

    // No "gave up" comes first: a device of this class is passed over without counting as a failed
    // connection.
    EXPECT_THAT(mEvents.WaitFor(1), ElementsAre("initial scan"));
    WaitForPolls(2);
    EXPECT_EQ(mManager->GetDeviceCount(), 0u);
    EXPECT_THAT(mEvents.Events(), ElementsAre("initial scan"));
    EXPECT_EQ(FakeWin32::CallCount("CreateFileA"), 0u) << "it is not even opened";
    EXPECT_EQ(Occurrences(Log(), "ignored. path: " + unknown.mPath), 1u) << "logged once while it stays";
}

TEST_F(WindowsDevicesManagerTest, ALaterDeviceWithTheSameIdReplacesTheEarlierWhichIsLeftAloneWhileItStays) {
    const BenchDevice first = Plug(DeviceType::Vantix4, "first");
    const BenchDevice second = Plug(DeviceType::Vantix4, "second");
    mModels.SetId(first.mPath, 9);
    mModels.SetId(second.mPath, 9);
    Start();

    const std::vector<std::string> events = mEvents.WaitFor(2);
    EXPECT_EQ(events[0], "connected 4:9");
    EXPECT_EQ(events[1], "connected 4:9");
    // Both events have the same text, so the path of the device object is what tells the two
    // boards apart.
    const auto model = std::dynamic_pointer_cast<StubModel>(mEvents.LastDevice());
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(model->Usb().Path(), second.mPath);
    EXPECT_EQ(mManager->GetDeviceCount(), 1u);

    // The earlier device is not opened and set up again, to replace the later one in its turn, on every poll.
    const auto connections = [this] {
        // Counts the connections alone, because "initial scan" is also in the list.
        const std::vector<std::string> told = mEvents.Events();
        return std::count(told.begin(), told.end(), "connected 4:9");
    };
    WaitForPolls(3);
    EXPECT_EQ(FakeWin32::CallCount("CreateFileA"), 2u);
    EXPECT_EQ(mModels.Builds(), 2u);
    EXPECT_EQ(connections(), 2);

    // Once it has left, it is tried again when it comes back.
    FakeWin32::HideFromEnumeration(first.mPath, true);
    WaitForPolls(1);
    EXPECT_EQ(Occurrences(Log(), "Ignored device has been removed. path: " + first.mPath), 1u);
    EXPECT_EQ(mManager->GetDeviceCount(), 1u) << "the later device stays";
    FakeWin32::HideFromEnumeration(first.mPath, false);
    // WaitUntil() would return at once here, since the same event was told before. The count has
    // to reach three instead.
    while (connections() < 3) {
        WaitForPolls(1);
    }
    // The third open is that of the first board after its return.
    EXPECT_EQ(FakeWin32::CallCount("CreateFileA"), 3u);
}

TEST_F(WindowsDevicesManagerTest, AFailedListingRemovesNothingAndIsLoggedOnce) {
    const BenchDevice device = Plug(DeviceType::Vantix4, "kept");
    Start();
    mEvents.WaitFor(2);

    // From here on no poll gets to its removals; the device is gone and would otherwise be removed.
    FakeWin32::FailCalls(kListCall, ERROR_ACCESS_DENIED, 1000);
    FakeWin32::Unplug(device.mPath);
    // A failing poll makes one listing, not nine, so five more listings mean several failing
    // polls. WaitForPolls() would reckon with nine for each.
    FakeWin32::WaitForCallCount(kListing, FakeWin32::CallCount(kListing) + 5);
    EXPECT_EQ(mManager->GetDeviceCount(), 1u) << "a poll that could not list the devices removes none";
    EXPECT_EQ(mEvents.Events().size(), 2u);
    // Several polls fail with error 5, yet the message is logged once.
    EXPECT_EQ(Occurrences(Log(), "SetupDiGetClassDevs failed. last error: 5, Access was refused."), 1u);
}

TEST_F(WindowsDevicesManagerTest, TheInitialScanEndsByTheTwentiethPollWhenListingKeepsFailing) {
    FakeWin32::FailCalls(kListCall, ERROR_ACCESS_DENIED, 1000);
    Start();

    EXPECT_THAT(mEvents.WaitFor(1), ElementsAre("initial scan"));
    // Twenty polls of one listing each give 20; twenty successful ones would have made 180.
    EXPECT_EQ(mEvents.ListingsAtInitialScan(), 20u) << "each failed poll stops at its first listing";
}

TEST_F(WindowsDevicesManagerTest, DestructionReleasesTheDevicesWithoutAnnouncingThem) {
    Plug(DeviceType::Vantix4, "one");
    Plug(DeviceType::UnprogrammedFx3, "two");
    Start();
    mEvents.WaitFor(3);
    // The temporary pointer from LastDevice() ends with this statement, so afterwards no reference
    // of the test keeps the device alive.
    const std::weak_ptr<GenericDevice> device = mEvents.LastDevice();

    mManager.reset();

    EXPECT_TRUE(device.expired());
    // Two connections and the initial scan; destruction adds no disconnected event.
    EXPECT_EQ(mEvents.Events().size(), 3u);
}

// The poll thread connects and drops devices while the owner's thread adds and removes simulated devices and reads
// the device count: the device map is shared between them.
TEST_F(WindowsDevicesManagerTest, StressPhysicalAndSimulatedDevicesTogether) {
    constexpr int kRounds = 15;
    Start();
    mEvents.WaitFor(1);

    std::atomic<bool> done{false};
    std::thread owner([&] {
        // The flag is read between rounds, so each simulated device added is also removed before
        // the thread ends.
        for (U64 id = 1; !done.load(); ++id) {
            // Simulated ids have the type Vantix and the plugged boards Vantix4, so the two kinds
            // cannot replace each other in the map.
            const DeviceId simulated(id, DeviceType::Vantix);
            mManager->AddFakeVantixTamselDevice(simulated);
            // This thread's own simulated device is in the map until it is removed below, whatever
            // the poll thread does with the physical ones.
            EXPECT_GE(mManager->GetDeviceCount(), 1u);
            mManager->SetOverrideUsb2PowerLimit(id % 2 == 0);
            mManager->RemoveFakeDataDevice(simulated);
        }
    });
    for (int round = 0; round < kRounds; ++round) {
        const std::string instance = "round" + std::to_string(round);
        // The id first: the poll thread may connect the device as soon as it is plugged in.
        mModels.SetId(DevicePath(instance), 1000 + static_cast<U64>(round));
        const BenchDevice device = Plug(DeviceType::Vantix4, instance);
        const std::string connected = "connected 4:" + std::to_string(1000 + round);
        const std::string disconnected = "disconnected 4:" + std::to_string(1000 + round);
        mEvents.WaitUntil(connected);
        FakeWin32::Unplug(device.mPath);
        mEvents.WaitUntil(disconnected);
    }
    done.store(true);
    // Joined before the fixture destroys the manager, which the thread uses until its last round.
    owner.join();
    const std::vector<std::string> events = mEvents.Events();
    // The physical ids run from 1000 to 1014, so each starts with 1, and the type 4 keeps
    // simulated devices out of the count.
    EXPECT_EQ(std::count_if(events.begin(), events.end(), [](const std::string& e) { return e.starts_with("connected 4:1"); }),
              kRounds);
}

// --- Listing the present devices of an interface class ----------------------------------------------------------------

class EnumerateDevicePathsTest : public testing::Test {
protected:
    void SetUp() override { FakeWin32::Reset(); }
    void TearDown() override {
        EXPECT_EQ(FakeWin32::CountOpenObjects(), FakeWin32::OpenObjects{}) << "a set or a buffer was left behind";
        FakeWin32::Reset();
    }

    // Returns the paths in the order of plugging in, c, a, b, so that a sorted listing would not
    // match. The fourth board belongs to another class and must not turn up in the results.
    std::vector<std::string> PlugThree() {
        BenchOptions options;
        options.mInterface = InterfaceOf(DeviceType::Vantix16);
        std::vector<std::string> paths;
        for (const char* instance : {"c", "a", "b"}) {
            options.mInstance = instance;
            paths.push_back(AddDevice(DeviceType::Vantix16, options).mPath);
        }
        BenchOptions other;
        other.mInstance = "other";
        other.mInterface = InterfaceOf(DeviceType::Vantix);
        AddDevice(DeviceType::Vantix, other);
        return paths;
    }
};

TEST_F(EnumerateDevicePathsTest, ListsThePresentInterfacesOfTheClassInTheSystemsOrder) {
    const std::vector<std::string> paths = PlugThree();
    // Hides "a", the middle one, which leaves c and b.
    FakeWin32::HideFromEnumeration(paths[1], true);

    EXPECT_THAT(WindowsDevicesManager::EnumerateDevicePaths(InterfaceOf(DeviceType::Vantix16)),
                ElementsAre(paths[0], paths[2]));
    // A class without present devices gives an empty list, not an exception.
    EXPECT_TRUE(WindowsDevicesManager::EnumerateDevicePaths(InterfaceOf(DeviceType::VantixPro16)).empty());
}

TEST_F(EnumerateDevicePathsTest, AFailureOfTheFirstMemberIsAskedOnceMore) {
    const std::vector<std::string> paths = PlugThree();
    // Fails one call. The listing asks for the first member again and still returns all three
    // paths.
    FakeWin32::FailCalls("SetupDiEnumDeviceInterfaces", ERROR_GEN_FAILURE);

    EXPECT_EQ(WindowsDevicesManager::EnumerateDevicePaths(InterfaceOf(DeviceType::Vantix16)), paths);
}

// One injected failure: the first mSkip calls of mFunction succeed, then mCount calls fail with
// mError. With a skip of 2 and a count of 1, the third call fails.
struct ListingFailureCase {
    std::string mFunction;
    DWORD mError;
    unsigned mCount;
    unsigned mSkip;
    std::string mMessage;

    friend void PrintTo(const ListingFailureCase& c, std::ostream* out) { *out << c.mFunction << " " << c.mError; }
};

class EnumerateDevicePathsFailureTest : public EnumerateDevicePathsTest,
                                        public testing::WithParamInterface<ListingFailureCase> {};

TEST_P(EnumerateDevicePathsFailureTest, ThrowsTheSystemsTextAndFreesWhatItTook) {
    PlugThree();
    const ListingFailureCase& c = GetParam();
    FakeWin32::FailCalls(c.mFunction, c.mError, c.mCount, c.mSkip);

    try {
        WindowsDevicesManager::EnumerateDevicePaths(InterfaceOf(DeviceType::Vantix16));
        // Reached only if the listing returns normally. An exception of another type is not caught
        // below and fails the test as well.
        FAIL() << "no exception";
    } catch (const RecoverableException& error) {
        // The text before the colon is left open, but the message has to end exactly as given,
        // including the line break of the system's text. TearDown then checks that the device set
        // and the buffers were freed.
        EXPECT_THAT(error.what(), testing::EndsWith(": " + c.mMessage));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Failures,
    EnumerateDevicePathsFailureTest,
    testing::Values(
        ListingFailureCase{"SetupDiGetClassDevsA", ERROR_ACCESS_DENIED, 1, 0,
                           "SetupDiGetClassDevs failed. last error: 5, Access was refused.\r\n"},
        // The first member failing twice, and a later member failing once.
        ListingFailureCase{"SetupDiEnumDeviceInterfaces", ERROR_GEN_FAILURE, 2, 0,
                           "SetupDiEnumDeviceInterfaces failed; A device attached to the system does not work.\r\n"},
        ListingFailureCase{"SetupDiEnumDeviceInterfaces", ERROR_INVALID_PARAMETER, 1, 1,
                           "SetupDiEnumDeviceInterfaces failed; A parameter is wrong.\r\n"},
        ListingFailureCase{"LocalAlloc", ERROR_NOT_ENOUGH_MEMORY, 1, 1, "LocalAlloc failed;"},
        ListingFailureCase{"SetupDiGetDeviceInterfaceDetailA", ERROR_GEN_FAILURE, 1, 2,
                           "SetupDiGetDeviceInterfaceDetail failed; A device attached to the system does not work.\r\n"}));

} // namespace
