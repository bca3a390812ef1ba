#!/usr/bin/env python3
"""What capture starts, stops and session deletes cost the other clients of the server.

Several sessions each hold a capture interface node whose simulated Vantix Pro 16 is set to its highest digital rate.
One server thread handles every request in turn, so while it starts or stops a capture, or deletes a session, every
other request waits. The script measures:

- single: one session alone starts and stops its capture again and again, one message at a time, and is then deleted
  while capturing: the answer times are what each message costs the server thread;
- storm: every session, on a connection of its own, sends its start and stop messages all at once (one action list
  each, alternating) without waiting for the answers; the total time over the number of messages is the cost per
  message under load;
- deletes: every session starts its capture and all sessions are deleted at once;

while a probe, a process of its own with its own connection and session, sends empty action lists one after another
and reports how long its answers took in each phase. Every message goes to every connection, so the clients here read
the answers they wait for without decoding the rest. Not a CTest entry: run it against a Release build on an
otherwise idle machine.

    VELOCORE_HOST=build/rel/server/velocore_host/velocore_host \\
    VELOCORE_LIBRARY=build/rel/server/graph_server/libvelocore.so \\
    /usr/bin/python3 bench/capture_storm.py [sessions [messages per session]]
"""

import asyncio
import itertools
import json
import os
import re
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))

import websockets  # noqa: E402

from velocore_client import HOST_PROGRAM, LIBRARY, Client, HostProcess, compact, server_meta  # noqa: E402

CAPTURE = 1
PRO16 = "1000001"
PROBE_SESSION = 1000
ANSWER_WAIT = 600.0

# A graph state answers with its request's id in "requestId"; other answers carry it in "id". Request ids are above
# 2^40, so the state's own "id" (1) is never taken for one.
STATE_ANSWER = re.compile(r'"requestId":(\d+)')
OTHER_ANSWER = re.compile(r'"id":(\d+)')


def route(action):
    return {"type": "Tervan::Graph::GraphActions::RouteAction", "nodeId": CAPTURE, "action": action}


START = route({"type": "Tervan::Graph::StartCapture", "deviceId": PRO16})
STOP = route({"type": "Tervan::Graph::StopCapture"})


class LightClient:
    """A connection that notes when the answer to each of its requests arrives, without decoding any message."""

    def __init__(self, connection, ids):
        self._connection = connection
        self._ids = ids
        self._arrived = {}
        self._changed = asyncio.Condition()
        self._reader = asyncio.create_task(self._read())

    @classmethod
    async def connect(cls, url, ids):
        connection = await websockets.connect(url, compression=None, max_size=None, ping_interval=None)
        return cls(connection, ids)

    async def _read(self):
        try:
            async for raw in self._connection:
                arrived = time.monotonic()
                match = STATE_ANSWER.search(raw) or OTHER_ANSWER.search(raw)
                if match:
                    async with self._changed:
                        self._arrived[int(match.group(1))] = arrived
                        self._changed.notify_all()
        except websockets.ConnectionClosed:
            pass

    async def send(self, contents):
        """Sends a server request with a fresh id; returns the id and the time it was sent."""
        request_id = next(self._ids)
        await self._connection.send(compact({"type": "request", "contents": {**contents, "id": request_id}}))
        return request_id, time.monotonic()

    async def answer_time(self, sent):
        request_id, at = sent
        async with self._changed:
            await asyncio.wait_for(self._changed.wait_for(lambda: request_id in self._arrived), ANSWER_WAIT)
            return self._arrived.pop(request_id) - at

    async def actions(self, session, actions):
        return await self.send({"type": "Tervan::Graph::GraphActionData", "actions": actions,
                                "meta": server_meta(session)})

    async def delete(self, session):
        return await self.send({"type": "Tervan::Graph::DeleteGraphData", "meta": server_meta(session)})

    async def cut(self):
        """Ends the connection without a close frame, so that no session ends with it."""
        self._connection.transport.abort()
        await asyncio.gather(self._reader, return_exceptions=True)


def pro16_of(session):
    def find(doc):
        contents = doc.get("contents", {})
        if contents.get("type") != "Tervan::Graph::GraphStateData" or contents["meta"].get("sessionId") != session:
            return None
        node = contents["graphState"]["graph"]["nodes"].get(str(CAPTURE), {})
        return next((d for d in node.get("connectedDevices", []) if d["deviceId"] == PRO16), None)
    return find


async def prepare(client, session):
    """A started graph with a capture interface node whose Pro 16 runs at its highest digital rate."""
    await client.init(session)
    await client.actions(session, [
        {"type": "Tervan::Graph::GraphActions::AddNode", "id": CAPTURE, "name": "capture",
         "nodeType": "Tervan::Graph::UsbInterfaceNode"},
        {"type": "Tervan::Graph::GraphActions::Start"}])
    find = pro16_of(session)
    listed = await client.wait_for(lambda doc: find(doc) is not None, 30)
    fastest = max(find(listed.doc)["capabilities"]["sampleRateOptions"], key=lambda o: (o["digital"], o["analog"]))
    await client.actions(session, [route({"type": "Tervan::Graph::DeviceAdapterActions::SetSampleRate",
                                          "deviceId": PRO16, **fastest})])
    return fastest


def summary(name, times):
    times = sorted(times)
    return "%s: %d, median %.1f ms, 90%% %.1f ms, worst %.1f ms" % (
        name, len(times), 1000 * statistics.median(times), 1000 * times[int(0.9 * (len(times) - 1))],
        1000 * times[-1])


async def probe(url, first_id):
    """The probe process: empty action lists on its own session until standard input ends; then each phase's answer
    times, the phases being marked by lines on standard input."""
    client = await LightClient.connect(url, itertools.count(first_id))
    await client.answer_time(await client.send({"type": "Tervan::Graph::GraphInitRequestData",
                                                "newSessionId": PROBE_SESSION, "meta": server_meta()}))
    phases = {}
    phase = None
    reader = asyncio.StreamReader()
    await asyncio.get_running_loop().connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
    next_line = asyncio.create_task(reader.readline())
    while True:
        if next_line.done():
            line = next_line.result().decode().strip()
            if not line:
                break
            phase = line
            phases[phase] = []
            next_line = asyncio.create_task(reader.readline())
        wait = await client.answer_time(await client.actions(PROBE_SESSION, []))
        if phase is not None:
            phases[phase].append(wait)
        await asyncio.sleep(0.005)
    print(json.dumps(phases), flush=True)
    await client.cut()


class ProbeProcess:
    def __init__(self, url):
        self._process = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--probe", url],
                                         stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    def phase(self, name):
        self._process.stdin.write(name + "\n")
        self._process.stdin.flush()

    def results(self):
        out, _ = self._process.communicate(timeout=ANSWER_WAIT)
        return json.loads(out)


async def main(session_count, messages):
    host = await asyncio.to_thread(HostProcess.start)
    ids = itertools.count(2**41)
    try:
        setup = await Client.connect(host.url)
        sessions = list(range(1, session_count + 1))
        for session in sessions:
            rate = await prepare(setup, session)
        # Dropped without a close frame: the sessions stay.
        await setup.discard()
        clients = [await LightClient.connect(host.url, ids) for _ in sessions]
        print("%d sessions, each a simulated Vantix Pro 16 at %.0f MHz digital / %.3f MHz analog" % (
            session_count, rate["digital"] / 1e6, rate["analog"] / 1e6), flush=True)
        prober = ProbeProcess(host.url)

        prober.phase("single")
        await asyncio.sleep(0.2)
        starts, stops = [], []
        for _ in range(20):
            starts.append(await clients[0].answer_time(await clients[0].actions(sessions[0], [START])))
            await asyncio.sleep(0.05)
            stops.append(await clients[0].answer_time(await clients[0].actions(sessions[0], [STOP])))
            await asyncio.sleep(0.05)
        print("single: %s; %s" % (summary("start", starts), summary("stop", stops)), flush=True)

        prober.phase("storm")
        began = time.monotonic()

        async def storm(client, session):
            sent = [await client.actions(session, [START if index % 2 == 0 else STOP]) for index in range(messages)]
            return [await client.answer_time(one) for one in sent]
        times = await asyncio.gather(*(storm(client, session) for client, session in zip(clients, sessions)))
        wall = time.monotonic() - began
        total = session_count * messages
        print("storm: %d messages in %.2f s, %.1f ms per message; %s" % (
            total, wall, 1000 * wall / total, summary("answers", [t for ts in times for t in ts])), flush=True)

        prober.phase("quiet")
        for client, session in zip(clients, sessions):
            await client.answer_time(await client.actions(session, [START]))
        await asyncio.sleep(1.0)
        prober.phase("deletes")
        began = time.monotonic()
        sent = [await client.delete(session) for client, session in zip(clients, sessions)]
        deletes = [await client.answer_time(one) for client, one in zip(clients, sent)]
        wall = time.monotonic() - began
        print("deletes of %d capturing sessions at once: %.1f ms; %s" % (
            session_count, 1000 * wall, summary("answers", deletes)), flush=True)
        await asyncio.sleep(0.2)

        prober.phase("")
        for phase, waits in prober.results().items():
            if phase != "quiet" and waits:
                print("probe during %s: %s" % (phase, summary("answers", waits)), flush=True)
        for client in clients:
            await client.cut()
    finally:
        await asyncio.to_thread(host.stop)


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "--probe":
        asyncio.run(probe(sys.argv[2], 2**42))
        sys.exit(0)
    if not HOST_PROGRAM or not LIBRARY:
        sys.exit("VELOCORE_HOST and VELOCORE_LIBRARY must name the built programs")
    asyncio.run(main(int(sys.argv[1]) if len(sys.argv) > 1 else 6, int(sys.argv[2]) if len(sys.argv) > 2 else 100))
