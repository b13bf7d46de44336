"""One instance of a pipeline, run in a process of its own for flenmor.instances.

    python -m flenmor.worker EVENTS_FD

The job comes as one JSON line on standard input: {"name": file name, "text": the pipeline
file's text, "overrides": the instance's payload settings, "options": how to run}. The worker
prepares the pipeline, writes {"event": "ready"} as a JSON line to the file descriptor
EVENTS_FD and waits for "start T" on standard input, T on the clock of time.monotonic (one clock
for every process of the machine, so that all instances keep the same slots). Then it runs the
repetitions, with an event for each skipped one ("failure") and for progress ("progress"), and
a last one ("end") that says how the instance ended and holds its last payload.

"stop" on standard input, or its end (the runner gone), stops the instance once the repetition
in progress is complete; SIGINT stops it at once.
"""

import json
import os
import sys
import threading
import time

from . import runner, stable

# How often at most a progress event is sent: enough for a progress bar, and no flood from a
# pipeline that runs without an interval.
PROGRESS_EVERY = 0.25


class Control:
    """What the runner says on standard input, read in a thread of its own."""

    def __init__(self, stream):
        self.start = None
        self.asked_to_stop = threading.Event()
        self.changed = threading.Event()
        self.thread = threading.Thread(target=self._read, args=(stream,), daemon=True)
        self.thread.start()

    def _read(self, stream):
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

    def wait_for_start(self):
        """The time to start at, or None when asked to stop first."""
        while self.start is None and not self.stopped():
            self.changed.wait()
            self.changed.clear()
        return None if self.stopped() else self.start


class Events:
    """The JSON lines written to the runner."""

    def __init__(self, fd):
        self.stream = os.fdopen(fd, "w", encoding="utf-8", buffering=1)
        self.sent = 0.0

    def send(self, event, **fields):
        line = json.dumps({"event": event, **fields}, ensure_ascii=False, default=repr)
        try:
            self.stream.write(line + "\n")
        except BrokenPipeError:  # the runner is gone; the run stops at its next check
            pass

    def progress(self, log, force=False):
        now = time.monotonic()
        if force or now - self.sent >= PROGRESS_EVERY:
            self.sent = now
            last = None if log.last is None else runner.last_value(log.last)
            self.send(
                "progress",
                repetition=log.repetition,
                taken=log.completed,
                missed=log.missed,
                retried=log.retries,
                last=last,
                late=log.late,
            )


def _failed(events, log, failure):
    events.send("failure", record=failure.record())
    events.progress(log, force=True)


def run(job, control, events):
    """Runs the job's instance; returns its end event's fields."""
    options = job["options"]
    try:
        pipeline = runner.parse(job["text"], job["name"])
        runner.prepare(pipeline)
        rule = stable.parse_rule(options["until_stable"]) if options["until_stable"] else None
    except (runner.PipelineFileError, ValueError) as error:
        return {"status": "failed", "message": str(error)}
    events.send("ready")
    start = control.wait_for_start()
    if start is None:
        return {"status": "stopped"}
    runner._wait_until(start, control.stopped)
    log = runner.RunLog(on_failure=lambda failure: _failed(events, log, failure))
    watch = None if rule is None else stable.Watch(rule)
    status, message = "done", None
    reps = runner.repetitions(
        pipeline,
        options["repeat"],
        options["interval"],
        job["overrides"],
        control.stopped,
        duration=options["duration"],
        retries=options["retries"],
        retry_wait=options["retry_wait"],
        on_error=options["on_error"],
        max_failures_in_a_row=options["max_failures_in_a_row"],
        log=log,
    )
    began = time.monotonic()
    try:
        for _, payload in reps:
            events.progress(log)
            if watch is not None and watch.update(payload, log.started - began):
                status = "stable"
                break
    except runner.StepFailed as error:
        status, message = "failed", str(error)
    except runner.TooManyFailures as error:
        status, message = "too many failures", str(error)
    except KeyboardInterrupt:
        status = "interrupted"
    if log.interrupted:
        status = "interrupted"
    elif status == "done" and control.stopped():
        status = "stopped"
    elif status == "done" and watch is not None:
        status = "not stable"
    events.progress(log, force=True)
    end = {
        "status": status,
        "message": message,
        "payload": log.last,
        "repetition": log.repetition,
        "failures": [failure.record() for failure in log.failures],
    }
    if watch is not None and watch.endpoint is not None:
        end["endpoint"] = {**watch.endpoint, "seconds": round(watch.stable_at, 3)}
    return end


def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    events = Events(int(argv[0]))
    job = json.loads(sys.stdin.readline())
    control = Control(sys.stdin)
    try:
        end = run(job, control, events)
    except KeyboardInterrupt:
        end = {"status": "interrupted"}
    events.send("end", **end)
    return 0


if __name__ == "__main__":
    sys.exit(main())
