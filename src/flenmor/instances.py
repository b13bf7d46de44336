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

from . import check, runner, stable

# Seconds between the moment every worker is ready and the first slot: time for the "start"
# line to reach them all.
START_MARGIN = 0.2

# How an instance ended, and what that makes of the run's exit status.
FAILED = ("failed", "too many failures", "crashed")
STOPPED = ("stopped", "interrupted")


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
    with contextlib.suppress(OSError):
        status = os.stat(path)
        return (status.st_dev, status.st_ino)
    return os.path.realpath(path)


def refuse_shared_files(pipeline, each):
    """Raises PipelineFileError when two instances (their settings in each) write one file:
    each runs in a process of its own, and a DuckDB file takes one writing process at a time
    (rows of two processes appending to one CSV file would interleave, too)."""
    names = labels(pipeline["instances"])
    writers = {}
    for n, overrides in enumerate(each, 1):
        for path, what, step, op, key in check.files(pipeline, list(overrides.items())):
            first = writers.setdefault(_identity(path), (n, key))
            if first[0] == n:
                continue
            m = first[0]
            raise runner.PipelineFileError(
                f"{pipeline['name']}: instances {m} ({names[m - 1]}) and {n} ({names[n - 1]}) "
                f'both write the {what} {path}, which step {step} ({op}) writes ("{key}"), but '
                "each instance runs in a process of its own and a file takes one writing process "
                "at a time: "
                f'give each instance a file of its own (set "{key}" in each instance), and '
                "query the files together afterwards"
            )


@dataclasses.dataclass
class Instance:
    """An instance being run: its worker process and what it has reported."""

    number: int
    label: str
    overrides: dict
    process: subprocess.Popen = None
    events: int = -1  # the read end of its events pipe
    buffer: bytes = b""
    ready: bool = False
    end: dict = None
    log: runner.RunLog = dataclasses.field(default_factory=runner.RunLog)
    last: float = None
    late: float = 0.0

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
            # workers to stop after their repetition in progress.
            start_new_session=True,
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
    """Ctrl-C while instances run: the first asks every worker to stop once its repetition in
    progress is complete, a second one interrupts them at once."""

    def __init__(self, instances):
        self.instances = instances
        self.count = 0

    def __call__(self, signum, frame):
        self.count += 1
        if self.count == 1:
            print(
                "\nstopping after this repetition (Ctrl-C again to stop at once)",
                file=sys.stderr,
                flush=True,
            )
            for instance in self.instances:
                _tell(instance, "stop\n")
            return
        for instance in self.instances:
            with contextlib.suppress(ProcessLookupError):
                instance.process.send_signal(signal.SIGINT)

    @contextlib.contextmanager
    def active(self):
        previous = signal.signal(signal.SIGINT, self)
        try:
            yield self
        finally:
            signal.signal(signal.SIGINT, previous)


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
    if instance.end is None:
        how = (
            f"signal {signal.Signals(-code).name}"
            if code < 0 and -code in signal.valid_signals()
            else f"exit status {code}"
        )
        instance.end = {"status": "crashed", "message": f"its process ended with {how}"}


class Progress:
    """Every instance's progress on standard error: a bar each on a terminal, otherwise a line
    each every `every` seconds."""

    def __init__(self, instances, total, every):
        self.instances = instances
        self.every = every
        self.due = time.monotonic() + every
        self.bars = None
        if sys.stderr.isatty():
            from tqdm import tqdm

            width = max(len(instance.label) for instance in instances)
            self.bars = [
                tqdm(
                    total=total,
                    desc=instance.label.ljust(width),
                    unit="rep",
                    position=i,
                    file=sys.stderr,
                    dynamic_ncols=True,
                )
                for i, instance in enumerate(instances)
            ]

    def show(self):
        if self.bars is not None:
            for bar, instance in zip(self.bars, self.instances, strict=True):
                log = instance.log
                if bar.n != log.completed:
                    bar.update(log.completed - bar.n)
                bar.set_postfix(_postfix(instance), refresh=True)
            return
        if time.monotonic() < self.due:
            return
        self.due = time.monotonic() + self.every
        for instance in self.instances:
            print(f"flenmor run: {instance.label}: {_counts(instance)}", file=sys.stderr)
        sys.stderr.flush()

    def close(self):
        for bar in self.bars or ():
            bar.close()


def _postfix(instance):
    fields = {}
    if instance.log.failures or instance.log.retries:
        fields.update(missed=len(instance.log.failures), retried=instance.log.retries)
    if instance.end is not None:
        fields["status"] = instance.status
    return fields


def _counts(instance):
    log = instance.log
    return runner.counts_text(log.completed, len(log.failures), log.retries, instance.last)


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
            progress.show()


def run(pipeline, each, options, progress_every=60.0, failures=None):
    """Runs every instance (its payload settings in each) with options (see flenmor.worker)
    and returns the Instance records once all have ended. Ctrl-C stops them all after their
    repetition in progress."""
    names = labels(pipeline["instances"])
    instances = [
        Instance(n, label, overrides)
        for n, (label, overrides) in enumerate(zip(names, each, strict=True), 1)
    ]
    text = pipeline.get("text")
    if text is None:
        with open(pipeline["name"], encoding="utf-8") as f:
            text = f.read()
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
                }
                _start(instance, job)
            progress = Progress(instances, options["repeat"], progress_every)
            _wait(instances, interrupts, progress, failures)
        finally:
            if progress is not None:
                progress.close()
            for instance in instances:
                if instance.process is not None and instance.process.poll() is None:
                    instance.process.kill()
                    instance.process.wait()
    return instances, interrupts.count > 0


def exit_status(instances, stopped):
    """1 when an instance failed, 130 when stopped by Ctrl-C, 3 when one did not become
    stable, else 0."""
    statuses = {instance.status for instance in instances}
    if statuses & set(FAILED):
        return 1
    if stopped or statuses & set(STOPPED):
        return 130
    if "not stable" in statuses:
        return 3
    return 0


def summary_lines(instances, seconds):
    """The closing lines: a row per instance, then the missed repetitions and how failed
    instances ended."""
    header = ("instance", "taken", "missed", "retried", "last", "late ms", "status")
    rows = [header]
    for instance in instances:
        log = instance.log
        last = "" if instance.last is None else f"{instance.last:.6g}"
        rows.append(
            (
                instance.label,
                str(log.completed),
                str(len(log.failures)),
                str(log.retries),
                last,
                f"{instance.late * 1000:.0f}",
                instance.status,
            )
        )
    widths = [max(len(row[i]) for row in rows) for i in range(len(header))]
    lines = [f"flenmor: {len(instances)} instances in {seconds:.1f} s"]
    for row in rows:
        cells = [
            cell.ljust(width) if i in (0, len(row) - 1) else cell.rjust(width)
            for i, (cell, width) in enumerate(zip(row, widths, strict=True))
        ]
        lines.append("  " + "  ".join(cells).rstrip())
    for instance in instances:
        lines += [
            f"flenmor: {instance.label}: {line}"
            for line in runner.missed_lines(instance.log.failures)
        ]
        if "endpoint" in instance.end:
            endpoint = instance.end["endpoint"]
            text = stable.endpoint_text(endpoint, endpoint["seconds"])
            lines.append(f"flenmor: {instance.label}: {text}")
        if instance.status in FAILED or instance.status == "interrupted":
            message = instance.end.get("message")
            if message:
                lines.append(f"flenmor: {instance.label}: {instance.status}: {message}")
    return lines


def summary_json(instances, seconds):
    """The run's summary as a JSON-ready dict: one entry per instance."""
    found = []
    for instance in instances:
        entry = {
            "instance": instance.label,
            "status": instance.status,
            "run_id": instance.overrides.get("run_id"),
            "taken": instance.log.completed,
            "missed": len(instance.log.failures),
            "retried": instance.log.retries,
            "max_late_s": round(instance.late, 4),
            "missed_repetitions": instance.log.failures,
        }
        if instance.end.get("message"):
            entry["message"] = instance.end["message"]
        if "endpoint" in instance.end:
            entry["endpoint"] = instance.end["endpoint"]
        found.append(entry)
    return {"seconds": round(seconds, 3), "instances": found}
