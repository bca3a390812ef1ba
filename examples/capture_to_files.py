#!/usr/bin/python3
"""Captures from an instrument through a running velocore server and writes each channel to a file.

    ./run.sh --port 8765                                  # in another terminal
    /usr/bin/python3 examples/capture_to_files.py --port 8765 --list
    /usr/bin/python3 examples/capture_to_files.py --port 8765 --seconds 2 --digital 0,1 --analog 0 --output capture
    /usr/bin/python3 examples/capture_to_files.py --port 8765 --seconds 600 --window 10 --analog 0

Without an instrument attached the server offers simulated ones; the default is the first one listed. A channel the
instrument lacks is refused before anything changes. The channels not asked for are switched off, and the rate is the
slowest the instrument offers for those channels unless --digital-rate and --analog-rate choose one. A capture whose
expected size exceeds the memory the machine has available is refused before it starts; --window keeps only the last
seconds of each channel in the server, so that a long capture holds no more than that. Progress is printed while the
capture runs and while the files are written.

Each digital channel k goes to digital-k.u64: the sample numbers of its transitions, counted from the file's first
sample, as unsigned 64-bit little-endian integers (the level before the first one is printed). Each analog channel k
goes to analog-k.f32: one 32-bit little-endian float per sample, the raw ADC count times --multiplier plus --offset.
Without --window the files start at sample 0; with it, at the time printed.

A capture that ends before its time (the server's capture memory floor ends it with OtherError when the machine runs
low on memory, an instrument's error with its own code) is noticed at once: the client says so on standard error with
the error the server reports, writes what the server stored to the files as after a normal end, and ends with exit
status 3. A capture that runs its time but is not stored whole (samples lost on their way to a store, as an edit of
the graph during the capture can lose them; the server's output names each loss) shows OtherError, which may come
only once the stores hold the capture: the client reads the error again then, says on standard error that the capture
is not stored whole, writes what the server stored to the files all the same, and ends with exit status 4.

Needs Debian's python3-websockets. The client deletes its session at the end; a close frame ends every session of
every client of the server, so run it against a server of its own. A failure, the server going away included, ends the
client with exit status 1 and one line on standard error; a file is reported as saved only when it holds samples.
"""

import argparse
import asyncio
import itertools
import json
import math
import os
import random
import sys
import time

import websockets

PREFIX = "Tervan::Graph::"
STATE = PREFIX + "GraphStateData"
EXPORT_RESULT = PREFIX + "ExportResultData"
CAPTURE, SPLIT = 1, 2
# How long the stores may take, after the capture ends, to store what was still on its way to them (seconds): a busy
# machine may leave a backlog of many seconds.
STORED_TIMEOUT = 300.0

# The server's memory per stored sample (docs/operations.md, under Memory): an analog sample takes 2.55 bytes in its
# store, measured with bench/capture_memory_growth.py (Release build), and the process grows by about as much; a
# digital channel is run-length encoded, so its size follows its transitions rather than its rate: at most 1.24 bytes
# per sample, for a signal that changes at every sample, next to nothing for the simulated instruments' signals. The
# estimate counts a digital sample at that bound.
ANALOG_BYTES_PER_SAMPLE = 2.6
DIGITAL_BYTES_PER_SAMPLE = 1.24


# The exit statuses of a capture whose files hold less than was asked for, written all the same: one that ended before
# its time, and one that ran its time but is not stored whole.
ENDED_EARLY, NOT_STORED_WHOLE = 3, 4


class Failure(Exception):
    """Ends the client with exit status 1 and the message as its one line on standard error."""


class Incomplete(Exception):
    """Ends the client with exit status `status` (ENDED_EARLY or NOT_STORED_WHOLE) once the files are written."""

    def __init__(self, status):
        super().__init__(status)
        self.status = status


def add_node(node_id, name, kind):
    return {"type": PREFIX + "GraphActions::AddNode", "id": node_id, "name": name, "nodeType": PREFIX + kind}


def add_pipe(pipe_id, source, target):
    """`source` and `target` are (node id, port name, port index); node 0 is the graph's own ports."""
    ends = [{"nodeId": node, "portName": port, "portIndex": index} for node, port, index in (source, target)]
    return {"type": PREFIX + "GraphActions::AddPipe", "id": pipe_id, "pipe": {"from": ends[0], "to": ends[1]}}


def connect_api(connection_id, store, consumer):
    return {"type": PREFIX + "GraphActions::ConnectApi", "id": connection_id,
            "connection": {"fromNodeId": store, "toNodeId": consumer, "toApiIndex": 0}}


def route(node_id, action):
    return {"type": PREFIX + "GraphActions::RouteAction", "nodeId": node_id, "action": action}


def graph_port(length, data_type):
    return {"length": length, "attachedIndexes": [], "supportedDataTypes": [PREFIX + data_type]}


def seconds(graph_time):
    return (graph_time["unixTimeMilliseconds"] + graph_time["fractionalMilliseconds"]) / 1000.0


def graph_time(value):
    """A time in seconds as the server writes times: whole and fractional milliseconds."""
    whole = math.floor(value * 1000.0)
    return {"unixTimeMilliseconds": whole, "fractionalMilliseconds": value * 1000.0 - whole}


def size(count):
    for unit, scale in (("GB", 1e9), ("MB", 1e6)):
        if count >= scale:
            return "%.*f %s" % (0 if count >= 10 * scale else 1, count / scale, unit)
    return "%.1f MB" % (count / 1e6)


class Channel:
    """One channel of the capture: its creator, store and exporter nodes, and the graph port index of its exports."""

    def __init__(self, kind, index, slot):
        self.kind, self.index, self.slot = kind, index, slot
        self.creator, self.store, self.exporter = 100 + 10 * slot, 101 + 10 * slot, 102 + 10 * slot
        self.file = "%s-%d.%s" % (kind.lower(), index, "u64" if kind == "Digital" else "f32")
        # With a rolling window: the earliest time the store still surely holds.
        self.kept_from = 0.0
        # The time the exported file starts at.
        self.begin = 0.0

    def actions(self):
        """The nodes and pipes: disaggregator output k (channel k) -> creator -> store, lent to the exporter."""
        name = "%s %d" % (self.kind.lower(), self.index)
        side = "digital-out" if self.kind == "Digital" else "analog-out"
        pipe = 100 + 10 * self.slot
        return [
            add_node(self.creator, name + " creator", self.kind + "CreatorNode"),
            add_node(self.store, name, self.kind + "Store"),
            add_node(self.exporter, name + " export", self.kind + "ExporterNode"),
            add_pipe(pipe, (SPLIT, side, self.index), (self.creator, "in", 0)),
            add_pipe(pipe + 1, (self.creator, "out", 0), (self.store, "in", 0)),
            add_pipe(pipe + 2, (0, "export", self.slot), (self.exporter, "in", 0)),
            add_pipe(pipe + 3, (self.exporter, "out", 0), (0, "exported", self.slot)),
            connect_api(self.slot + 1, self.store, self.exporter),
        ]


class Session:
    """One session of the server over one WebSocket connection; keeps the latest state the server published."""

    def __init__(self, connection, session_id):
        self.connection, self.id = connection, session_id
        self.state = None
        self.waiting = {}
        self.records = asyncio.Queue()
        self.ids = itertools.count(1)
        # What the client is doing, for the line that reports a lost connection.
        self.stage = "before the capture"

    async def receive(self):
        """Keeps the state and hands out answers until the connection closes, however it closes."""
        try:
            async for text in self.connection:
                self.take(json.loads(text)["contents"])
        except websockets.ConnectionClosed:
            pass

    def take(self, contents):
        if contents.get("meta", {}).get("sessionId") != self.id:
            return
        if contents.get("meta", {}).get("destination") == "Graph":
            self.records.put_nowait(contents)
            return
        # The answer to an action list is a state carrying the request's id in "requestId"; the states published
        # unasked have none.
        if contents["type"] == STATE:
            self.state = contents["graphState"]
            request_id = contents.get("requestId")
        else:
            request_id = contents.get("id")
        answered = self.waiting.pop(request_id, None)
        if answered is not None and not answered.done():
            answered.set_result(contents)

    async def request(self, contents, timeout=10.0):
        """Sends a server message and waits for its answer. A refused request gets none: the server's output says
        why."""
        request_id = next(self.ids)
        self.waiting[request_id] = asyncio.get_running_loop().create_future()
        await self.connection.send(json.dumps({"type": "request", "contents": {**contents, "id": request_id}}))
        try:
            return await asyncio.wait_for(self.waiting[request_id], timeout)
        except asyncio.TimeoutError:
            raise Failure("no answer to %s: the server's output says why" % contents["type"]) from None

    async def actions(self, actions):
        return await self.request({"type": PREFIX + "GraphActionData", "actions": actions,
                                   "meta": {"destination": "GraphServer", "sessionId": self.id}})

    async def push(self, port, index, record):
        meta = {"destination": "Graph", "sessionId": self.id, "portName": port, "portIndex": index}
        await self.connection.send(json.dumps({"type": "request", "contents": {**record, "meta": meta}}))

    def node(self, node_id):
        return (self.state or {}).get("graph", {}).get("nodes", {}).get(str(node_id), {})

    async def until(self, predicate, timeout, what):
        """Waits for a published state in which `predicate(self)` holds."""
        if not await self.holds_within(predicate, timeout):
            raise Failure("timed out waiting for " + what)

    async def holds_within(self, predicate, timeout):
        """Whether `predicate(self)` holds, at once or in a state published within `timeout` seconds."""
        deadline = time.monotonic() + timeout
        while not predicate(self):
            if time.monotonic() >= deadline:
                return False
            await asyncio.sleep(0.05)
        return True


def device_of(session, device_id):
    return next((device for device in session.node(CAPTURE).get("connectedDevices", [])
                 if device["deviceId"] == device_id), None)


def usable_channels(device):
    """The (type, index) pairs of the channels the instrument can capture."""
    return sorted((channel["type"], channel["index"]) for channel in device["capabilities"]["channelCapabilities"]
                  if channel.get("capability") != "HardwareDisabled")


def describe(device):
    settings, capabilities = device["settings"], device["capabilities"]
    origin = "simulated" if not capabilities["isPhysicalDevice"] else "real"
    lines = ["%s  %s (%s, %s)" % (device["deviceId"], device["name"], device["deviceType"], origin),
             "    channels: " + ", ".join("%s %d" % channel for channel in usable_channels(device)),
             "    sample rate: %s" % json.dumps(settings["sampleRate"])]
    return "\n".join(lines)




def check_channels(device, channels):
    """Refuses channels the instrument does not have (or has switched off in hardware), naming them."""
    usable = set(usable_channels(device))
    lacking = ["%s channel %d" % (channel.kind.lower(), channel.index) for channel in channels
               if (channel.kind, channel.index) not in usable]
    if lacking:
        raise Failure("the %s (%s) has no %s; --list shows its channels" % (
            device["name"], device["deviceId"], " and no ".join(lacking)))


async def choose_settings(session, device_id, wanted, arguments):
    """Switches on exactly the wanted channels, then sets the rate; returns the device as the server then lists it."""
    device = device_of(session, device_id)
    fixed = {(channel["type"], channel["index"]) for channel in device["capabilities"]["channelCapabilities"]
             if channel.get("capability") == "AlwaysEnabled"}
    enabled = [channel for channel in device["settings"]["enabledChannels"]
               if channel not in wanted and (channel["type"], channel["index"]) not in fixed]
    # One side at a time: each switch moves the rate to the nearest option for the channels left.
    for channel in [*wanted, *enabled]:
        await session.actions([route(CAPTURE, {"type": PREFIX + "DeviceAdapterActions::EnableChannel",
                                               "deviceId": device_id, "channel": channel,
                                               "enabled": channel in wanted})])
    device = device_of(session, device_id)
    missing = [channel for channel in wanted if channel not in device["settings"]["enabledChannels"]]
    if missing:
        raise Failure("the %s did not switch on %s: the server's output says why" % (
            device["name"], ", ".join("%s %d" % (channel["type"].lower(), channel["index"]) for channel in missing)))
    options = device["capabilities"]["sampleRateOptions"]
    if arguments.digital_rate is not None or arguments.analog_rate is not None:
        rate = {side: value for side, value in (("digital", arguments.digital_rate), ("analog", arguments.analog_rate))
                if value is not None}
    else:
        sides = {channel["type"].lower() for channel in wanted}
        fitting = [option for option in options if set(option) == sides]
        if not fitting:
            raise Failure("the device offers no rate for these channels")
        rate = min(fitting, key=lambda option: (option.get("digital", 0), option.get("analog", 0)))
    await session.actions([route(CAPTURE, {"type": PREFIX + "DeviceAdapterActions::SetSampleRate",
                                           "deviceId": device_id, **rate})])
    device = device_of(session, device_id)
    if device["settings"]["sampleRate"] != rate:
        raise Failure("the device does not offer %s; it offers: %s" % (
            json.dumps(rate), "; ".join(sorted({json.dumps(option) for option in options}))))
    return device


def available_memory():
    """MemAvailable of /proc/meminfo in bytes, or None where the machine does not tell."""
    try:
        with open("/proc/meminfo") as meminfo:
            for line in meminfo:
                if line.startswith("MemAvailable:"):
                    return int(line.split()[1]) * 1024
    except OSError:
        pass
    return None


def check_memory(channels, rate, arguments):
    """Refuses a capture whose stores are expected to outgrow the memory the machine has available."""
    per_second = sum(rate.get(channel.kind.lower(), 0.0) *
                     (DIGITAL_BYTES_PER_SAMPLE if channel.kind == "Digital" else ANALOG_BYTES_PER_SAMPLE)
                     for channel in channels)
    held = min(arguments.seconds, arguments.window) if arguments.window else arguments.seconds
    expected = per_second * held
    available = available_memory()
    if available is not None and expected > available:
        what = "a rolling window of %g s" % held if arguments.window else "a capture of %g s" % held
        raise Failure("%s is expected to take %s of the server's memory (%s per second) and the machine has %s "
                      "available (MemAvailable): capture for less or keep a shorter rolling window with --window" % (
                          what, size(expected), size(per_second), size(available)))


async def capture(arguments):
    try:
        connection = await websockets.connect(arguments.url, max_size=None, ping_interval=None, open_timeout=10)
    except (OSError, asyncio.TimeoutError, websockets.InvalidHandshake) as error:
        raise Failure("cannot reach the server at %s: %s" % (arguments.url, error or type(error).__name__)) from None
    try:
        session = Session(connection, arguments.session)
        receiver = asyncio.create_task(session.receive())
        work = asyncio.create_task(in_session(session, arguments))
        # Whichever ends first: a connection that closes ends the work wherever it waits.
        await asyncio.wait({receiver, work}, return_when=asyncio.FIRST_COMPLETED)
        if not work.done() or isinstance(work.exception(), websockets.ConnectionClosed):
            work.cancel()
            # The work ends at once: what it still sends fails on the closed connection.
            await asyncio.gather(work, return_exceptions=True)
            raise Failure("the server closed the connection %s" % session.stage)
        receiver.cancel()
        work.result()
    finally:
        await connection.close()


async def in_session(session, arguments):
    await session.request({"type": PREFIX + "GraphInitRequestData", "newSessionId": session.id,
                           "meta": {"destination": "GraphServer"}})
    try:
        await run(session, arguments)
    finally:
        await session.request({"type": PREFIX + "DeleteGraphData",
                               "meta": {"destination": "GraphServer", "sessionId": session.id}})


async def keep_window(session, channels, window):
    """Discards what each store holds beyond the last `window` seconds. The time sent lies inside what the store holds
    (the published end is never ahead of it), as a discard must; the store then hides the whole chunks before it, so
    the first sample after that time is surely kept."""
    actions = []
    for channel in channels:
        store = session.node(channel.store)
        rate = store.get("samplingConfiguration", {}).get("sampleRate", 0.0)
        if "dataInterval" not in store or rate <= 0.0:
            continue
        older_than = seconds(store["dataInterval"]["end"]) - window
        if older_than <= channel.kept_from:
            continue
        actions.append(route(channel.store, {"type": PREFIX + "StoreActions::SetDiscardDataOlderThan",
                                             "discardOlderThan": graph_time(older_than)}))
        channel.kept_from = older_than + 1.5 / rate
    if actions:
        await session.actions(actions)


async def run(session, arguments):
    channels = [Channel("Digital", index, slot) for slot, index in enumerate(arguments.digital)]
    channels += [Channel("Analog", index, len(channels) + slot) for slot, index in enumerate(arguments.analog)]

    # The capture interface alone first: the graph can start only once every node is connected, and the instrument's
    # channels and rates are known only once it is listed.
    await session.actions([add_node(CAPTURE, "instrument", "UsbInterfaceNode"),
                           {"type": PREFIX + "GraphActions::Start"}])
    print("waiting for instruments ...", flush=True)
    await session.until(lambda s: s.node(CAPTURE).get("connectedDevices"), 30, "an instrument")
    # Simulated instruments arrive one after another: give the list a moment to settle.
    await asyncio.sleep(0.5)
    devices = session.node(CAPTURE)["connectedDevices"]
    if arguments.list:
        print("\n".join(describe(device) for device in devices))
        return
    device_id = arguments.device or devices[0]["deviceId"]
    if device_of(session, device_id) is None:
        raise Failure("no instrument %s; --list shows them" % device_id)
    check_channels(device_of(session, device_id), channels)
    wanted = [{"type": channel.kind, "index": channel.index} for channel in channels]
    device = await choose_settings(session, device_id, wanted, arguments)
    check_memory(channels, device["settings"]["sampleRate"], arguments)
    print("capturing from %s (%s) at %s" % (device["name"], device_id, json.dumps(device["settings"]["sampleRate"])))

    # The rest of the graph: the channels' chains and the graph ports for their exports. Ports can be set only
    # while no pipe reaches the graph's own ports, so the graph is stopped and started again around them.
    actions = [{"type": PREFIX + "GraphActions::Stop"},
               add_node(SPLIT, "split", "DisaggregatorNode"),
               add_pipe(1, (CAPTURE, "out", 0), (SPLIT, "in", 0)),
               {"type": PREFIX + "GraphActions::SetPorts",
                "inputPorts": {"export": graph_port(len(channels), "ExportRequestData")},
                "outputPorts": {"exported": graph_port(len(channels), "ExportResultData")}}]
    for channel in channels:
        actions += channel.actions()
    await session.actions(actions + [{"type": PREFIX + "GraphActions::Start"}])
    # The analog exporters convert raw counts with a value configuration of their own.
    await session.actions([route(channel.exporter, {"type": PREFIX + "AnalogActions::SetValueConfiguration",
                                                    "value": {"multiplier": arguments.multiplier,
                                                              "offset": arguments.offset}})
                           for channel in channels if channel.kind == "Analog"])

    reply = await session.actions([route(CAPTURE, {"type": PREFIX + "StartCapture", "deviceId": device_id})])
    if reply["graphState"]["graph"]["nodes"][str(CAPTURE)].get("capturingDevice") != device_id:
        raise Failure("the capture did not start: the server's output says why")
    session.stage = "during the capture"
    started = time.monotonic()
    ended = lambda s: s.node(CAPTURE).get("capturingDevice") != device_id  # noqa: E731
    error = None
    while time.monotonic() - started < arguments.seconds:
        # Waits half a second for the next report, or less when the server ends the capture first.
        wait = min(0.5, max(0.0, arguments.seconds - (time.monotonic() - started)))
        if await session.holds_within(ended, wait):
            error = session.node(CAPTURE).get("error", "an unknown error")
            break
        held = min(seconds(session.node(channel.store).get("dataInterval", {"end": {
            "unixTimeMilliseconds": 0, "fractionalMilliseconds": 0}})["end"]) for channel in channels)
        print("  %.1f s of %.1f s, %.3f s stored" % (time.monotonic() - started, arguments.seconds, held), flush=True)
        if arguments.window:
            await keep_window(session, channels, arguments.window)
    if error is None:
        # Whether the capture still runs, read from an answer just before the stop: the states published unasked may
        # still be on their way.
        running = (await session.actions([]))["graphState"]["graph"]["nodes"][str(CAPTURE)]
        still = running.get("capturingDevice") == device_id
        reply = await session.actions([route(CAPTURE, {"type": PREFIX + "StopCapture"})])
        stopped = reply["graphState"]["graph"]["nodes"][str(CAPTURE)]["error"]
        # An error that ended the capture before the stop counts as an early end too. OtherError for a capture that
        # still ran just before is a loss on the way to a store, which a store can find as the capture ends, so that
        # the stop's answer may show it already: told as such once the stores hold the capture (so is a memory floor
        # crossed in the milliseconds between the two answers).
        error = stopped if stopped != "NoError" and not (still and stopped == "OtherError") else None
    if error is not None:
        print("the capture ended early, after %.1f s of %g s, with %s (the server's output says why; its capture "
              "memory floor ends a capture with OtherError when the machine runs low on memory): writing what the "
              "server stored" % (time.monotonic() - started, arguments.seconds, error), file=sys.stderr, flush=True)
    session.stage = "while the files were written"
    lost = await until_stored(session, channels)
    if error is None and lost is not None:
        print("the capture is not stored whole: the server shows %s for it once its stores hold it (its output says "
              "what they lack): writing what the server stored" % lost, file=sys.stderr, flush=True)
    failures = await export(session, channels, arguments)
    status = ENDED_EARLY if error is not None else NOT_STORED_WHOLE if lost is not None else None
    # The last line of a failure is the one the client ends with.
    last = failures.pop() if failures and status is None else None
    for failure in failures:
        print(failure, file=sys.stderr)
    if status is not None:
        raise Incomplete(status)
    if last is not None:
        raise Failure(last)


async def until_stored(session, channels):
    """Waits until every store holds all of the capture; returns the error the server then shows for it, or None.
    A capture that lost samples on their way to a store (an edit of the graph during it, say) shows OtherError, often
    only by then: a store learns what it lacks at the capture's end."""
    await session.actions([])
    # The stop's answer comes while what the instrument sent before it may still be on its way to the stores: every
    # store holds all of the capture once it shows the capture's number in "storedCaptureNumber".
    capture = session.node(CAPTURE).get("captureNumber")
    if capture is None:
        return None
    await session.until(lambda s: all(s.node(channel.store).get("storedCaptureNumber", 0) >= capture
                                      for channel in channels), STORED_TIMEOUT, "the stores to hold the capture")
    # The capture interface node hears of a loss from the store that found it on a way of its own, which can bring it
    # only in a state after the one that showed the stores: read from the answer to a request sent now.
    node = (await session.actions([]))["graphState"]["graph"]["nodes"][str(CAPTURE)]
    error = node.get("error", "NoError")
    return error if node.get("captureNumber") == capture and error != "NoError" else None


async def export(session, channels, arguments):
    """Exports every channel's store, as far as the state says it reaches once the stores hold the capture
    (until_stored), and reports each file that holds samples; returns a line for each store whose export failed or
    held nothing."""
    os.makedirs(arguments.output, exist_ok=True)
    failures = []
    empty = [channel for channel in channels if "dataInterval" not in session.node(channel.store)]
    for channel in empty:
        # A store that took nothing (a capture that ended at once) has no interval, and nothing to write.
        failures.append("%s: the store of %s %d holds no samples" % (
            os.path.join(arguments.output, channel.file), channel.kind.lower(), channel.index))
    channels = [channel for channel in channels if channel not in empty]
    for channel in channels:
        interval = dict(session.node(channel.store)["dataInterval"])
        if seconds(interval["begin"]) < channel.kept_from:
            interval["begin"] = graph_time(channel.kept_from)
        channel.begin = seconds(interval["begin"])
        await session.push("export", channel.slot, {
            "type": PREFIX + "ExportRequestData", "id": channel.slot + 1, "interval": interval,
            "destinationPath": os.path.abspath(os.path.join(arguments.output, channel.file))})
    pending = {channel.slot + 1: channel for channel in channels}
    while pending:
        try:
            record = await asyncio.wait_for(session.records.get(), 0.5)
        except asyncio.TimeoutError:
            for channel in pending.values():
                progress = session.node(channel.exporter).get("requestProgress")
                if progress:
                    print("  writing %s: %.0f %%" % (channel.file, progress["percentComplete"]), flush=True)
            continue
        if record["type"] != EXPORT_RESULT or record["id"] not in pending:
            continue
        channel = pending.pop(record["id"])
        path = os.path.join(arguments.output, channel.file)
        rate = record.get("samplingConfiguration", {}).get("sampleRate", 0.0)
        if record["status"] != "Complete":
            failures.append("%s: the export ended with %s (the server's output says why)" % (path, record["status"]))
        elif record.get("numberOfSamples", 0) == 0 or rate <= 0.0:
            # An empty file holds nothing that was asked for: it does not stay behind as if it did.
            if os.path.exists(path):
                os.remove(path)
            failures.append("%s: the store of %s %d holds no samples" % (path, channel.kind.lower(), channel.index))
        else:
            level = ", starting %s" % record["data"]["initialBitState"] if channel.kind == "Digital" else ""
            start = " from %.6f s" % channel.begin if arguments.window else ""
            print("%s: %d samples at %g Hz%s%s" % (path, record["numberOfSamples"], rate, start, level), flush=True)
    return failures


# The arguments' forms, checked before the client connects: a wrong one ends it with argparse's usage line and exit
# status 2.

def number(text):
    """A finite number: JSON has no NaN or infinity, and the server refuses a message that holds one."""
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError("not a number: %r" % text) from None
    if not math.isfinite(value):
        raise argparse.ArgumentTypeError("not a finite number: %r" % text)
    return value


def positive(text):
    value = number(text)
    if not value > 0.0:
        raise argparse.ArgumentTypeError("must be more than 0: %r" % text)
    return value


def whole(low, high):
    def check(text):
        try:
            value = int(text)
        except ValueError:
            raise argparse.ArgumentTypeError("not a whole number: %r" % text) from None
        if not low <= value <= high:
            raise argparse.ArgumentTypeError("%d is not from %d to %d" % (value, low, high))
        return value
    return check


def channel_list(text):
    """Channel numbers, as 0,1,2, in ascending order; an empty text names none."""
    try:
        indexes = {int(part) for part in text.split(",") if part.strip()}
    except ValueError:
        raise argparse.ArgumentTypeError("not a list of channel numbers, as 0,1,2: %r" % text) from None
    if any(index < 0 for index in indexes):
        raise argparse.ArgumentTypeError("channel numbers are 0 or more: %r" % text)
    return sorted(indexes)


def main():
    parser = argparse.ArgumentParser(
        description=__doc__.splitlines()[0],
        epilog="Exit status: 0 once every file is written; %d when the capture ended before its time (the server's "
               "memory floor or an instrument's error, named on standard error), the files holding what the server "
               "stored; %d when it ran its time but the server did not store it whole (OtherError, which may come only "
               "once the stores hold the capture; named on standard error), the files holding what the server stored; "
               "2 for arguments it cannot take (a channel list, a number or a port of the wrong form, or no channel), "
               "before it connects; 1 for every other failure, an instrument the server does not list, a channel the "
               "instrument lacks and a rate it does not offer among them. The client ends its connection with a "
               "WebSocket close frame, which ends every session of every client of the server, not only its own: run "
               "it against a server of its own." % (ENDED_EARLY, NOT_STORED_WHOLE))
    parser.add_argument("--port", type=whole(1, 65535), default=8765, help="the server's port (default 8765)")
    parser.add_argument("--list", action="store_true", help="list the instruments and exit")
    parser.add_argument("--device", help="the instrument's device id (default: the first listed)")
    parser.add_argument("--seconds", type=positive, default=1.0, help="how long to capture (default 1)")
    parser.add_argument(
        "--window", type=positive, metavar="SECONDS",
        help="keep only the last SECONDS of each channel in the server while capturing (older samples are discarded "
             "twice a second); the files then hold about that last stretch. Without it every sample stays in the "
             "server's memory until the files are written. A capture is refused when the memory its stores are "
             "expected to take (for --seconds, or for the window) exceeds the machine's MemAvailable. The estimate "
             "counts %.1f bytes per analog sample, the server's growth per stored sample as measured with the "
             "simulated instruments, and %.2f bytes per digital sample, the most a digital channel's run-length "
             "encoding needs (for a signal that changes at every sample; one that changes rarely takes far less)." % (
                 ANALOG_BYTES_PER_SAMPLE, DIGITAL_BYTES_PER_SAMPLE))
    parser.add_argument("--digital", type=channel_list, default="0", help="digital channels, as 0,1,2 (default 0)")
    parser.add_argument("--analog", type=channel_list, default="", help="analog channels, as 0,1 (default none)")
    parser.add_argument("--digital-rate", type=positive, help="digital samples per second")
    parser.add_argument("--analog-rate", type=positive, help="analog samples per second")
    parser.add_argument("--multiplier", type=number, default=1.0, help="analog value per raw count (default 1)")
    parser.add_argument("--offset", type=number, default=0.0, help="added to every analog value (default 0)")
    parser.add_argument("--output", default="capture",
                        help="folder for the files, made where missing (default ./capture)")
    parser.add_argument("--session", type=whole(-2**31, 2**31 - 1), default=random.randrange(1000, 2**31),
                        help="the session id to use, a 32-bit signed number (default: a random one)")
    arguments = parser.parse_args()
    if not arguments.list and not arguments.digital and not arguments.analog:
        parser.error("no channel asked for: give --digital or --analog channels")
    arguments.url = "ws://127.0.0.1:%d/tervan" % arguments.port
    try:
        asyncio.run(capture(arguments))
    except Failure as failure:
        sys.exit(str(failure))
    except Incomplete as incomplete:
        sys.exit(incomplete.status)


if __name__ == "__main__":
    main()
