#!/usr/bin/env python3
"""How much of a capture's wall time the simulated instruments deliver through the whole main-job graph.

For each case, a client builds capture interface -> disaggregator -> (calibration filter ->) creator -> store for
every enabled channel of one simulated instrument and captures for a few seconds. It prints two figures, each the least
among the stores:
- while capturing: the time the stores hold in the last graph state published before the stop is sent, over the wall
  time of the capture. A graph that keeps its pace stores about 100%; one that does not leaves a backlog queued in it.
- drained: the time the stores hold once they have taken everything queued (their spans stop growing), over the same
  wall time, and how long after the stop the last of it was stored.

Run it against a Release build, on an otherwise idle machine (not a CTest entry):

    VELOCORE_HOST=build/release/server/velocore_host/velocore_host \\
    VELOCORE_LIBRARY=build/release/server/graph_server/libvelocore.so \\
    /usr/bin/python3 bench/simulated_capture_graph.py [seconds [text the cases to run contain]]
"""

import asyncio
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))

from velocore_client import HOST_PROGRAM, LIBRARY, Client, HostProcess  # noqa: E402

SESSION = 7
CAPTURE, DISAGGREGATOR = 1, 2
PRO16, PRO8, VANTIX8 = "1000001", "1000004", "1000003"
CHANNELS = {PRO16: 16, PRO8: 8, VANTIX8: 8}

# (description, device, digital channels, analog channels, (digital Hz, analog Hz) or None for the default,
#  calibration filter)
CASES = [
    ("Vantix Pro 16, default channels and rate", PRO16, None, None, None, False),
    ("Vantix Pro 8, default channels and rate", PRO8, None, None, None, False),
    ("Vantix Pro 16, 2 digital + 2 analog at 500 MHz / 50 MHz", PRO16, [0, 1], [0, 1], (500e6, 50e6), False),
    ("Vantix Pro 16, 2 + 2 at 250 MHz / 50 MHz", PRO16, [0, 1], [0, 1], (250e6, 50e6), False),
    ("Vantix Pro 16, all 32 channels at 100 MHz / 6.25 MHz, calibration filter on", PRO16, list(range(16)),
     list(range(16)), (100e6, 6.25e6), True),
    ("Vantix 8, default channels and rate", VANTIX8, None, None, None, False),
]


def route(node_id, action):
    return {"type": "Tervan::Graph::GraphActions::RouteAction", "nodeId": node_id, "action": action}


def node(node_id, kind):
    return {"type": "Tervan::Graph::GraphActions::AddNode", "id": node_id, "name": "node %d" % node_id,
            "nodeType": "Tervan::Graph::" + kind}


def pipe(pipe_id, source, target):
    return {"type": "Tervan::Graph::GraphActions::AddPipe", "id": pipe_id,
            "pipe": {"from": {"nodeId": source[0], "portName": source[1], "portIndex": source[2]},
                     "to": {"nodeId": target[0], "portName": target[1], "portIndex": target[2]}}}


def calibration(channels, rate):
    """Pass-through sections for every analog channel at `rate`: the filter does all its work with them."""
    section = {"b0": 1.0, "b1": 0.0, "b2": 0.0, "a1": 0.0, "a2": 0.0}
    sets = [{"df1SosCoefficients": [section] * 5, "groupDelay": 0, "impulseLength": 0} for _ in range(channels)]
    return {"deviceId": "1", "fullScaleVoltageRanges": [], "calibrationSets": {"%.6f" % rate: sets}}


def graph(channel_count, filtered):
    """The whole graph for every channel of the instrument (stores of channels not enabled stay empty): node actions,
    the stores by (kind, channel), and the filters by channel."""
    actions = [node(CAPTURE, "UsbInterfaceNode"), node(DISAGGREGATOR, "DisaggregatorNode"),
               pipe(1, (CAPTURE, "out", 0), (DISAGGREGATOR, "in", 0))]
    stores, filters = {}, {}
    next_id, next_pipe = 100, 2
    for kind in ("Digital", "Analog"):
        for channel in range(channel_count):
            creator, store = next_id, next_id + 1
            next_id += 3
            actions += [node(creator, kind + "CreatorNode"), node(store, kind + "Store")]
            source = (DISAGGREGATOR, kind.lower() + "-out", channel)
            if kind == "Analog" and filtered:
                filters[channel] = next_id - 1
                actions.append(node(filters[channel], "AnalogCalibrationFilter"))
                actions.append(pipe(next_pipe, source, (filters[channel], "in", 0)))
                next_pipe += 1
                source = (filters[channel], "out", 0)
            actions.append(pipe(next_pipe, source, (creator, "in", 0)))
            actions.append(pipe(next_pipe + 1, (creator, "out", 0), (store, "in", 0)))
            next_pipe += 2
            stores[(kind, channel)] = store
    return actions, stores, filters


def nodes_of(doc):
    contents = doc.get("contents", {})
    if contents.get("type") != "Tervan::Graph::GraphStateData" or contents.get("meta", {}).get("sessionId") != SESSION:
        return None
    return contents["graphState"]["graph"]["nodes"]


def device_in(doc, device_id):
    nodes = nodes_of(doc)
    if nodes is None or str(CAPTURE) not in nodes:
        return None
    return next((d for d in nodes[str(CAPTURE)].get("connectedDevices", []) if d["deviceId"] == device_id), None)


def seconds(time_value):
    return (time_value["unixTimeMilliseconds"] + time_value["fractionalMilliseconds"]) / 1000.0


async def measure(client, description, device_id, digital, analog, rate, filtered, duration):
    actions, stores, filters = graph(CHANNELS[device_id], filtered)
    await client.actions(SESSION, actions)
    await client.actions(SESSION, [{"type": "Tervan::Graph::GraphActions::Start"}])
    listed = await client.wait_for(lambda doc: device_in(doc, device_id) is not None, timeout=30)
    device = device_in(listed.doc, device_id)
    if digital is None:
        enabled = device["settings"]["enabledChannels"]
        digital = sorted(c["index"] for c in enabled if c["type"] == "Digital")
        analog = sorted(c["index"] for c in enabled if c["type"] == "Analog")
    wanted = [{"type": "Digital", "index": i} for i in digital] + [{"type": "Analog", "index": i} for i in analog]
    for channel in wanted:
        await client.actions(SESSION, [route(CAPTURE, {"type": "Tervan::Graph::DeviceAdapterActions::EnableChannel",
                                                       "deviceId": device_id, "channel": channel, "enabled": True})])
    for channel in device["settings"]["enabledChannels"]:
        if channel not in wanted:
            await client.actions(SESSION, [route(CAPTURE, {
                "type": "Tervan::Graph::DeviceAdapterActions::EnableChannel", "deviceId": device_id,
                "channel": channel, "enabled": False})])
    if rate is not None:
        await client.actions(SESSION, [route(CAPTURE, {"type": "Tervan::Graph::DeviceAdapterActions::SetSampleRate",
                                                       "deviceId": device_id, "digital": rate[0],
                                                       "analog": rate[1]})])
    # The node's state reaches the published graph state a moment after each change.
    await asyncio.sleep(1.0)
    chosen = next(device_in(m.doc, device_id) for m in reversed(client.messages)
                  if device_in(m.doc, device_id) is not None)["settings"]["sampleRate"]
    for channel, filter_id in filters.items():
        await client.actions(SESSION, [
            route(filter_id, {"type": "Tervan::Graph::AnalogCalibrationFilterActions::SetCalibration",
                              "calibration": calibration(CHANNELS[device_id], chosen.get("analog", 0.0))}),
            route(filter_id, {"type": "Tervan::Graph::AnalogCalibrationFilterActions::SetChannel",
                              "channel": channel})])
    used = [stores[("Digital", i)] for i in digital] + [stores[("Analog", i)] for i in analog]

    await client.actions(SESSION, [route(CAPTURE, {"type": "Tervan::Graph::StartCapture", "deviceId": device_id})])
    started = time.monotonic()
    await asyncio.sleep(duration)
    stopping = time.monotonic()
    # What the stores hold as the stop goes out: the graph states published until then.
    live, _ = spans(client, used, stopping)
    await client.actions(SESSION, [route(CAPTURE, {"type": "Tervan::Graph::StopCapture"})])
    wall = stopping - started

    # The stores take what is still queued: wait until their spans have not grown for a few seconds (a busy graph
    # may publish no state for a second).
    current, unchanged = None, 0
    while unchanged < 3:
        await asyncio.sleep(1.0)
        previous, current = current, spans(client, used, time.monotonic())[0]
        unchanged = unchanged + 1 if current == previous else 0
    # The drain ended with the first state that showed the final spans.
    drained_at = next((m.time for m in client.messages if m.time > stopping and spans_in(m.doc, used) == current),
                      stopping)
    stored = min(current)
    digital_stored = min(current[:len(digital)], default=stored)
    analog_stored = min(current[len(digital):], default=stored)
    last = next((nodes_of(m.doc) for m in reversed(client.messages) if nodes_of(m.doc) is not None), {})
    error = last.get(str(CAPTURE), {}).get("error", "?")
    print("%s\n  %s %dd+%da, %.2f s wall: while capturing %.2f s stored (%5.1f%%); drained %.2f s (%5.1f%%; digital "
          "%.2f s, analog %.2f s) %.1f s after the stop; error %s" % (
              description, chosen, len(digital), len(analog), wall, min(live), 100.0 * min(live) / wall, stored,
              100.0 * stored / wall, digital_stored, analog_stored, max(0.0, drained_at - stopping), error), flush=True)


def spans_in(doc, stores):
    """The time each store holds in a graph state that shows them all, or None."""
    nodes = nodes_of(doc)
    if nodes is None or not all("dataInterval" in nodes.get(str(s), {}) for s in stores):
        return None
    return [seconds(nodes[str(s)]["dataInterval"]["end"]) - seconds(nodes[str(s)]["dataInterval"]["begin"])
            for s in stores]


def spans(client, stores, until):
    """The time each store holds in the last graph state received by `until` that shows them all, and when that state
    arrived; zeros before the first."""
    for message in reversed(client.messages):
        held = spans_in(message.doc, stores) if message.time <= until else None
        if held is not None:
            return held, message.time
    return [0.0] * len(stores), until


async def run_case(measure_case, case, duration):
    """`measure_case(client, host, case, duration)` on a host of its own, in a session of its own."""
    host = await asyncio.to_thread(HostProcess.start)
    client = await Client.connect(host.url)
    try:
        await client.init(SESSION)
        await measure_case(client, host, case, duration)
    finally:
        await client.discard()
        await asyncio.to_thread(host.stop)


def run_cases(cases, measure_case, default_duration):
    """Runs the cases whose description holds the second argument (all without it), each `duration` seconds (the
    first argument, `default_duration` without it)."""
    if not HOST_PROGRAM or not LIBRARY:
        sys.exit("VELOCORE_HOST and VELOCORE_LIBRARY must name the built programs")
    duration = float(sys.argv[1]) if len(sys.argv) > 1 else default_duration
    wanted = sys.argv[2] if len(sys.argv) > 2 else ""
    for case in cases:
        if wanted in case[0]:
            asyncio.run(run_case(measure_case, case, duration))


def main():
    run_cases(CASES, lambda client, host, case, duration: measure(client, *case, duration), 4.0)


if __name__ == "__main__":
    main()
