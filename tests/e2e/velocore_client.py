"""The host program as a child process, a WebSocket client of the graph server, and builders of graph actions, for the
end-to-end tests."""

import asyncio
import base64
import collections
import itertools
import json
import os
import re
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

import websockets

HOST_PROGRAM = os.environ.get("VELOCORE_HOST", "")
LIBRARY = os.environ.get("VELOCORE_LIBRARY", "")

# Generous: the sanitized builds start and stop slowly.
START_TIMEOUT = 30.0
STOP_TIMEOUT = 60.0
REPLY_TIMEOUT = 10.0
# How many times longer a sanitized build takes for what a test bounds tightly: the sanitizers slow every call, and
# a wait for another thread of a slowed program lasts the longer on a busy machine.
SLOWDOWN = 10 if os.environ.get("VELOCORE_SANITIZERS") else 1
# The longest the end of the host's process gives the lines still waiting for its output, and what a test allows
# beyond it until that end was done (see HostProcess.end_done): the server's own stop before it, and the threads that
# act on it run late on a busy machine.
END_BOUND = 5.0
STOPPED_WITHIN = 0.5 * SLOWDOWN

# Loaded into a host that records when the end of its process was done with its output (see HostProcess.end_done).
END_RECORDER = os.environ.get("VELOCORE_END_RECORDER", "")

# Marks a line of the host's output that was not valid UTF-8.
INVALID_OUTPUT = "!! not UTF-8: "

LISTENING = re.compile(r"listening on ws://127\.0\.0\.1:(\d+)/tervan")
# The last line of a host whose server did not run within the server's own bound of a second. On a free port only a
# start slower than that ends so, which a busy machine makes now and then: such a start is tried again, a few times.
SLOW_START = "velocore_host: the graph server did not start: web socket server failed to start after 1 second."
START_ATTEMPTS = 4


def ended_slow_to_start(code, stderr):
    """Whether a host that ended with `code` and standard error `stderr` (a text) ended because its server was slow to
    start, and with nothing else to say."""
    return code == 1 and stderr.rstrip("\n").split("\n")[-1] == SLOW_START


def compact(value):
    """JSON text as the server writes it: no spaces, members in insertion order."""
    return json.dumps(value, separators=(",", ":"))


class HostProcess:
    """velocore_host serving the library on a free port; its standard output and error are collected line by line."""

    def __init__(self, *arguments, preexec_fn=None, record_end=False, read_pace=None):
        """`read_pace`: standard output is read at about that many bytes per second from the start (see
        read_slowly)."""
        self._condition = threading.Condition()
        self._stdout = []
        self._stderr = []
        self._open_streams = 2
        # Set while standard output is read; cleared, the host's output pipe fills up as it would for a parent that
        # does not read it.
        self._reading = threading.Event()
        self._reading.set()
        # While set, [bytes per second, when set, bytes read since]: standard output is read at about that pace.
        self._pace = None if read_pace is None else [read_pace, time.monotonic(), 0]
        self._pace_lock = threading.Lock()
        # Set, the reader of standard output closes its end of the pipe after the next line, as a launcher that goes
        # away does; the host's writes to it then fail.
        self._closing = threading.Event()
        self._closed = threading.Event()
        self.returncode = None
        self._ended = None
        self._end_recorded = False
        self._end_file = None
        environment = None
        if record_end and END_RECORDER:
            descriptor, self._end_file = tempfile.mkstemp(prefix="velocore-end-")
            os.close(descriptor)
            environment = recording_end(self._end_file)
        self._process = subprocess.Popen(
            [HOST_PROGRAM, "--library", LIBRARY, *arguments], env=environment,
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, preexec_fn=preexec_fn)
        self._readers = [
            threading.Thread(target=self._collect, args=(self._process.stdout, self._stdout, self._reading),
                             daemon=True),
            threading.Thread(target=self._collect, args=(self._process.stderr, self._stderr, None), daemon=True),
        ]
        for reader in self._readers:
            reader.start()
        self.port = None
        self.url = None

    @classmethod
    def start(cls, *arguments, preexec_fn=None, record_end=False):
        """A host on port 0 that has printed the address it listens on; `preexec_fn` runs in the child before the host
        program starts; `record_end`, see end_done."""
        for attempt in range(1, START_ATTEMPTS + 1):
            host = cls("--port", "0", *arguments, preexec_fn=preexec_fn, record_end=record_end)
            try:
                line = host.wait_for_line(lambda text: text.startswith("listening on "), START_TIMEOUT)
                match = LISTENING.fullmatch(line)
                if not match or int(match.group(1)) == 0:
                    raise AssertionError("unexpected first line: " + line)
                break
            except AssertionError:
                if attempt < START_ATTEMPTS and host.ended_slow_to_start():
                    print("\nthe host's server was slow to start; starting another host", file=sys.stderr)
                    continue
                host.stop(signal.SIGKILL)
                raise
            except BaseException:
                host.stop(signal.SIGKILL)
                raise
        host.port = int(match.group(1))
        host.url = "ws://127.0.0.1:%d/tervan" % host.port
        return host

    def ended_slow_to_start(self):
        """Whether the host has ended, having read all it wrote, because its server was slow to start."""
        with self._condition:
            if self._open_streams != 0:
                return False
        return ended_slow_to_start(self.wait(), self.stderr())

    @property
    def pid(self):
        return self._process.pid

    def _collect(self, stream, lines, reading):
        while True:
            if reading is not None:
                reading.wait()
                with self._pace_lock:
                    due = None if self._pace is None else self._pace[1] + self._pace[2] / self._pace[0]
                if due is not None:
                    time.sleep(max(0.0, due - time.monotonic()))
            raw = stream.readline()
            if reading is not None:
                with self._pace_lock:
                    if self._pace is not None:
                        self._pace[2] += len(raw)
            if not raw:
                break
            if reading is not None and self._closing.is_set():
                break
            try:
                line = raw.decode("utf-8").rstrip("\n")
            except UnicodeDecodeError:
                # Every text that leaves the host is valid UTF-8; the tests check for this mark.
                line = INVALID_OUTPUT + repr(raw)
            with self._condition:
                lines.append(line)
                self._condition.notify_all()
        stream.close()
        if reading is not None:
            self._closed.set()
        with self._condition:
            self._open_streams -= 1
            self._condition.notify_all()

    def pause_reading(self):
        """Stops reading standard output (after the line being read); the host's writes to it then block."""
        self._reading.clear()

    def resume_reading(self):
        self._reading.set()

    def read_slowly(self, bytes_per_second):
        """Reads standard output at about `bytes_per_second` from now on, as a slow reader of the pipe does."""
        with self._pace_lock:
            self._pace = [bytes_per_second, time.monotonic(), 0]

    def read_at_full_speed(self):
        with self._pace_lock:
            self._pace = None

    def close_output(self):
        """Closes the reading end of standard output once the host has printed one more line; whether it has."""
        self._closing.set()
        return self._closed.is_set()

    def lines(self, prefix=""):
        with self._condition:
            return [line for line in self._stdout if line.startswith(prefix)]

    def stderr(self):
        with self._condition:
            return "\n".join(self._stderr)

    def describe(self):
        with self._condition:
            return ("host stdout (last lines):\n  " + "\n  ".join(self._stdout[-40:]) +
                    "\nhost stderr:\n  " + "\n  ".join(self._stderr[-200:]))

    def wait_for_line(self, predicate, timeout=REPLY_TIMEOUT):
        """The first line of standard output that satisfies `predicate` (or starts with it, given a string)."""
        if isinstance(predicate, str):
            prefix = predicate
            predicate = lambda text: text.startswith(prefix)
        deadline = time.monotonic() + timeout
        with self._condition:
            while True:
                for line in self._stdout:
                    if predicate(line):
                        return line
                remaining = deadline - time.monotonic()
                if remaining <= 0 or (self._open_streams == 0):
                    break
                self._condition.wait(remaining)
        raise AssertionError("the host printed no such line\n" + self.describe())

    def wait(self, timeout=STOP_TIMEOUT):
        """The exit code; the process is killed, and the wait fails, when it does not end in time."""
        if self.returncode is None:
            try:
                self.returncode = self._process.wait(timeout)
                self._ended = time.monotonic()
                if self._end_file is not None:
                    recorded = read_end_done(self._end_file)
                    self._end_recorded = recorded is not None
                    self._ended = recorded or self._ended
            except subprocess.TimeoutExpired:
                self._process.kill()
                self._process.wait()
                if self._end_file is not None:
                    read_end_done(self._end_file)
                raise AssertionError("the host did not end within %s s\n%s" % (timeout, self.describe()))
            # What the host left in its output is read to the end at once, paused, read slowly or not.
            self.read_at_full_speed()
            self._reading.set()
            for reader in self._readers:
                reader.join(10)
        return self.returncode

    def end_done(self):
        """Once the host has ended (see wait): for a host started with `record_end` that exited, when the end of its
        process was done with its output, by time.monotonic(); otherwise when this process noticed the end."""
        return self._ended

    def end_recorded(self):
        """Once the host has ended (see wait): whether the end of its process recorded when it was done with its output
        (for a host started with `record_end`): its exit handlers ran, the recorder's after the library's."""
        return self._end_recorded

    def stop(self, number=signal.SIGTERM, timeout=STOP_TIMEOUT):
        if self.returncode is None and self._process.poll() is None:
            self._process.send_signal(number)
        return self.wait(timeout)


_RELEASE_DIRECTORIES = []


def release_file(prefix, variable):
    """The path of a file that a test plug-in's held calls wait for, in a folder of this process's life (the file does
    not exist yet); the hosts this process starts inherit it as `variable`. A plug-in that marks the calls it enters
    does so in the path with ".entered" appended."""
    directory = tempfile.TemporaryDirectory(prefix=prefix)
    _RELEASE_DIRECTORIES.append(directory)
    path = os.path.join(directory.name, "release")
    os.environ[variable] = path
    return path


def recording_end(path):
    """This process's environment for a host that writes to `path` when the end of its process was done with its
    output: its exit handlers, the diagnostic writer's end among them, not a sanitizer's own end after them (a leak
    check), which a busy machine prolongs. The recorder comes before a sanitizer's runtime, which is told so."""
    environment = dict(os.environ, LD_PRELOAD=END_RECORDER, VELOCORE_END_DONE_FILE=path)
    environment["ASAN_OPTIONS"] = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS", "").replace(" ", ":"),
                                                         "verify_asan_link_order=0"]))
    return environment


def read_end_done(path):
    """The time a host given recording_end(path) recorded, by time.monotonic(); None when it recorded none."""
    try:
        with open(path) as recorded:
            text = recorded.read().strip()
        os.unlink(path)
    except FileNotFoundError:
        return None
    return float(text) if text else None


def own_run_delay():
    """How long this thread has waited so far for a core while it could run, in seconds: the scheduler's own count. Its
    growth across a timed wait is the part of the wait that the client's own scheduling took on busy cores."""
    with open("/proc/thread-self/schedstat") as stat:
        return int(stat.read().split()[1]) / 1e9


def process_run_delay(pid):
    """How long the threads of process `pid` have waited so far for a core while they could run, in seconds, summed
    (threads that have ended no longer count)."""
    total = 0
    for thread in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/schedstat" % (pid, thread)) as stat:
                total += int(stat.read().split()[1])
        except (OSError, IndexError, ValueError):
            pass
    return total / 1e9


class TimedWait:
    """A wait timed from now by this thread (the event loop's): how long it took, and how much of that this thread
    spent waiting for a core, which a busy machine adds to any wait the client itself measures. Given the server's
    process, also how long the server's threads waited for a core meanwhile (server_delay), which a busy machine adds to
    what the server does for a request."""

    def __init__(self, server_pid=None):
        self.start = time.monotonic()
        self.start_delay = own_run_delay()
        self._server_pid = server_pid
        self._server_start = None if server_pid is None else process_run_delay(server_pid)

    def server_delay(self):
        """How long the server's threads have waited for a core since the start, summed."""
        return max(0.0, process_run_delay(self._server_pid) - self._server_start)

    def until(self, message):
        """(the wait until `message` came, the client's own part of it)."""
        return message.time - self.start, max(0.0, message.run_delay - self.start_delay)

    def now(self):
        """(the wait until now, the client's own part of it)."""
        return time.monotonic() - self.start, max(0.0, own_run_delay() - self.start_delay)


# A wait for what comes in its own time, however slowly a busy machine brings it, fails only once nothing it watches
# has changed for this long: a hang, not a slow machine.
STALL = 120.0


async def wait_with_progress(done, progress, what, stall=STALL):
    """Waits until `done()` returns something true, and returns it. `progress()` tells what the wait watches (anything
    comparable: counts of lines, messages or rows, sizes of files); the wait fails only once `progress()` has stayed the
    same for `stall` seconds while `done()` stayed false, saying `what` it waited for (a text, or a function that
    makes it then) and what it saw last."""
    seen = progress()
    changed = time.monotonic()
    while True:
        result = done()
        if result:
            return result
        await asyncio.sleep(0.02)
        now = progress()
        if now != seen:
            seen, changed = now, time.monotonic()
        elif time.monotonic() - changed > stall:
            raise AssertionError("%s: nothing changed for %.0f s; last seen: %s" % (
                what() if callable(what) else what, stall, seen))


# `time`: when it came, by time.monotonic(); `run_delay`: own_run_delay() then.
Message = collections.namedtuple("Message", "raw doc time run_delay")

# Request ids are unique across clients, so every client can tell which reply answers which request, and large, so
# they travel as 64-bit numbers.
_request_ids = itertools.count(2**40)

GRAPH_SERVER = "GraphServer"


def server_meta(session=None):
    meta = {"destination": GRAPH_SERVER}
    if session is not None:
        meta["sessionId"] = session
    return meta


# ---- Graph actions ----

NODE_TYPE_PREFIX = "Tervan::Graph::"


def add_node(node_id, kind, name=None):
    """Adds a node of `kind`, with or without the "Tervan::Graph::" prefix, named `name` or else "node <id>"."""
    return {"type": "Tervan::Graph::GraphActions::AddNode", "id": node_id,
            "name": "node %d" % node_id if name is None else name,
            "nodeType": kind if kind.startswith(NODE_TYPE_PREFIX) else NODE_TYPE_PREFIX + kind}


def pipe(pipe_id, source, target):
    """Adds a pipe; `source` and `target` are (node id, port name[, port index, else 0]); node 0 is the graph itself."""
    def end(place):
        return {"nodeId": place[0], "portName": place[1], "portIndex": place[2] if len(place) > 2 else 0}
    return {"type": "Tervan::Graph::GraphActions::AddPipe", "id": pipe_id,
            "pipe": {"from": end(source), "to": end(target)}}


def route(node_id, action):
    """Hands `action` to the node `node_id`."""
    return {"type": "Tervan::Graph::GraphActions::RouteAction", "nodeId": node_id, "action": action}


def port(types, length=1):
    """A graph port of `length` indexes taking `types`: one type id or a list of them."""
    return {"length": length, "supportedDataTypes": [types] if isinstance(types, str) else list(types),
            "attachedIndexes": []}


def simulated_analysis_graph(store_id, analyzer_id):
    """A digital store fed by the analyzer node's simulation (its channel 0) and lent to that analyzer, whose frames
    leave the graph's output "frames"."""
    return [
        add_node(store_id, "DigitalStore"),
        add_node(analyzer_id, "AnalyzerNode"),
        {"type": "Tervan::Graph::GraphActions::SetPorts", "inputPorts": {},
         "outputPorts": {"frames": port("Tervan::Graph::JsonData")}},
        pipe(0, (analyzer_id, "simulation"), (store_id, "in")),
        pipe(1, (analyzer_id, "frames"), (0, "frames")),
        {"type": "Tervan::Graph::GraphActions::ConnectApi", "id": 1,
         "connection": {"fromNodeId": store_id, "toNodeId": analyzer_id, "toApiIndex": 0}},
    ]


EPOCH = {"unixTimeMilliseconds": 0, "fractionalMilliseconds": 0.0}


def edge_counter_run(store_id, analyzer_id, plugin, store_file, starting_time=EPOCH):
    """The actions that restore `store_file` into store `store_id`, select the Edge Counter (`plugin`) in analyzer
    `analyzer_id` on its channel 0 (a frame per two edges), start the graph and the analysis at `starting_time`; sent
    once the nodes exist, whose own actions convert only then."""
    actions = "Tervan::Graph::LegacyAnalyzerActions::"
    return [
        route(store_id, {"type": "Tervan::Graph::NodeActions::StartDeserialization", "path": store_file}),
        route(analyzer_id, {"type": actions + "LoadAnalyzers", "path": plugin}),
        route(analyzer_id, {"type": actions + "SelectAnalyzer", "analyzerPlugin": {"name": "Edge Counter"}}),
        route(analyzer_id, {"type": actions + "SetAnalyzerSettings", "newSettings": [
            {"type": "Channel", "value": 0}, {"type": "NumberList", "value": 1},
            {"type": "Integer", "value": 0}, {"type": "Text", "value": "E"}, {"type": "Bool", "value": False}]}),
        {"type": "Tervan::Graph::GraphActions::Start"},
        route(analyzer_id, {"type": actions + "StartAnalysis", "startingTime": starting_time}),
    ]


class Client:
    """One WebSocket connection; every message it receives is kept, in order, with the time it arrived, except those
    whose text `pass_over` (when set) accepts: those are only counted, in `passed_over`, unread."""

    def __init__(self, connection):
        self._connection = connection
        self._condition = asyncio.Condition()
        self.messages = []
        self.pass_over = None
        self.passed_over = 0
        self.closed = False
        self._reader = asyncio.create_task(self._read())

    @classmethod
    async def connect(cls, url):
        connection = await websockets.connect(
            url, compression=None, max_size=None, ping_interval=None, open_timeout=REPLY_TIMEOUT)
        return cls(connection)

    async def _read(self):
        try:
            async for raw in self._connection:
                if self.pass_over is not None and self.pass_over(raw):
                    self.passed_over += 1
                    continue
                message = Message(raw, json.loads(raw), time.monotonic(), own_run_delay())
                async with self._condition:
                    self.messages.append(message)
                    self._condition.notify_all()
        except websockets.ConnectionClosed:
            pass
        finally:
            async with self._condition:
                self.closed = True
                self._condition.notify_all()

    async def wait_for(self, predicate, timeout=REPLY_TIMEOUT):
        """The first message received so far or later that satisfies `predicate`."""
        async def find():
            async with self._condition:
                while True:
                    for message in self.messages:
                        if predicate(message.doc):
                            return message
                    if self.closed:
                        raise AssertionError("the connection closed without such a message")
                    await self._condition.wait()
        try:
            return await asyncio.wait_for(find(), timeout)
        except asyncio.TimeoutError:
            raise AssertionError("no such message within %s s" % timeout) from None

    async def wait_for_progressing(self, predicate, progress, what, stall=STALL):
        """The first message received so far or later that satisfies `predicate`, waited for as long as `progress()`
        keeps changing (see wait_with_progress)."""
        checked = 0

        def found():
            nonlocal checked
            while checked < len(self.messages):
                message = self.messages[checked]
                checked += 1
                if predicate(message.doc):
                    return message
            return None
        return await wait_with_progress(found, progress, what, stall)

    async def wait_for_count(self, predicate, count, timeout=REPLY_TIMEOUT):
        """Waits until `count` messages that satisfy `predicate` have come."""
        async def count_reached():
            async with self._condition:
                while sum(1 for message in self.messages if predicate(message.doc)) < count:
                    if self.closed:
                        raise AssertionError("the connection closed before %d such messages came" % count)
                    await self._condition.wait()
        try:
            await asyncio.wait_for(count_reached(), timeout)
        except asyncio.TimeoutError:
            raise AssertionError("fewer than %d such messages within %s s" % (count, timeout)) from None

    async def wait_closed(self, timeout=STOP_TIMEOUT):
        await asyncio.wait_for(asyncio.shield(self._reader), timeout)

    def contents(self, predicate=lambda contents: True):
        return [message.doc["contents"] for message in self.messages if predicate(message.doc)]

    async def send(self, contents):
        await self._connection.send(compact({"type": "request", "contents": contents}))

    async def send_frame(self, data):
        """Sends one message as it is: a str as a text frame, bytes as a binary frame."""
        await self._connection.send(data)

    async def request(self, contents):
        """Sends a server message with a fresh request id; returns the id."""
        request_id = next(_request_ids)
        await self.send({"type": contents.pop("type"), "id": request_id, **contents})
        return request_id

    async def reply(self, request_id, timeout=REPLY_TIMEOUT):
        return await self.wait_for(answers(request_id), timeout)

    # ---- Server messages ----

    async def send_init(self, session):
        return await self.request({"type": "Tervan::Graph::GraphInitRequestData", "newSessionId": session,
                                   "meta": server_meta()})

    async def send_actions(self, session, actions):
        return await self.request({"type": "Tervan::Graph::GraphActionData", "actions": actions,
                                   "meta": server_meta(session)})

    async def send_delete(self, session):
        return await self.request({"type": "Tervan::Graph::DeleteGraphData", "meta": server_meta(session)})

    async def send_add_bridge(self, bridge_id, source, target):
        """`source` and `target` are (session, port name, port index)."""
        bridge = {"fromGraphId": source[0], "fromPortName": source[1], "fromPortIndex": source[2],
                  "toGraphId": target[0], "toPortName": target[1], "toPortIndex": target[2]}
        return await self.request({"type": "Tervan::Graph::AddBridgeRequestData", "bridgeId": bridge_id,
                                   "bridge": bridge, "meta": server_meta()})

    async def send_remove_bridge(self, bridge_id):
        return await self.request({"type": "Tervan::Graph::RemoveBridgeRequestData", "bridgeId": bridge_id,
                                   "meta": server_meta()})

    async def init(self, session):
        return await self.reply(await self.send_init(session))

    async def actions(self, session, actions):
        return await self.reply(await self.send_actions(session, actions))

    async def push(self, session, port, index, record):
        """Sends a data record into an input port of a session's graph."""
        meta = {"destination": "Graph", "sessionId": session, "portName": port, "portIndex": index}
        await self.send({**record, "meta": meta})

    # ---- Ending the connection ----

    async def close(self, code=1000):
        """Ends the connection with a close frame."""
        await self._connection.close(code)
        await self.wait_closed()

    async def cut(self):
        """Ends the TCP connection at once, with a reset and without a close frame."""
        sock = self._connection.transport.get_extra_info("socket")
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self._connection.transport.abort()
        await self.wait_closed()

    async def discard(self):
        self._connection.transport.abort()
        try:
            await self.wait_closed(REPLY_TIMEOUT)
        except asyncio.TimeoutError:
            pass


class RawClient(Client):
    """A Client over a WebSocket connection of its own making, which reads the server's frames in large blocks and
    decodes only those that `pass_over` does not accept (it sees their first 256 bytes): it keeps up with a server
    that sends tens of MB/s where a general client falls behind, so that a reply's wait is the server's alone."""

    def __init__(self, stream, writer):
        self._stream = stream
        self._writer = writer
        super().__init__(None)

    @classmethod
    async def connect(cls, url):
        match = re.match(r"ws://([^:/]+):(\d+)(/.*)", url)
        stream, writer = await asyncio.open_connection(match.group(1), int(match.group(2)))
        key = base64.b64encode(os.urandom(16)).decode()
        writer.write(("GET %s HTTP/1.1\r\nHost: %s:%s\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                      "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n" %
                      (match.group(3), match.group(1), match.group(2), key)).encode())
        await writer.drain()
        head = await asyncio.wait_for(stream.readuntil(b"\r\n\r\n"), REPLY_TIMEOUT)
        if not head.startswith(b"HTTP/1.1 101"):
            raise AssertionError("the handshake was refused: %r" % head)
        return cls(stream, writer)

    async def _read(self):
        try:
            while True:
                head = await self._stream.readexactly(2)
                length = head[1] & 0x7F
                if length == 126:
                    length = struct.unpack("!H", await self._stream.readexactly(2))[0]
                elif length == 127:
                    length = struct.unpack("!Q", await self._stream.readexactly(8))[0]
                payload = await self._stream.readexactly(length)
                opcode = head[0] & 0x0F
                if opcode == 8:
                    break
                if opcode != 1:
                    continue
                if self.pass_over is not None and self.pass_over(payload[:256].decode("utf-8", "replace")):
                    self.passed_over += 1
                    continue
                raw = payload.decode()
                message = Message(raw, json.loads(raw), time.monotonic(), own_run_delay())
                async with self._condition:
                    self.messages.append(message)
                    self._condition.notify_all()
        except (asyncio.IncompleteReadError, ConnectionError):
            pass
        finally:
            async with self._condition:
                self.closed = True
                self._condition.notify_all()

    async def send(self, contents):
        payload = compact({"type": "request", "contents": contents}).encode()
        mask = os.urandom(4)
        length = len(payload)
        if length < 126:
            header = struct.pack("!BB", 0x81, 0x80 | length)
        elif length < 65536:
            header = struct.pack("!BBH", 0x81, 0x80 | 126, length)
        else:
            header = struct.pack("!BBQ", 0x81, 0x80 | 127, length)
        masked = bytes(byte ^ mask[index % 4] for index, byte in enumerate(payload))
        self._writer.write(header + mask + masked)
        await self._writer.drain()

    async def discard(self):
        self._writer.transport.abort()
        try:
            await self.wait_closed(REPLY_TIMEOUT)
        except asyncio.TimeoutError:
            pass


def answers(request_id):
    """Matches the reply to a request: its "id", or for a graph state its "requestId"."""
    def match(doc):
        contents = doc.get("contents", {})
        if contents.get("type") == "Tervan::Graph::GraphStateData":
            return contents.get("requestId") == request_id
        return contents.get("id") == request_id
    return match
