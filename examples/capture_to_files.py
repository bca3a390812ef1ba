#!/usr/bin/python3
"""Captures from an instrument through a running velocore server and writes each channel to a file.

    ./run.sh --port 8765                                  # in another terminal
    /usr/bin/python3 examples/capture_to_files.py --port 8765 --list
    /usr/bin/python3 examples/capture_to_files.py --port 8765 --seconds 2 --digital 0,1 --analog 0 --output capture

Without an instrument attached the server offers simulated ones; the default is the first one listed. The channels
not asked for are switched off, and the rate is the slowest the instrument offers for those channels unless
--digital-rate and --analog-rate choose one. Progress is printed while the capture runs and while the files are
written. Each digital channel k goes to digital-k.u64: the sample numbers of its transitions, counted from sample 0,
as unsigned 64-bit little-endian integers (the level before the first one is printed). Each analog channel k goes to
analog-k.f32: one 32-bit little-endian float per sample, the raw ADC count times --multiplier plus --offset.

Needs Debian's python3-websockets. The client deletes its session at the end; a close frame ends every session of
every client of the server, so run it against a server of its own.
"""

import argparse
import asyncio
import itertools
import json
import os
import random
import sys
import time

import websockets

PREFIX = "Tervan::Graph::"
STATE = PREFIX + "GraphStateData"
EXPORT_RESULT = PREFIX + "ExportResultData"
CAPTURE, SPLIT = 1, 2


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


class Channel:
    """One channel of the capture: its creator, store and exporter nodes, and the graph port index of its exports."""

    def __init__(self, kind, index, slot):
        self.kind, self.index, self.slot = kind, index, slot
        self.creator, self.store, self.exporter = 100 + 10 * slot, 101 + 10 * slot, 102 + 10 * slot
        self.file = "%s-%d.%s" % (kind.lower(), index, "u64" if kind == "Digital" else "f32")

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

    async def receive(self):
        async for text in self.connection:
            contents = json.loads(text)["contents"]
            if contents.get("meta", {}).get("sessionId") != self.id:
                continue
            if contents.get("meta", {}).get("destination") == "Graph":
                await self.records.put(contents)
                continue
            # The answer to an action list is a state carrying the request's id in "requestId"; the states published
            # unasked have none.
            if contents["type"] == STATE:
                self.state = contents["graphState"]
                request_id = contents.get("requestId")
            else:
                request_id = contents.get("id")
            answered = self.waiting.pop(request_id, None)
            if answered is not None:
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
            sys.exit("no answer to %s: the server's output says why" % contents["type"])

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
        deadline = time.monotonic() + timeout
        while not predicate(self):
            if time.monotonic() > deadline:
                sys.exit("timed out waiting for " + what)
            await asyncio.sleep(0.05)


def device_of(session, device_id):
    return next((device for device in session.node(CAPTURE).get("connectedDevices", [])
                 if device["deviceId"] == device_id), None)


def describe(device):
    settings, capabilities = device["settings"], device["capabilities"]
    channels = sorted({(channel["type"], channel["index"]) for channel in capabilities["channelCapabilities"]})
    origin = "simulated" if not capabilities["isPhysicalDevice"] else "real"
    lines = ["%s  %s (%s, %s)" % (device["deviceId"], device["name"], device["deviceType"], origin),
             "    channels: " + ", ".join("%s %d" % channel for channel in channels),
             "    sample rate: %s" % json.dumps(settings["sampleRate"])]
    return "\n".join(lines)


def channel_list(text):
    return sorted({int(part) for part in text.split(",") if part.strip()}) if text else []


async def choose_settings(session, device_id, wanted, arguments):
    """Switches on exactly the wanted channels, then sets the rate; returns the device as the server then lists it."""
    device = device_of(session, device_id)
    enabled = [channel for channel in device["settings"]["enabledChannels"] if channel not in wanted]
    # One side at a time: each switch moves the rate to the nearest option for the channels left.
    for channel in [*wanted, *enabled]:
        await session.actions([route(CAPTURE, {"type": PREFIX + "DeviceAdapterActions::EnableChannel",
                                               "deviceId": device_id, "channel": channel,
                                               "enabled": channel in wanted})])
    device = device_of(session, device_id)
    options = device["capabilities"]["sampleRateOptions"]
    if arguments.digital_rate is not None or arguments.analog_rate is not None:
        rate = {side: value for side, value in (("digital", arguments.digital_rate), ("analog", arguments.analog_rate))
                if value is not None}
    else:
        sides = {channel["type"].lower() for channel in wanted}
        fitting = [option for option in options if set(option) == sides]
        if not fitting:
            sys.exit("the device offers no rate for these channels")
        rate = min(fitting, key=lambda option: (option.get("digital", 0), option.get("analog", 0)))
    await session.actions([route(CAPTURE, {"type": PREFIX + "DeviceAdapterActions::SetSampleRate",
                                           "deviceId": device_id, **rate})])
    device = device_of(session, device_id)
    if device["settings"]["sampleRate"] != rate:
        sys.exit("the device does not offer %s; it offers:\n  %s" % (
            json.dumps(rate), "\n  ".join(sorted({json.dumps(option) for option in options}))))
    return device


async def capture(arguments):
    async with websockets.connect(arguments.url, max_size=None, ping_interval=None) as connection:
        session = Session(connection, arguments.session)
        receiver = asyncio.create_task(session.receive())
        await session.request({"type": PREFIX + "GraphInitRequestData", "newSessionId": session.id,
                               "meta": {"destination": "GraphServer"}})
        try:
            await run(session, arguments)
        finally:
            await session.request({"type": PREFIX + "DeleteGraphData",
                                   "meta": {"destination": "GraphServer", "sessionId": session.id}})
            receiver.cancel()


async def run(session, arguments):
    digital, analog = channel_list(arguments.digital), channel_list(arguments.analog)
    channels = [Channel("Digital", index, slot) for slot, index in enumerate(digital)]
    channels += [Channel("Analog", index, len(channels) + slot) for slot, index in enumerate(analog)]
    if not channels and not arguments.list:
        sys.exit("no channel asked for")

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
        sys.exit("no instrument %s; --list shows them" % device_id)
    wanted = [{"type": channel.kind, "index": channel.index} for channel in channels]
    device = await choose_settings(session, device_id, wanted, arguments)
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
        sys.exit("the capture did not start: the server's output says why")
    started = time.monotonic()
    while time.monotonic() - started < arguments.seconds:
        await asyncio.sleep(min(0.5, max(0.0, arguments.seconds - (time.monotonic() - started))))
        held = min(seconds(session.node(channel.store).get("dataInterval", {"end": {
            "unixTimeMilliseconds": 0, "fractionalMilliseconds": 0}})["end"]) for channel in channels)
        print("  %.1f s of %.1f s, %.3f s stored" % (time.monotonic() - started, arguments.seconds, held), flush=True)
    reply = await session.actions([route(CAPTURE, {"type": PREFIX + "StopCapture"})])
    error = reply["graphState"]["graph"]["nodes"][str(CAPTURE)]["error"]
    if error != "NoError":
        sys.exit("the capture ended with " + error)

    # Every channel's store, exported whole; the state tells how far each store reaches.
    os.makedirs(arguments.output, exist_ok=True)
    await session.actions([])
    for channel in channels:
        interval = session.node(channel.store)["dataInterval"]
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
        if record["status"] != "Complete":
            sys.exit("the export of %s ended with %s: the server's output says why" % (channel.file, record["status"]))
        rate = record["samplingConfiguration"]["sampleRate"]
        level = ", starting %s" % record["data"]["initialBitState"] if channel.kind == "Digital" else ""
        print("%s: %d samples at %g Hz%s" % (os.path.join(arguments.output, channel.file), record["numberOfSamples"],
                                             rate, level), flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--port", type=int, default=8765, help="the server's port (default 8765)")
    parser.add_argument("--list", action="store_true", help="list the instruments and exit")
    parser.add_argument("--device", help="the instrument's device id (default: the first listed)")
    parser.add_argument("--seconds", type=float, default=1.0, help="how long to capture (default 1)")
    parser.add_argument("--digital", default="0", help="digital channels, as 0,1,2 (default 0)")
    parser.add_argument("--analog", default="", help="analog channels, as 0,1 (default none)")
    parser.add_argument("--digital-rate", type=float, help="digital samples per second")
    parser.add_argument("--analog-rate", type=float, help="analog samples per second")
    parser.add_argument("--multiplier", type=float, default=1.0, help="analog value per raw count (default 1)")
    parser.add_argument("--offset", type=float, default=0.0, help="added to every analog value (default 0)")
    parser.add_argument("--output", default="capture", help="folder for the files (default ./capture)")
    parser.add_argument("--session", type=int, default=random.randrange(1000, 2**31),
                        help="the session id to use (default: a random one)")
    arguments = parser.parse_args()
    arguments.url = "ws://127.0.0.1:%d/tervan" % arguments.port
    asyncio.run(capture(arguments))


if __name__ == "__main__":
    main()
