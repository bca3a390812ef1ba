#!/usr/bin/env python3
"""End-to-end test of the host's crash handlers: the diagnostic lines still queued when the host dies by a fatal
signal reach its output, and it still dies by that signal; and of the host's end behind an output that takes nothing.
Both also with a plug-in loaded whose SDK lines are queued: they are the host's own lines.

Run by CTest with VELOCORE_HOST and VELOCORE_LIBRARY naming the built program and library,
VELOCORE_OVERFLOWING_LIBRARY a stand-in for the library whose server start uses up the stack of the host's main thread,
VELOCORE_FAULTING_LIBRARY one whose server start queues numbered lines and then faults (or, asked to, leaves a thread
of its own stuck in a printf to an output that takes nothing), and VELOCORE_SDK_REPORTING_PLUGIN a plug-in that makes
the SDK runtime write its lines, then faults or leaves a printf stuck.
"""

import asyncio
import contextlib
import os
import re
import resource
import signal
import sys
import time
import unittest

from velocore_client import HOST_PROGRAM, LIBRARY, Client, HostProcess, add_node, route, server_meta

# The sanitizers' own handlers of fatal signals would end a sanitized host with an exit code of their own.
SANITIZER_HANDLERS_OFF = "handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:handle_abort=0"
# Requests sent back to back before the last one.
MARKERS = 20
OVERFLOWING_LIBRARY = os.environ.get("VELOCORE_OVERFLOWING_LIBRARY", "")
# A stand-in for the library whose server start queues numbered lines and then faults.
FAULTING_LIBRARY = os.environ.get("VELOCORE_FAULTING_LIBRARY", "")
NOTE = re.compile(r"diagnostic output fell behind: (\d+) lines dropped")
# The host's stack, small so that the stand-in uses it up at once.
SMALL_STACK = 256 * 1024
# What the stand-in writes to standard error once a thread of its own is stuck in a printf, and how long that may take
# in a sanitized build on a busy machine.
STUCK_IN_A_PRINTF = "a thread of the stand-in is stuck in a printf"
STUCK_TIMEOUT = 60

# A plug-in whose first CreateAnalyzer makes the SDK runtime write VELOCORE_SDK_REPORTS lines (see
# sdk_reporting_plugin.cpp), and the lines it makes it write.
SDK_REPORTING_PLUGIN = os.environ.get("VELOCORE_SDK_REPORTING_PLUGIN", "")
SDK_REPORTS = 1000
SDK_LINE = re.compile(r"(Unable to open file for writing, its writes are dropped: |"
                      r"A simulation channel group holds at most 128 descriptors; )"
                      r".* \[ sdk/analyzer/\S+\.cpp:\d+: .+ \]")
STUCK_IN_A_PLUGINS_PRINTF = "a thread of the plug-in is stuck in a printf"
SESSION = 1
ANALYZER_ID = 2
ACTIONS = "Tervan::Graph::LegacyAnalyzerActions::"
# Longer than the end's bound of the output refusing bytes, which counts somewhat less than the time taken on a busy
# machine: once the output has refused the host's lines that long, it is known to be stuck.
KNOWN_STUCK_AFTER = 9.0
# What the end of the host then takes, with the server's stop before it: no wait for the output, nor for a thread
# stuck in a printf to it beyond a moment; far less than the 5 s of an output not known to be stuck.
KNOWN_STUCK_END = 2.5


def no_core_file():
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))


@contextlib.contextmanager
def environment(**settings):
    """This process's environment, which a host started meanwhile inherits, with `settings` added."""
    os.environ.update(settings)
    try:
        yield
    finally:
        for name in settings:
            del os.environ[name]


def load_sdk_reporter():
    return [route(ANALYZER_ID, {"type": ACTIONS + "LoadAnalyzers", "path": SDK_REPORTING_PLUGIN})]


def select_sdk_reporter():
    return [route(ANALYZER_ID, {"type": ACTIONS + "SelectAnalyzer", "analyzerPlugin": {"name": "SDK Reporter"}})]


def sdk_lines_and_notes(lines):
    """The SDK's lines among `lines`, and the lines the notes of dropped lines count."""
    notes = [NOTE.fullmatch(line) for line in lines]
    return [line for line in lines if SDK_LINE.fullmatch(line)], sum(int(note.group(1)) for note in notes if note)


class CrashOutputTest(unittest.IsolatedAsyncioTestCase):

    @classmethod
    def setUpClass(cls):
        cls._saved = {name: os.environ.get(name) for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS")}
        for name, value in cls._saved.items():
            os.environ[name] = (value + ":" if value else "") + SANITIZER_HANDLERS_OFF

    @classmethod
    def tearDownClass(cls):
        for name, value in cls._saved.items():
            if value is None:
                os.environ.pop(name, None)
            else:
                os.environ[name] = value

    async def test_the_last_request_line_reaches_the_output_when_the_host_dies_by_a_signal(self):
        for number in (signal.SIGSEGV, signal.SIGABRT):
            with self.subTest(signal=number.name):
                host = await asyncio.to_thread(HostProcess.start, preexec_fn=no_core_file)
                client = None
                try:
                    client = await Client.connect(host.url)
                    # The first request's line sets the writer thread pausing after it; the lines of those that follow
                    # at once, down to the last one, answered, still wait in the queue when the signal comes.
                    marker = "crash-marker-%s" % number.name
                    for _ in range(MARKERS):
                        await client.request({"type": marker, "meta": server_meta()})
                    session = -int(number)
                    await client.reply(await client.send_delete(session))
                    os.kill(host.pid, number)
                    code = await asyncio.to_thread(host.wait)
                finally:
                    if client is not None:
                        await client.discard()
                    if host.returncode is None:
                        await asyncio.to_thread(host.stop, signal.SIGKILL)
                self.assertEqual(code, -number, host.describe())
                self.assertEqual(len(host.lines("Remote Request, Type: %s, " % marker)), MARKERS, host.describe())
                self.assertEqual(host.lines("Remote Request, Type: ")[-1],
                                 "Remote Request, Type: Tervan::Graph::DeleteGraphData, destination: 1, "
                                 "session id: %d" % session, host.describe())

    async def test_the_queued_lines_reach_the_output_when_the_main_thread_uses_up_its_stack(self):
        def small_stack():
            no_core_file()
            resource.setrlimit(resource.RLIMIT_STACK, (SMALL_STACK, SMALL_STACK))
        # The stand-in's server start queues its last line and overflows the stack: the handler runs on the main
        # thread's alternate signal stack, or not at all.
        host = HostProcess("--library", OVERFLOWING_LIBRARY, preexec_fn=small_stack)
        code = await asyncio.to_thread(host.wait)
        self.assertEqual(code, -signal.SIGSEGV, host.describe())
        self.assertEqual(host.lines(), ["before the overflow", "the line that explains the overflow"], host.describe())

    async def test_the_note_and_the_line_that_explains_a_fault_reach_a_pipe_read_at_4_kb_per_second(self):
        # 3,000 lines of about 110 bytes queued: a pipe read at 4 KB/s, which frees a page a second at most, takes a
        # few pages of them within the crash's bound. The pace holds from the host's first line on: set after the
        # start, it could come only once a busy machine had let the whole output be read.
        queued = 3000
        os.environ["VELOCORE_QUEUED_LINES"] = str(queued)
        try:
            host = HostProcess("--library", FAULTING_LIBRARY, preexec_fn=no_core_file, read_pace=4e3)
        finally:
            del os.environ["VELOCORE_QUEUED_LINES"]
        code = await asyncio.to_thread(host.wait)
        self.assertEqual(code, -signal.SIGSEGV, host.describe())
        lines = host.lines()
        numbered = [line for line in lines if line.startswith("numbered ")]
        notes = [NOTE.fullmatch(line) for line in lines if line.startswith("diagnostic output fell behind: ")]
        self.assertTrue(notes, host.describe())
        self.assertTrue(all(notes), host.describe())
        # Every line read whole, or counted by a note: the one of the older lines cut, and a second one of the newest
        # lines the pipe did not take before the last, when it frees no page in time for them.
        self.assertEqual(len(numbered) + sum(int(note.group(1)) for note in notes), queued, host.describe())
        for line in numbered:
            self.assertRegex(line, r"^numbered \d+ \.{100}$")
        self.assertEqual(lines[-1], "the line that explains the fault", host.describe())

    async def test_the_host_ends_with_lines_queued_behind_an_output_that_takes_nothing_and_a_printf_stuck_on_it(self):
        # The stand-in fills the host's output, which the test no longer reads, queues lines behind it and leaves a
        # thread stuck in a printf to it, holding stdout's lock: stopped, the host ends all the same, however the
        # runtime flushes standard output at its end.
        os.environ["VELOCORE_QUEUED_LINES"] = "2000"
        os.environ["VELOCORE_BLOCKED_PRINTF"] = "1"
        try:
            host = HostProcess("--library", FAULTING_LIBRARY, preexec_fn=no_core_file)
        finally:
            del os.environ["VELOCORE_QUEUED_LINES"]
            del os.environ["VELOCORE_BLOCKED_PRINTF"]
        host.pause_reading()
        # Once the thread is stuck: the host has blocked the signal by then, and takes it once its server has started.
        for _ in range(int(STUCK_TIMEOUT / 0.01)):
            if STUCK_IN_A_PRINTF in host.stderr():
                break
            await asyncio.sleep(0.01)
        self.assertIn(STUCK_IN_A_PRINTF, host.stderr(), host.describe())
        os.kill(host.pid, signal.SIGTERM)
        code = await asyncio.to_thread(host.wait)
        self.assertEqual(code, 0, host.describe())

    async def test_the_sdk_lines_a_plugin_has_queued_reach_the_output_when_the_host_crashes(self):
        # The plug-in makes the SDK runtime write its lines and faults at once, on the server's thread, the lines still
        # queued: the host's crash handler writes them as the host's own, every one read or counted.
        with environment(VELOCORE_SDK_REPORTS=str(SDK_REPORTS), VELOCORE_SDK_REPORTER_THEN="crash"):
            host = await asyncio.to_thread(HostProcess.start, preexec_fn=no_core_file)
        client = None
        try:
            client = await Client.connect(host.url)
            await client.init(SESSION)
            await client.actions(SESSION, [add_node(ANALYZER_ID, "AnalyzerNode")])
            await client.actions(SESSION, load_sdk_reporter())
            await client.send_actions(SESSION, select_sdk_reporter())
            code = await asyncio.to_thread(host.wait)
        finally:
            if client is not None:
                await client.discard()
            if host.returncode is None:
                await asyncio.to_thread(host.stop, signal.SIGKILL)
        self.assertEqual(code, -signal.SIGSEGV, host.describe())
        sdk_lines, dropped = sdk_lines_and_notes(host.lines())
        self.assertEqual(len(sdk_lines) + dropped, SDK_REPORTS, host.describe())

    async def test_the_host_ends_soon_after_sigterm_with_a_plugin_loaded_and_its_printf_stuck(self):
        # The SDK's lines go out while the output is read; then the test stops reading, the plug-in fills the output
        # and leaves a thread stuck in a printf to it, and the server's lines wait behind it until the output is known
        # to be stuck. The one end of the process gives that output no wait, and the stuck printf only a moment.
        with environment(VELOCORE_SDK_REPORTS=str(SDK_REPORTS), VELOCORE_SDK_REPORTER_THEN="stuck"):
            host = await asyncio.to_thread(HostProcess.start, record_end=True)
        client = None
        try:
            client = await Client.connect(host.url)
            await client.init(SESSION)
            await client.actions(SESSION, [add_node(ANALYZER_ID, "AnalyzerNode")])
            await client.actions(SESSION, load_sdk_reporter() + select_sdk_reporter())
            deadline = time.monotonic() + STUCK_TIMEOUT
            while len(sdk_lines_and_notes(host.lines())[0]) < SDK_REPORTS:
                self.assertLess(time.monotonic(), deadline, host.describe())
                await asyncio.sleep(0.01)
            host.pause_reading()
            await client.send_actions(SESSION, select_sdk_reporter())
            deadline = time.monotonic() + STUCK_TIMEOUT
            while STUCK_IN_A_PLUGINS_PRINTF not in host.stderr():
                self.assertLess(time.monotonic(), deadline, host.describe())
                await asyncio.sleep(0.01)
            for _ in range(MARKERS):
                await client.request({"type": "behind-a-stuck-output", "meta": server_meta()})
            await asyncio.sleep(KNOWN_STUCK_AFTER)
            started = time.monotonic()
            code = await asyncio.to_thread(host.stop, signal.SIGTERM)
        finally:
            if client is not None:
                await client.discard()
            if host.returncode is None:
                await asyncio.to_thread(host.stop, signal.SIGKILL)
        done = host.end_done() - started
        print("\nwith a plug-in's printf stuck on an output known to be stuck: done with the output %.2f s after SIGTERM"
              % done)
        self.assertEqual(code, 0, host.describe())
        self.assertLess(done, KNOWN_STUCK_END, host.describe())


if __name__ == "__main__":
    if not HOST_PROGRAM or not LIBRARY or not OVERFLOWING_LIBRARY or not FAULTING_LIBRARY or not SDK_REPORTING_PLUGIN:
        sys.exit("VELOCORE_HOST, VELOCORE_LIBRARY, VELOCORE_OVERFLOWING_LIBRARY, VELOCORE_FAULTING_LIBRARY and "
                 "VELOCORE_SDK_REPORTING_PLUGIN must name the host program, the library, its stand-ins and the plug-in")
    unittest.main()
