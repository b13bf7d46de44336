"""The commands of `python -m flenmor`: check, run (one pipeline, or its instances each in a
process of its own) and browse. Each returns its exit status."""

import contextlib
import json
import os
import signal
import sys
import time

from . import (
    check,
    engine,
    hooks,
    instance_report,
    instances,
    live,
    lookups,
    options,
    run_ids,
    run_report,
    runlog,
    serve,
    stopping,
    subscribers,
)
from .pipeline import PipelineFileError, load, make_folders, parse_assignment, prepare, run_name


def _printable(payload):
    return json.dumps(payload, indent=2, ensure_ascii=False, default=repr)


def _failures_file(path):
    """The open --failures file (line-buffered, appended to), or None."""
    if path is None:
        return contextlib.nullcontext()
    try:
        os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
        return open(path, "a", encoding="utf-8", buffering=1)
    except OSError as error:
        raise PipelineFileError(f"cannot open the failures file: {error}") from None


def summary(log, seconds):
    """The closing lines of a run: counts, how far it kept its interval when it could not,
    what remarks said of its repetitions, then the missed repetitions."""
    lines = [f"flenmor: {run_report.log_counts(log)} in {seconds:.1f} s"]
    kept = run_report.schedule_text(log)
    if kept is not None:
        lines.append(f"flenmor: {kept}")
    lines += [f"flenmor: {line}" for line in hooks.remark_lines(log)]
    records = [failure.record() for failure in log.failures]
    return lines + [f"flenmor: {line}" for line in run_report.missed_lines(records)]


def _checked(args, strict_ending=""):
    """Loads the pipeline file of args, imports its modules and checks it, printing the notes
    and warnings; returns the pipeline, its --payload settings as (key, value) pairs and the
    check's Report. With --strict a warning raises PipelineFileError."""
    pipeline = load(args.pipeline)
    prepare(pipeline)
    text_keys = lookups.text_keys(pipeline)
    overrides = [parse_assignment(text, text_keys) for text in args.payload]
    report = check.check(pipeline, overrides)
    for note in report.notes:
        print(f"flenmor: note: {note}", file=sys.stderr)
    for warning in report.warnings:
        print(f"flenmor: warning: {warning}", file=sys.stderr)
    # What an op would refuse, or two instances would share, fails the run at its first
    # repetition: refused here, before anything runs.
    refused = lookups.refusals(pipeline, overrides)
    if refused:
        raise PipelineFileError(f"{args.pipeline}: {refused[0]}")
    if pipeline["instances"]:
        each = instances.instance_overrides(pipeline, dict(overrides))
        instances.refuse_shared_files(pipeline, each)
    if report.warnings and args.strict:
        count = len(report.warnings)
        raise PipelineFileError(
            f"{args.pipeline}: {count} warning{'s' * (count > 1)} with --strict{strict_ending}"
        )
    return pipeline, overrides, report


def check_command(args):
    """Checks the pipeline without running it; returns the exit status."""
    _, _, report = _checked(args)
    if not report.warnings:
        print(report.summary(args.pipeline))
    return 0


def _stable_lines(outcome, log, rule):
    """The closing line of a run with a stop rule: its endpoint, or that it was not met."""
    if outcome.endpoint is None:
        return [f"flenmor: not stable after {log.completed} samples"]
    return [f"flenmor: {rule.describe(outcome.endpoint)}"]


def _summary_json(log, seconds, run_id, outcome, judged):
    found = {
        "run_id": run_id,
        "taken": log.completed,
        "missed": log.missed,
        "retried": log.retries,
        "seconds": round(seconds, 3),
        "max_late_s": round(log.late, 4),
        "late_starts": log.late_starts,
        "skipped_slots": log.skipped_slots,
        "missed_repetitions": [f.record() for f in log.failures],
    }
    if judged:
        found["stable"] = outcome.endpoint is not None
        if outcome.endpoint is not None:
            found["endpoint"] = engine.rounded(outcome.endpoint)
    return json.dumps(found, ensure_ascii=False, default=repr)


class _Closing:
    """The end of a single run, once it has finished: the last payload (or with --json the
    summary) on standard output, the summary lines on standard error. A run that a step's
    failure or a stop at once ended has neither: the error says it all."""

    def __init__(self, args, run_id, rule):
        self.args = args
        self.run_id = run_id
        self.rule = rule
        self.began = None

    def __call__(self, event):
        if event.kind == "started":
            self.began = event.time
        if event.kind != "finished" or isinstance(
            event.outcome.error, (runlog.StepFailed, KeyboardInterrupt)
        ):
            return
        log, outcome = event.log, event.outcome
        if outcome.error is not None:
            # a stop rule that cannot judge what the run gives it stops the run, summary and all
            print(f"flenmor: stopping: {outcome.message}", file=sys.stderr)
        seconds = event.time - self.began
        if self.args.json:
            print(_summary_json(log, seconds, self.run_id, outcome, self.rule is not None))
        elif log.last is not None:
            print(_printable(log.last))
        lines = summary(log, seconds)
        if self.rule is not None:
            lines += _stable_lines(outcome, log, self.rule)
        for line in lines:
            print(line, file=sys.stderr)


def drive_options(args):
    """The keywords of flenmor.engine.drive that the parsed arguments of `flenmor run` give, for
    the single run and for each instance's worker alike."""
    return {
        "repeat": args.repeat,
        "interval": args.interval,
        "duration": args.duration,
        "retries": args.retries,
        "retry_wait": args.retry_wait,
        "on_error": args.on_error,
        "max_failures_in_a_row": args.max_failures_in_a_row,
        "give_up_after": args.give_up_after,
    }


def run_command(args):
    """Runs the pipeline; returns the exit status."""
    chosen = options.stop_rule(args)
    rule = None if chosen is None else hooks.stop_rule(*chosen)
    pipeline, overrides, _ = _checked(args, "; nothing was run")
    if rule is not None:
        rule.refuse(pipeline["steps"])
    overrides = dict(overrides)
    if pipeline["instances"]:
        return _run_instances(args, pipeline, overrides, chosen, rule)
    make_folders(pipeline, overrides)
    run_id = run_ids.given_run_id(pipeline, overrides)
    first_sample_id = 1
    if run_id is None and lookups.reads(pipeline, "run_id"):
        # Each run its own tables and rows, told apart from earlier runs of the same file.
        run_id = overrides["run_id"] = run_name(pipeline)
        print(f"flenmor: run_id {run_id}", file=sys.stderr)
    elif run_id is not None:
        [first_sample_id] = run_ids.first_sample_ids(pipeline, [overrides], [None])
    log = runlog.RunLog()
    views = [live.LiveRun(describe=None if rule is None else rule.describe)] if args.serve else []
    # Ctrl-C asks to stop from before the live view's address is printed: a user who
    # interrupts on seeing it gets the run's stop, not a traceback.
    with (
        stopping.stop_on_interrupt() as stopped,
        _live_server(args, views),
        _failures_file(args.failures) as failures,
    ):
        outcome = engine.drive(
            pipeline,
            stopped,
            subscribers=[
                subscribers.FailureNotices(failures),
                subscribers.progress(args.repeat, "flenmor run", args.progress_every),
                *views,
                _Closing(args, run_id, rule),
            ],
            rule=rule,
            log=log,
            overrides=overrides,
            first_sample_id=first_sample_id,
            **drive_options(args),
        )
    if isinstance(outcome.error, (runlog.StepFailed, KeyboardInterrupt)):
        raise outcome.error
    if stopped():
        of = "" if args.repeat is None else f" of {args.repeat}"
        by = "" if stopped.signum == signal.SIGINT else f" ({signal.Signals(stopped.signum).name})"
        print(f"flenmor: stopped{by} after repetition {log.repetition}{of}", file=sys.stderr)
        return stopping.exit_status(stopped.signum)
    if outcome.error is not None:
        return 1
    if log.completed == 0:
        print("flenmor: no repetition completed", file=sys.stderr)
        return 1
    return 3 if outcome.status == "not stable" else 0


@contextlib.contextmanager
def _live_server(args, views):
    """With --serve, the live view of views served while the block runs; the pages open at
    its end are told that the run ended. Raises PipelineFileError when it cannot serve."""
    if not args.serve:
        if args.serve_token_file:
            raise PipelineFileError("--serve-token-file goes with --serve; nothing was run")
        yield None
        return
    try:
        host, port = serve.parse_address(args.serve)
        token = None if args.serve_token_file is None else serve.read_token(args.serve_token_file)
        server = serve.LiveServer(views, host, port, token)
    except serve.ServeError as error:
        raise PipelineFileError(f"{error}; nothing was run") from None
    server.start()
    print(f"flenmor: live view at {server.url}", file=sys.stderr, flush=True)
    try:
        yield server
    finally:
        server.finish()
        server.close()


def _run_instances(args, pipeline, overrides, chosen, rule):
    """Runs each of the pipeline's instances in a process of its own, with the stop rule
    chosen ((name, words), made into rule) if any; returns the exit status
    (flenmor.instance_report.exit_status)."""
    each = instances.instance_overrides(pipeline, overrides)
    instances.refuse_shared_files(pipeline, each)
    names = instances.labels(pipeline["instances"])
    given = run_ids.default_run_ids(pipeline, each, names)
    # numbered on after what their tables hold: instances with a run_id given, not made here
    reused = [
        n
        for n, settings in enumerate(each, 1)
        if n not in given and run_ids.given_run_id(pipeline, settings) is not None
    ]
    first_sample_ids = [1] * len(each)
    found = run_ids.first_sample_ids(
        pipeline, [each[n - 1] for n in reused], [names[n - 1] for n in reused]
    )
    for n, first in zip(reused, found, strict=True):
        first_sample_ids[n - 1] = first
    for settings in each:
        make_folders(pipeline, settings)
    job_options = {"drive": drive_options(args), "stop_rule": chosen}
    views = [live.LiveRun(label) for label in names] if args.serve else None
    began = time.monotonic()
    with _live_server(args, views or []), _failures_file(args.failures) as failures:
        found, stopped = instances.run(
            pipeline, each, job_options, args.progress_every, failures, first_sample_ids, views
        )
    seconds = time.monotonic() - began
    if args.json:
        print(
            json.dumps(
                instance_report.summary_json(found, seconds), ensure_ascii=False, default=repr
            )
        )
    else:
        print(_printable({instance.label: instance.end.get("payload") for instance in found}))
    for line in instance_report.summary_lines(found, seconds, rule):
        print(line, file=sys.stderr)
    return instance_report.exit_status(found, stopped)
