"""Instances of a pipeline, one per meter, each run in a process of its own: what
`flenmor run` does for a file with "instances".

Each instance's payload is the file's "payload" with the instance's settings written over it,
and the --payload settings over both. Ops hold the interpreter lock for a whole call, so
instances in threads of one process would wait for each other; in processes (flenmor.worker)
they run side by side, on the same slots, each with its own repetition numbers. One instance
that fails does not stop the others.
"""

import contextlib
import dataclasses
import json
import os
import selectors
import signal
import subprocess
import sys
import time

from . import instance_report, lookups, runlog, stopping, subscribers
from .pipeline import PipelineFileError

# Seconds between the moment every worker is ready and the first slot: time for the "start"
# line to reach them all.
START_MARGIN = 0.2

# Seconds a worker has to end after the signal that stops it at once, before it gets another.
AT_ONCE_GRACE = 1.0


def labels(instances):
    """A name for each instance: the value of the first key (in the first instance's order)
    that holds a different text in every instance, e.g. its "fifoId"; else "instance N"."""
    for key in instances[0]:
        values = [instance.get(key) for instance in instances]
        if all(isinstance(v, str) and v for v in values) and len(set(values)) == len(values):
            return values
    return [f"instance {n}" for n in range(1, len(instances) + 1)]


def instance_overrides(pipeline, overrides):
    """Each instance's settings with the --payload settings written over them."""
    return [{**instance, **overrides} for instance in pipeline["instances"]]


def _identity(path):
    """What tells two paths of one file apart from two files: the device and inode of a file
    that exists (a hard link is the same file), else the path resolved."""
    path = os.path.expanduser(path)
    with contextlib.suppress(OSError):
        status = os.stat(path)
        return (status.st_dev, status.st_ino)
    return os.path.realpath(path)


def refuse_shared_files(pipeline, each):
    """Raises PipelineFileError when two instances (their settings in each) write one file:
    each runs in a process of its own, and a DuckDB file takes one writing process at a time
    (rows of two processes appending to one CSV file would interleave, too); or one table of a
    store made for several processes (a lake on PostgreSQL), where their rows would mix. A
    path is compared as the op reads it: its default when absent, "~" expanded."""
    names = labels(pipeline["instances"])
    writers = {}
    for n, overrides in enumerate(each, 1):
        for path, what, step, op, key in lookups.files(pipeline, list(overrides.items())):
            first = writers.setdefault(_identity(path), (n, key))
            if first[0] == n:
                continue
            m = first[0]
            raise PipelineFileError(
                f"{pipeline['name']}: instances {m} ({names[m - 1]}) and {n} ({names[n - 1]}) "
                f'both write the {what} {path}, which step {step} ({op}) writes ("{key}"), but '
                "each instance runs in a process of its own and a file takes one writing process "
                "at a time: "
                f'give each instance a file of its own (set "{key}" in each instance), and '
                "query the files together afterwards"
            )
    tables = {}
    for n, overrides in enumerate(each, 1):
        for store, table, step, op in lookups.tables(pipeline, list(overrides.items())):
            m = tables.setdefault((store, table), n)
            if m == n:
                continue
            raise PipelineFileError(
                f"{pipeline['name']}: instances {m} ({names[m - 1]}) and {n} ({names[n - 1]}) "
                f"both write the table {table} of {store}, which step {step} ({op}) writes, "
                "and their rows could not be told apart: give each instance a run_id or a "
                '"step" of its own, or set no "run_id" (each instance then gets one named '
                "after it)"
            )


@dataclasses.dataclass
class Instance:
    """An instance being run: its worker process and what it has reported."""

    number: int
    label: str
    overrides: dict
    process: subprocess.Popen | None = None
    events: int = -1  # the read end of its events pipe
    buffer: bytes = b""
    ready: bool = False
    end: dict | None = None
    log: runlog.RunLog = dataclasses.field(default_factory=runlog.RunLog)
    last: float | None = None
    late: float = 0.0
    view: object = None  # its live view (flenmor.live.LiveRun), fed its worker's records

    @property
    def status(self):
        return "running" if self.end is None else self.end["status"]


def _worker_environment():
    # The worker imports what this process can: the same modules and Python steps.
    environment = dict(os.environ)
    environment["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    return environment


def _start(instance, job):
    read, write = os.pipe()
    try:
        instance.process = subprocess.Popen(
            [sys.executable, "-m", "flenmor.worker", str(write)],
            stdin=subprocess.PIPE,
            stdout=sys.stderr.fileno(),  # this process's standard output is the result's
            pass_fds=(write,),
            env=_worker_environment(),
            # Out of the terminal's process group: Ctrl-C reaches the runner, which tells the
            # workers to stop after their repetition in progress. In the runner's session
            # still: the kernel schedules each session as one group, and with a session each,
            # workers that wake on a common slot started tens of milliseconds apart (39 meters
            # kept on schedule on 2 cores instead of 63).
            preexec_fn=os.setpgrp,
            text=True,
        )
    finally:
        os.close(write)
    instance.events = read
    _tell(instance, json.dumps(job, ensure_ascii=False) + "\n")


def _tell(instance, text):
    with contextlib.suppress(BrokenPipeError, OSError, ValueError):
        instance.process.stdin.write(text)
        instance.process.stdin.flush()


class Interrupts:
    """Ctrl-C or SIGTERM while instances run: the first asks every worker to stop once its
    repetition in progress is complete, a second one interrupts them at once. signum: the
    first one's signal."""

    def __init__(self, instances):
        self.instances = instances
        self.count = 0
        self.signum = None
        self.at_once = None  # when the workers were told to stop at once

    def interrupt_workers(self):
        for instance in self.instances:
            if instance.process is not None and instance.process.poll() is None:
                with contextlib.suppress(ProcessLookupError):
                    instance.process.send_signal(signal.SIGINT)

    def press_on(self):
        """A worker whose op still holds it AT_ONCE_GRACE after the stop at once gets its
        SIGINT again, which its default action, restored by the first, obeys at once."""
        if self.at_once is not None and time.monotonic() - self.at_once >= AT_ONCE_GRACE:
            self.at_once = None
            self.interrupt_workers()

    def __call__(self, signum, frame):
        self.count += 1
        if self.count == 1:
            self.signum = signum
            print(stopping.first_signal_text(signum), file=sys.stderr, flush=True)
            for instance in self.instances:
                _tell(instance, "stop\n")
            return
        self.at_once = time.monotonic()
        self.interrupt_workers()

    @contextlib.contextmanager
    def active(self):
        previous = {signum: signal.signal(signum, self) for signum in stopping.STOP_SIGNALS}
        try:
            yield self
        finally:
            for signum, action in previous.items():
                signal.signal(signum, action)


def _handle(instance, event, failures):
    kind = event.pop("event")
    if kind == "ready":
        instance.ready = True
    elif kind == "progress":
        log = instance.log
        log.repetition = event["repetition"]
        log.completed = event["taken"]
        log.retries = event["retried"]
        instance.last = event["last"]
        instance.late = event["late"]
        log.late_starts = event.get("late_starts", 0)
        log.skipped_slots = event.get("skipped_slots", 0)
    elif kind == "failure":
        record = {"instance": instance.label, **event["record"]}
        instance.log.failures.append(record)
        print(
            f"flenmor: {instance.label}: skipped repetition {record['repetition']}, step "
            f"{record['step']} ({record['op']}): {record['message']}",
            file=sys.stderr,
            flush=True,
        )
        if failures is not None:
            failures.write(json.dumps(record, ensure_ascii=False) + "\n")
    elif kind == "live":
        instance.view.apply(event["records"])
    elif kind == "end":
        instance.end = event
        instance.log.failures = [
            {"instance": instance.label, **record} for record in event.get("failures", [])
        ]


def _read_events(instance, failures):
    """Handles what the worker has written; False once it has closed its end."""
    data = os.read(instance.events, 65536)
    if not data:
        return False
    lines = (instance.buffer + data).split(b"\n")
    instance.buffer = lines.pop()
    for line in lines:
        _handle(instance, json.loads(line), failures)
    return True


def _finish(instance):
    """Waits for the worker and notes a worker that ended without saying how."""
    os.close(instance.events)
    code = instance.process.wait()
    if instance.end is None and code == -signal.SIGINT:
        message = "stopped at once while an op was running"
        instance.end = {"status": "interrupted", "message": message}
    elif instance.end is None:
        how = (
            f"signal {signal.Signals(-code).name}"
            if code < 0 and -code in signal.valid_signals()
            else f"exit status {code}"
        )
        instance.end = {"status": "crashed", "message": f"its process ended with {how}"}
    if instance.status in instance_report.FAILED:
        # Told at once: the others may run on for hours.
        print(
            f"flenmor: {instance.label}: {instance.status}: {instance.end.get('message')}",
            file=sys.stderr,
            flush=True,
        )


def _wait(instances, interrupts, progress, failures):
    """Reads the workers' events until every worker has closed its pipe, starting them all on
    one slot once all are ready."""
    started = False
    with selectors.DefaultSelector() as selector:
        for instance in instances:
            selector.register(instance.events, selectors.EVENT_READ, instance)
        while selector.get_map():
            for key, _ in selector.select(timeout=0.25):
                instance = key.data
                if not _read_events(instance, failures):
                    selector.unregister(instance.events)
                    _finish(instance)
            if not started and all(i.ready or i.end is not None for i in instances):
                started = True
                if interrupts.count == 0:
                    start = time.monotonic() + START_MARGIN
                    for instance in instances:
                        _tell(instance, f"start {start!r}\n")
            interrupts.press_on()
            progress.show()


def run(
    pipeline,
    each,
    options,
    progress_every=60.0,
    failures=None,
    first_sample_ids=None,
    views=None,
):
    """Runs every instance (its payload settings in each) with options ("drive": the keywords
    of flenmor.engine.drive, "stop_rule": (name, words) or None; see flenmor.worker),
    numbering each one's samples from its entry of first_sample_ids (default 1), and returns
    the Instance records once all have ended; views, when given, are the instances' live views
    (flenmor.live.LiveRun), which their workers' records keep up to date. Ctrl-C stops them all
    after their repetition in progress."""
    names = labels(pipeline["instances"])
    instances = [
        Instance(n, label, overrides, view=None if views is None else views[n - 1])
        for n, (label, overrides) in enumerate(zip(names, each, strict=True), 1)
    ]
    text = pipeline.get("text")
    if text is None:
        with open(pipeline["name"], encoding="utf-8") as f:
            text = f.read()
    # A worker reports its progress as often as this process shows it, no more: with many
    # instances, an event from each after every repetition costs the schedule.
    shown_every = subscribers.BAR_EVERY if sys.stderr.isatty() else progress_every
    options = {**options, "report_every": shown_every, "live": views is not None}
    interrupts = Interrupts(instances)
    progress = None
    with interrupts.active():
        try:
            for instance in instances:
                job = {
                    "name": pipeline["name"],
                    "text": text,
                    "overrides": instance.overrides,
                    "options": options,
                    "first_sample_id": first_sample_ids[instance.number - 1]
                    if first_sample_ids
                    else 1,
                }
                _start(instance, job)
            repeat = options["drive"]["repeat"]
            progress = instance_report.Progress(instances, repeat, progress_every)
            _wait(instances, interrupts, progress, failures)
        finally:
            if progress is not None:
                progress.close()
            for instance in instances:
                if instance.process is not None and instance.process.poll() is None:
                    instance.process.kill()
                    instance.process.wait()
    return instances, interrupts.signum
