"""One instance of a pipeline, run in a process of its own for flenmor.instances.

    python -m flenmor.worker EVENTS_FD

The job comes as one JSON line on standard input: {"name": file name, "text": the pipeline
file's text, "overrides": the instance's payload settings, "options": how to run ("drive": the
keywords of flenmor.engine.drive, "stop_rule": [name, words] or null, "report_every", "live":
whether a live view shows the run)}. The worker
prepares the pipeline, writes {"event": "ready"} as a JSON line to the file descriptor
EVENTS_FD and waits for "start T" on standard input, T on the clock of time.monotonic (one clock
for every process of the machine, so that all instances keep the same slots). Then it runs the
repetitions, with an event for each skipped one ("failure") and for progress ("progress"), and
a last one ("end") that says how the instance ended and holds its last payload. For a live view
it sends what the view shows as "live" events too (LiveSender).

"stop" on standard input, or its end (the runner gone), or SIGTERM (a service manager stopping
every process of the service), stops the instance once the repetition in progress is complete;
SIGINT, or a second SIGTERM, stops it at once.
"""

import io
import json
import os
import signal
import sys
import threading

from . import engine, hooks, live, lookups, runlog, schedule, stopping
from .pipeline import PipelineFileError, parse, prepare

# How often at most a progress event is sent when the job does not say ("report_every"): as
# often as a progress bar is redrawn.
PROGRESS_EVERY = 0.25

# How often at most the live view's records are sent: a page shows news no more often.
LIVE_EVERY = 0.25


class Control:
    """What the runner says on standard input, read in a thread of its own."""

    def __init__(self, stream):
        self.start = None
        self.asked_to_stop = threading.Event()
        self.changed = threading.Event()
        self.thread = threading.Thread(target=self._read, args=(stream,), daemon=True)
        self.thread.start()

    def _read(self, stream):
        signal.pthread_sigmask(signal.SIG_BLOCK, stopping.STOP_SIGNALS)  # for the main thread
        for line in stream:
            word, _, value = line.strip().partition(" ")
            if word == "start":
                self.start = float(value)
            elif word == "stop":
                break
            self.changed.set()
        self.asked_to_stop.set()
        self.changed.set()

    def stopped(self):
        return self.asked_to_stop.is_set()

    def wait_for_start(self, stopped):
        """The time to start at, or None when asked to stop first (stopped())."""
        while self.start is None and not stopped():
            self.changed.wait(0.05)  # a signal sets no event: look again soon
            self.changed.clear()
        return None if stopped() else self.start


class Events:
    """The JSON lines written to the runner."""

    def __init__(self, fd):
        self.stream = os.fdopen(fd, "w", encoding="utf-8", buffering=1)

    def send(self, event, **fields):
        line = json.dumps({"event": event, **fields}, ensure_ascii=False, default=repr)
        try:
            self.stream.write(line + "\n")
        except BrokenPipeError:  # the runner is gone; the run stops at its next check
            pass


class Reporter:
    """The run's events, as the runner needs them: each skipped repetition at once, its
    progress at most every `every` seconds (as often as the runner shows it), and all of it at
    the end."""

    def __init__(self, events, every):
        self.events = events
        self.every = every
        self.sent = None

    def __call__(self, event):
        if event.kind == "failed":
            self.events.send("failure", record=event.failure.record())
            self.progress(event)
        elif event.kind == "completed" and (
            self.sent is None or event.time - self.sent >= self.every
        ):
            self.progress(event)
        elif event.kind == "finished":
            self.progress(event)

    def progress(self, event):
        self.sent = event.time
        log = event.log
        last = None if log.last is None else hooks.last_value(log.last)
        self.events.send(
            "progress",
            repetition=log.repetition,
            taken=log.completed,
            missed=log.missed,
            retried=log.retries,
            last=last,
            late=log.late,
            late_starts=log.late_starts,
            skipped_slots=log.skipped_slots,
        )


class LiveSender:
    """The run's records for a live view (flenmor.live.Recorder), sent as "live" events of
    what came since the last: at most every LIVE_EVERY seconds, however fast the run samples,
    and whatever remains when it finishes. Under a stop rule (rule), a completed repetition
    goes with the rule's judgement of it, which follows at once."""

    def __init__(self, events, rule=None):
        self.events = events
        self.recorder = live.Recorder(None if rule is None else rule.describe)
        self.judged_next = rule is not None
        self.pending = []
        self.sent = None

    def __call__(self, event):
        record = self.recorder(event)
        if record is not None:
            self.pending.append(record)
        if event.kind == "completed" and self.judged_next:
            return
        if self.pending and (
            event.kind == "finished" or self.sent is None or event.time - self.sent >= LIVE_EVERY
        ):
            self.sent = event.time
            self.events.send("live", records=self.pending)
            self.pending = []


def run(job, control, events, signalled=lambda: False):
    """Runs the job's instance; returns its end event's fields. signalled tells whether a
    signal asked it to stop (stopping.stop_on_interrupt)."""
    options = job["options"]
    try:
        pipeline = parse(job["text"], job["name"])
        prepare(pipeline)
        chosen = options.get("stop_rule")
        rule = None if chosen is None else hooks.stop_rule(*chosen)
    except (PipelineFileError, ValueError) as error:
        return {"status": "failed", "message": str(error)}
    # Connections and stores that ops keep open are opened before the common start: the first
    # slot is then every instance's, not the slot of a burst of connects.
    lookups.open_ahead(pipeline, job["overrides"])
    events.send("ready")
    stopped = lambda: control.stopped() or signalled()  # noqa: E731
    start = control.wait_for_start(stopped)
    if start is None:
        return {"status": "stopped"}
    schedule.wait_until(start, stopped)
    return _run(pipeline, job, options, rule, stopped, events)


def _run(pipeline, job, options, rule, stopped, events):
    log = runlog.RunLog()
    subscribers = [Reporter(events, options.get("report_every", PROGRESS_EVERY))]
    if options.get("live"):
        subscribers.append(LiveSender(events, rule))
    outcome = engine.drive(
        pipeline,
        stopped,
        subscribers=subscribers,
        rule=rule,
        log=log,
        overrides=job["overrides"],
        grid=True,  # every instance on the same slots
        first_sample_id=job.get("first_sample_id", 1),
        **options["drive"],
    )
    end = {
        "status": outcome.status,
        "message": outcome.message,
        "payload": log.last,
        "repetition": log.repetition,
        "failures": [failure.record() for failure in log.failures],
    }
    if outcome.endpoint is not None:
        end["endpoint"] = engine.rounded(outcome.endpoint)
    return end


def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    # A worker's process group is not the terminal's: with `stty tostop` its writes to the
    # terminal (a Python step's prints, a traceback) would stop it.
    signal.signal(signal.SIGTTOU, signal.SIG_IGN)
    events = Events(int(argv[0]))
    # The runner tells of a stop itself: the worker's own notice would only repeat it.
    quiet = io.StringIO()
    with stopping.stop_on_interrupt(quiet, at_once=(signal.SIGINT,)) as signalled:
        try:
            job = json.loads(sys.stdin.readline())
            end = run(job, Control(sys.stdin), events, signalled)
        except KeyboardInterrupt:
            end = {"status": "interrupted"}
        events.send("end", **end)
    return 0


if __name__ == "__main__":
    sys.exit(main())
