"""What shows or records a run, as subscribers to its events (flenmor.engine): a progress bar
or periodic lines, notices of skipped repetitions and the --failures file. Each is called with
every Event and does only what it shows, as often as it shows it."""

import json
import sys

from . import run_report

# A bar is redrawn at most this often (seconds): enough for the eye, and no flood from a
# pipeline that runs without an interval.
BAR_EVERY = 0.25


class ProgressBar:
    """A progress bar (tqdm) of the completed repetitions on stream, a terminal: total None
    when no end is known; once repetitions were missed, retried or started late, the bar says
    how many."""

    def __init__(self, total, description="", stream=None, unit="rep"):
        from tqdm import tqdm

        self.bar = tqdm(
            total=total,
            desc=description or None,
            unit=unit,
            file=sys.stderr if stream is None else stream,
            dynamic_ncols=True,
            mininterval=BAR_EVERY,
        )

    def __call__(self, event):
        if event.kind == "completed":
            log = event.log
            if log.missed or log.retries or not log.kept_interval():
                counts = {"missed": log.missed, "retried": log.retries}
                if not log.kept_interval():
                    counts.update(late=log.late_starts, skipped=log.skipped_slots)
                self.bar.set_postfix(counts, refresh=False)
            self.bar.update(1)
        elif event.kind == "finished":
            self.bar.close()


class ProgressLines:
    """A line on stream every `every` seconds after a completed repetition, with what the log
    counts: for a stream that is not a terminal (a log file, a service's journal)."""

    def __init__(self, description="", every=60.0, stream=None):
        self.prefix = f"{description}: " if description else ""
        self.every = every
        self.stream = stream
        self.due = None

    def __call__(self, event):
        if event.kind == "started":
            self.due = event.time + self.every
        elif event.kind == "completed" and event.time >= self.due:
            self.due = event.time + self.every
            stream = sys.stderr if self.stream is None else self.stream
            print(f"{self.prefix}{run_report.progress_text(event.log)}", file=stream, flush=True)


def progress(total, description="", every=60.0, stream=None, unit="rep"):
    """The progress subscriber for stream (default: standard error): a bar on a terminal,
    otherwise lines every `every` seconds."""
    shown = sys.stderr if stream is None else stream
    if shown.isatty():
        return ProgressBar(total, description, stream, unit)
    return ProgressLines(description, every, stream)


class FailureNotices:
    """Each skipped repetition, as it happens: a line on standard error, and its record as a
    JSON line in failures (an open file, line-buffered), when given."""

    def __init__(self, failures=None, prefix="flenmor: skipped: "):
        self.failures = failures
        self.prefix = prefix

    def __call__(self, event):
        if event.kind != "failed":
            return
        print(f"{self.prefix}{event.failure}", file=sys.stderr, flush=True)
        if self.failures is not None:
            self.failures.write(json.dumps(event.failure.record(), ensure_ascii=False) + "\n")
