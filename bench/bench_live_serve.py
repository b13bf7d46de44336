"""What serving a run's live view costs the run: the CPU time (user + system) of the process
of `flenmor run` per sample, with `--serve 127.0.0.1:PORT` and PAGES pages open, against the same
run without --serve.

The pipeline is the live view's (opcua_ph_source, fifo_window_buffer, average) against the
simulated meter with a varying signal. A page is a thread here that loads what the page's
browser loads (the page, its script, style sheets and charting library), asks for /state once,
then holds /events on the same connection and parses every message until the run ends; what the
pages cost this process does not count, only the run's.

The start of a process (the interpreter, the modules, the server, the pages' loads) varies by
more than many samples cost: the run's CPU is read at two of its progress lines, after the pages
have loaded and a second or more before its end, from the kernel's count for each of its threads
(proc(5): schedstat), and divided by the samples between. Both sides interleaved, several
repeats; medians. Fast sampling shows what each sample adds; flenmor's own one sample a second,
what an open page costs between samples. At one a second the run's own CPU per sample (an OPC UA
connect and read) spreads by half from one process to the next, served or not: that rate takes
short runs and many repeats, and its note gives the spread.

Other processes on the machine (a test run beside this one) slow the run's own work too: a
repeat waits until they use less than QUIET_CORES, and is run again (up to ATTEMPTS in all, the
least disturbed counting) when they took more than DISTURBED of the machine's CPU during it.
"""

import contextlib
import dataclasses
import http.client
import json
import os
import pathlib
import re
import statistics
import subprocess
import sys
import tempfile
import threading
import time

from harness import Row, child_environment, format_seconds, machine_cpu, process_cpu
from labkit import ph_meter_sim

PAGES = 5
# What a page's browser fetches on loading it (live_page/index.html names the static files).
PAGE_LOAD = [
    "/",
    "/static/uPlot.min.css",
    "/static/live.css",
    "/static/uPlot.iife.min.js",
    "/static/live.js",
    "/state",
]
PIPELINE = {
    "modules": ["velsarin._ostrevan", "velsarin._melquerin"],
    "payload": {"windowSize": 5, "fifoId": "live"},
    "steps": ["opcua_ph_source", "fifo_window_buffer", "average"],
}
LIVE_LINE = "flenmor: live view at "
PROGRESS = 0.5  # seconds between progress lines: at one sample a second, a line after each
QUIET_CORES = 0.2
QUIET_WAIT = 300
DISTURBED = 0.05
ATTEMPTS = 3


@dataclasses.dataclass(frozen=True)
class Rate:
    interval: float  # seconds between samples
    samples: int  # of a run
    begin: int  # the sample after which the window begins (the pages have loaded)
    end: int  # the sample after which it ends, a second or more before the run's end
    repeats: int
    target: float  # the highest acceptable ratio served / not served


RATES = [Rate(0.01, 600, 100, 500, 9, 1.3), Rate(1.0, 10, 2, 8, 15, 1.5)]


@dataclasses.dataclass
class Window:
    cpu: float  # seconds, of the run's process in the window
    threads: float  # of that, its threads other than the main one (the server's)
    samples: int  # taken in it
    whole: float  # CPU seconds of the whole run
    pages: list  # the Page objects that followed it

    @property
    def per_sample(self):
        return self.cpu / self.samples


class Page(threading.Thread):
    """An open page of the live view at port: its loads, then its event stream until the run
    ends. messages and received count what it got; error is what went wrong, if anything."""

    def __init__(self, port):
        super().__init__(daemon=True)
        self.port = port
        self.messages = self.received = 0
        self.ended = False
        self.error = None

    def run(self):
        try:
            with contextlib.closing(http.client.HTTPConnection("127.0.0.1", self.port, 60)) as c:
                for path in PAGE_LOAD:
                    c.request("GET", path)
                    response = c.getresponse()
                    self.received += len(response.read())
                    if response.status != 200:
                        raise RuntimeError(f"{path}: status {response.status}")
                c.request("GET", "/events")
                with c.getresponse() as response:
                    for line in response:
                        self.received += len(line)
                        if line.startswith(b"data: "):
                            json.loads(line[len(b"data: ") :])
                            self.messages += 1
                        elif line == b"event: ended\n":
                            self.ended = True
        except Exception as error:  # noqa: BLE001  (the run that it follows reports it)
            self.error = error


def threads_cpu(pid):
    """{thread id: CPU seconds} of the process pid's threads (proc(5): schedstat, to the
    nanosecond, where the process's own counts are in clock ticks)."""
    found = {}
    for task in os.listdir(f"/proc/{pid}/task"):
        with open(f"/proc/{pid}/task/{task}/schedstat", encoding="ascii") as f:
            found[task] = int(f.read().split()[0]) / 1e9
    return found


def cpu_in_window(pipeline, rate, serve):
    """The Window of one run of pipeline at rate, from its progress line at rate.begin samples
    (or the first after) to the one at rate.end."""
    command = [
        *(sys.executable, "-m", "flenmor", "run", str(pipeline)),
        *("--repeat", str(rate.samples), "--interval", str(rate.interval), "--json"),
        *("--progress-every", str(PROGRESS)),
    ]
    port = ph_meter_sim.free_port()
    if serve:
        command += ["--serve", f"127.0.0.1:{port}"]
    pages, marks = [], []
    with tempfile.TemporaryFile("w+") as out, tempfile.TemporaryFile("w+") as errors:
        process = subprocess.Popen(
            command, stdout=out, stderr=subprocess.PIPE, text=True, env=child_environment()
        )
        deadline = threading.Timer(60 + rate.samples * rate.interval * 4, process.kill)
        deadline.start()
        try:
            for line in process.stderr:
                errors.write(line)
                if line.startswith(LIVE_LINE):
                    pages = [Page(port) for _ in range(PAGES)]
                    for page in pages:
                        page.start()
                taken = re.match(r"flenmor run: (\d+) taken", line)
                if taken and int(taken[1]) >= (rate.end if marks else rate.begin):
                    # read as the run sleeps until its next sample (at the fast rate, a sample
                    # more or less in hundreds)
                    marks.append((int(taken[1]), threads_cpu(process.pid)))
                    if len(marks) == 2:
                        break
            errors.write(process.stderr.read())
            # wait4, not Popen.wait: the whole run's CPU, which other processes' is told from
            _, status, usage = os.wait4(process.pid, 0)
            process.returncode = os.waitstatus_to_exitcode(status)
        finally:
            deadline.cancel()
            if process.returncode is None:
                process.kill()
                process.wait()
            process.stderr.close()
        for page in pages:
            page.join(30)
        out.seek(0)
        errors.seek(0)
        summary = out.read()
        problems = [f"a page: {page.error!r}" for page in pages if page.error is not None]
        problems += [f"a page saw no end ({p.messages} messages)" for p in pages if not p.ended]
        if process.returncode != 0 or problems or (serve and not pages) or len(marks) < 2:
            raise RuntimeError(
                f"flenmor run (exit status {process.returncode}): {problems} {errors.read()}"
            )
    found = json.loads(summary)
    if found["missed"] or found["taken"] != rate.samples:
        raise RuntimeError(f"flenmor run took {found['taken']} of {rate.samples}: {summary}")
    (first, before), (last, after) = marks
    if before.keys() != after.keys():
        # a thread that ended between would take its CPU time out of the sum
        raise RuntimeError(f"the run's threads changed in the window: {before} {after}")
    main = str(process.pid)
    window = sum(after.values()) - sum(before.values())
    others = window - (after[main] - before[main])
    return Window(window, others, last - first, usage.ru_utime + usage.ru_stime, pages)


def _others_cpu(simulator, measure):
    """(what measure() returns, the CPU seconds that processes other than the runs, the
    simulator and this one used meanwhile, and the wall time). measure returns (result, CPU
    seconds of the runs)."""
    machine, sim, own = machine_cpu(), process_cpu(simulator.pid), time.process_time()
    began = time.monotonic()
    found, runs = measure()
    sim, own = process_cpu(simulator.pid) - sim, time.process_time() - own
    return found, max(0.0, machine_cpu() - machine - runs - sim - own), time.monotonic() - began


def wait_for_quiet(simulator):
    """Waits, up to QUIET_WAIT seconds, until the other processes use less than QUIET_CORES."""
    deadline = time.monotonic() + QUIET_WAIT
    while time.monotonic() < deadline:
        _, others, wall = _others_cpu(simulator, lambda: (time.sleep(1), 0.0))
        if others / wall < QUIET_CORES:
            return
    print(f"  live_serve: the machine is still busy after {QUIET_WAIT} s: going on", flush=True)


def repeat(pipeline, rate, simulator, serve_first):
    """One repeat: {served: Window} (served first when serve_first), and the times it was run
    and the cores that other processes used in it; run again when they disturbed it."""
    tries = []

    def measure():
        found = {s: cpu_in_window(pipeline, rate, s) for s in (serve_first, not serve_first)}
        return found, sum(window.whole for window in found.values())

    for _ in range(ATTEMPTS):
        wait_for_quiet(simulator)
        found, others, wall = _others_cpu(simulator, measure)
        tries.append((others / wall, found))
        if others <= DISTURBED * wall * os.cpu_count():
            break
    cores, found = min(tries, key=lambda t: t[0])
    return found, len(tries), cores


def rate_row(pipeline, rate, simulator):
    sides = {True: [], False: []}
    attempts, cores = 0, []
    for n in range(rate.repeats):
        # each side first in every other repeat, so that drift hits both alike
        found, tries, others = repeat(pipeline, rate, simulator, n % 2 == 1)
        attempts += tries
        cores.append(others)
        for serve, window in found.items():
            sides[serve].append(window)
    ours, peer = (statistics.median(w.per_sample for w in sides[s]) for s in (True, False))
    spread = {
        s: statistics.quantiles((w.per_sample for w in sides[s]), n=4)[::2] for s in (True, False)
    }
    threads = statistics.median(w.threads / w.samples for w in sides[True])
    pages = [page for window in sides[True] for page in window.pages]
    messages = statistics.median(page.messages for page in pages)
    received = statistics.median(page.received for page in pages)
    added = ours - peer
    sign = "-" if added < 0 else ""
    return Row(
        f"flenmor run --interval {rate.interval:g}, CPU per sample, served to {PAGES} pages",
        ours,
        "the same run without --serve",
        peer,
        target=rate.target,
        note=f"CPU (user + system, the kernel's count of every thread of the run's process) "
        f"from sample {rate.begin} to sample {rate.end} of {rate.samples}, the start and "
        f"end left out, per sample: serving adds {sign}{format_seconds(abs(added))} a sample, "
        f"{sign}{format_seconds(abs(added) / rate.interval)} a second, of which the server's "
        f"threads take {format_seconds(threads)} a sample (the rest: the main thread's, which "
        f"varies by more from run to run, the OPC UA connect in each sample). A page got "
        f"{messages:.0f} messages and {received / 1000:.0f} kB (its loads included) in a run. "
        f"Quartiles of a run's CPU per sample: {_span(spread[True])} served, "
        f"{_span(spread[False])} not. Medians of {rate.repeats} repeats; "
        f"{attempts - rate.repeats} run again when other processes took more than "
        f"{DISTURBED:.0%} of the machine's CPU, at most {max(cores):.2f} cores in a repeat "
        "that counted",
    )


def _span(quartiles):
    low, high = quartiles
    return f"{format_seconds(low)}-{format_seconds(high)}"


def bench():
    with tempfile.TemporaryDirectory() as folder:
        simulator, endpoint = ph_meter_sim.start(None, "--signal")
        try:
            pipeline = pathlib.Path(folder) / "live.json"
            pipeline.write_text(
                json.dumps({**PIPELINE, "payload": {**PIPELINE["payload"], "endpoint": endpoint}})
            )
            cpu_in_window(pipeline, RATES[0], True)  # the file cache warm for both sides
            return [rate_row(pipeline, rate, simulator) for rate in RATES]
        finally:
            ph_meter_sim.stop(simulator)


if __name__ == "__main__":
    for row in bench():
        print(row)
