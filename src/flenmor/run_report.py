"""What a run shows of itself as it goes and at its end: counts, how far it kept its schedule,
the missed repetitions, and a progress bar or periodic lines."""

import sys
import time

from . import hooks
from .engine import Event


def log_counts(log):
    """The counts of a run's log as text: "N taken, M missed, R retried, last V" (see
    counts_text)."""
    value = None if log.last is None else hooks.last_value(log.last)
    return counts_text(
        log.completed, log.missed, log.retries, value, log.late_starts, log.skipped_slots
    )


def progress_text(log):
    """A progress line: the log's counts, then what remarks said ("; 3 of 50 readings were
    NaN: ...")."""
    return "; ".join([log_counts(log), *hooks.remark_lines(log)])


def counts_text(taken, missed, retried, value=None, late=0, skipped=0):
    """ "N taken, M missed, R retried, L started late, S slots skipped, last V": the late and
    skipped parts only when there are some, the last part only with a value."""
    text = f"{taken} taken, {missed} missed, {retried} retried"
    if late:
        text += f", {late} started late"
    if skipped:
        text += f", {skipped} slot{'s' * (skipped != 1)} skipped"
    return text if value is None else f"{text}, last {value:.6g}"


def schedule_text(log):
    """When the run could not keep its interval, a line that says how far it kept it: "kept
    0.1 s for 31 of 50, median gap 0.19 s" (31 of the 50 repetitions started on their slot);
    else None."""
    if log.interval <= 0 or log.kept_interval() or not log.scheduled:
        return None
    started = log.scheduled
    text = f"kept {log.interval:g} s for {started - log.late_starts} of {started}"
    gap = log.median_gap()
    return text if gap is None else f"{text}, median gap {gap:.2g} s"


def missed_lines(records):
    """The skipped repetitions (StepFailed.record() dicts), those in a row with the same failure
    on one line: "missed repetitions 4-9, step 1 (opcua_ph_source): ..."."""
    groups = []
    for record in records:
        key = (record["step"], record["op"], record["message"])
        if groups and groups[-1][0] == key and groups[-1][2] == record["repetition"] - 1:
            groups[-1][2] = record["repetition"]
        else:
            groups.append([key, record["repetition"], record["repetition"]])
    lines = []
    for (step, op, message), first, last in groups:
        which = f"repetition {first}" if first == last else f"repetitions {first}-{last}"
        lines.append(f"missed {which}, step {step} ({op}): {message}")
    return lines


def progress(items, total, description="", stream=None, unit="rep", every=60.0, log=None):
    """Iterates over items and shows progress on stream (default: standard error): a
    progress bar on a terminal (total None: no end known), otherwise a line every `every`
    seconds with what log counts (a line per item without a log, as for a short loop). With a
    log, what is shown is the run's own subscriber (flenmor.subscribers.progress), told of
    each item as a completed repetition."""
    stream = sys.stderr if stream is None else stream
    if log is not None:
        from . import subscribers  # they build on this module's texts

        yield from _shown(items, log, subscribers.progress(total, description, every, stream, unit))
        return
    if stream.isatty():
        from tqdm import tqdm

        with tqdm(
            items, total=total, desc=description or None, unit=unit, file=stream, dynamic_ncols=True
        ) as bar:
            yield from bar
        return
    prefix = f"{description}: " if description else ""
    width = len(str(total))
    for count, item in enumerate(items, 1):
        yield item
        print(f"{prefix}{count:>{width}}/{total} done", file=stream, flush=True)


def _shown(items, log, shown):
    """Yields the items, telling shown (a subscriber) of each as a completed repetition."""
    shown(Event("started", log, time.monotonic()))
    try:
        for item in items:
            yield item
            shown(Event("completed", log, time.monotonic()))
    finally:
        shown(Event("finished", log, time.monotonic()))
