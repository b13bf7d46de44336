"""What a run of instances shows: each instance's progress as it goes, and at its end a row
each, the missed repetitions, how failed instances ended and the exit status."""

import signal
import sys
import time

from . import run_report, stopping, subscribers

# How an instance ended, and what that makes of the run's exit status.
FAILED = ("failed", "too many failures", "none completed", "crashed")
STOPPED = ("stopped", "interrupted")


class Progress:
    """Every instance's progress on standard error: a bar each on a terminal, otherwise a line
    each every `every` seconds, and at once when an instance has failed; an instance that has
    ended shows how."""

    def __init__(self, instances, total, every):
        self.instances = instances
        self.every = every
        self.due = time.monotonic() + every
        self.failed = set()
        self.drawn = float("-inf")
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

    def show(self, force=False):
        if self.bars is not None:
            now = time.monotonic()
            if not force and now < self.drawn + subscribers.BAR_EVERY:
                return
            self.drawn = now
            for bar, instance in zip(self.bars, self.instances, strict=True):
                log = instance.log
                if bar.n != log.completed:
                    bar.update(log.completed - bar.n)
                bar.set_postfix(_postfix(instance), refresh=True)
            return
        failed = {i.number for i in self.instances if i.status in FAILED}
        if time.monotonic() < self.due and failed <= self.failed:
            return
        self.failed = failed  # an instance that failed is shown at once
        self.due = time.monotonic() + self.every
        for instance in self.instances:
            state = "" if instance.end is None else f" ({instance.status})"
            print(f"flenmor run: {instance.label}: {_counts(instance)}{state}", file=sys.stderr)
        sys.stderr.flush()

    def close(self):
        if self.bars is not None:
            self.show(force=True)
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
    return run_report.counts_text(
        log.completed,
        len(log.failures),
        log.retries,
        instance.last,
        log.late_starts,
        log.skipped_slots,
    )


def exit_status(instances, stopped):
    """1 when an instance failed (or completed no repetition), 130 when stopped by Ctrl-C (143
    by SIGTERM: stopped is the signal, None when none came), 3 when one did not become stable,
    else 0."""
    statuses = {instance.status for instance in instances}
    if statuses & set(FAILED):
        return 1
    if stopped or statuses & set(STOPPED):
        return stopping.exit_status(stopped or signal.SIGINT)
    if "not stable" in statuses:
        return 3
    return 0


def summary_lines(instances, seconds, rule=None):
    """The closing lines: a row per instance, then the missed repetitions, where the stop rule
    (rule) held, and how failed instances ended."""
    header = (
        "instance",
        "taken",
        "missed",
        "retried",
        "last",
        "late",
        "skipped",
        "late ms",
        "status",
    )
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
                str(log.late_starts),
                str(log.skipped_slots),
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
            for line in run_report.missed_lines(instance.log.failures)
        ]
        if "endpoint" in instance.end and rule is not None:
            lines.append(f"flenmor: {instance.label}: {rule.describe(instance.end['endpoint'])}")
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
            "late_starts": instance.log.late_starts,
            "skipped_slots": instance.log.skipped_slots,
            "missed_repetitions": instance.log.failures,
        }
        if instance.end.get("message"):
            entry["message"] = instance.end["message"]
        if "endpoint" in instance.end:
            entry["endpoint"] = instance.end["endpoint"]
        found.append(entry)
    return {"seconds": round(seconds, 3), "instances": found}
