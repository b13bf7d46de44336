"""Command line of the flenmor host.

    python -m flenmor run PIPELINE.json [--repeat N | --duration TIME] [--interval SECONDS]
        [--payload KEY=VALUE ...] [--retries N] [--retry-wait SECONDS] [--on-error stop|skip]
        [--give-up-after TIME] [--max-failures-in-a-row N] [--failures FILE]
        [--progress-every SECONDS]

Runs the pipeline file N times, for a time, or until Ctrl-C, one repetition a second unless
told otherwise, showing progress on standard error, and prints the payload of the last
completed repetition as JSON on standard output. Exit status: 0 when the run came to its end, 1
when an op failed (the message names the repetition, the step and the op's own error), when,
with --on-error skip, the run gave up, or when it completed no repetition, 2 for a pipeline file
or an argument that cannot be used, 130 when stopped by Ctrl-C and 143 by SIGTERM (the first
lets the running repetition finish and closes the run, a second one stops at once).

A file with "instances" runs each instance in a process of its own (flenmor.instances): a
summary row per instance, their last payloads under their names on standard output, and exit
status 1 when any failed or completed none, else 130 when stopped by Ctrl-C (143 by SIGTERM),
else 3 when one did not become stable, else 0. Two instances that would write one file are refused with status 2.

    python -m flenmor check PIPELINE.json [--payload KEY=VALUE ...] [--strict]

Checks the pipeline file without running any op (flenmor.check): its warnings go to standard
error, and a line saying that it found no problems to standard output. What an op would refuse
at its step, and a file or table two instances would share, is an error (exit status 2). `run` makes the same
check first. With --strict, on either, any warning is an error: exit status 2, nothing runs.

    python -m flenmor browse ENDPOINT [NODE] [--depth N] [--include-server] [--timeout SECONDS]

Lists the variables under NODE (the Objects folder by default) of an OPC UA server, with the
node ids that a pipeline's "phNode" and "temperatureNode" take (velsarin.browse). Exit status:
0 when listed, 1 when the server cannot be reached, does not answer or has no such node, 2 for
an ENDPOINT or NODE that cannot be used.
"""

import argparse
import contextlib
import json
import os
import re
import signal
import sys
import time

from . import check, instances, runner, stable


def _positive_int(text):
    value = int(text)
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be at least 1, not {value}")
    return value


def _count(text):
    value = int(text)
    if value < 0:
        raise argparse.ArgumentTypeError(f"must be at least 0, not {value}")
    return value


def _duration(text):
    try:
        return runner.parse_duration(text)
    except runner.PipelineFileError as error:
        raise argparse.ArgumentTypeError(str(error)) from None


def _seconds(text):
    value = float(text)
    if not value >= 0:
        raise argparse.ArgumentTypeError(f"must be a number of seconds ≥ 0, not {text}")
    return value


def _positive_seconds(text):
    value = float(text)
    if not value > 0:
        raise argparse.ArgumentTypeError(f"must be a number of seconds > 0, not {text}")
    return value


def _assignment(text):
    # Only its form is checked here: which keys keep their VALUE as text is known once the
    # pipeline's modules are imported (_checked).
    try:
        runner.parse_assignment(text)
    except runner.PipelineFileError as error:
        raise argparse.ArgumentTypeError(str(error)) from None
    return text


def _add_payload_option(command):
    command.add_argument(
        "--payload",
        type=_assignment,
        action="extend",
        nargs="+",
        default=[],
        metavar="KEY=VALUE",
        help="set a key of the initial payload; VALUE is read as JSON when it is JSON (5, 2.5, "
        "true, [1,2]) and as text otherwise, and kept as text for a key that the pipeline's "
        "ops read as text (run_id=42)",
    )


def _add_strict_option(command):
    command.add_argument(
        "--strict",
        action="store_true",
        help="treat the check's warnings as errors: exit with status 2 before anything runs",
    )


def parser():
    top = argparse.ArgumentParser(
        prog="python -m flenmor", description="Runs pipelines of registered ops."
    )
    commands = top.add_subparsers(dest="command", required=True, metavar="COMMAND")
    run = commands.add_parser(
        "run",
        help="run a pipeline file",
        description='Runs the pipeline described in a JSON file ("modules" to import, '
        '"payload" to start from, "steps" to run), repetition after repetition.',
    )
    run.add_argument("pipeline", metavar="PIPELINE.json", help="the pipeline file")
    length = run.add_mutually_exclusive_group()
    length.add_argument(
        "--repeat",
        type=_positive_int,
        metavar="N",
        help="repetitions to run (default: no limit, until Ctrl-C)",
    )
    length.add_argument(
        "--duration",
        type=_duration,
        metavar="TIME",
        help="start repetitions for this long: 45s, 30min, 8h, 2d",
    )
    run.add_argument(
        "--interval",
        type=_seconds,
        default=1.0,
        metavar="SECONDS",
        help="seconds from the start of one repetition to the next (default 1; 0: each starts "
        "as soon as the one before has ended)",
    )
    _add_payload_option(run)
    run.add_argument(
        "--retries",
        type=_count,
        default=0,
        metavar="N",
        help="try a failed step again up to N times within its repetition (default 0)",
    )
    run.add_argument(
        "--retry-wait",
        type=_seconds,
        default=0.5,
        metavar="SECONDS",
        help="seconds between two tries of a step (default 0.5)",
    )
    run.add_argument(
        "--on-error",
        choices=("stop", "skip"),
        default="stop",
        help="when a step still fails: stop the run (default), or skip to the next repetition",
    )
    run.add_argument(
        "--max-failures-in-a-row",
        type=_positive_int,
        metavar="N",
        help="with --on-error skip, stop (exit status 1) once N repetitions in a row have "
        "failed (default: no such limit)",
    )
    run.add_argument(
        "--give-up-after",
        type=_duration,
        default=900.0,
        metavar="TIME",
        help="with --on-error skip, stop (exit status 1) once no repetition has completed for "
        "this long: 90s, 15min, 2h (default 15min)",
    )
    run.add_argument(
        "--failures",
        metavar="FILE",
        help="append each skipped repetition to FILE as a JSON line as it happens",
    )
    run.add_argument(
        "--progress-every",
        type=_positive_seconds,
        default=60.0,
        metavar="SECONDS",
        help="when standard error is no terminal, a progress line every SECONDS (default 60)",
    )
    run.add_argument(
        "--until-stable",
        nargs="+",
        metavar="WORD",
        help="stop once the reading is stable: se<=BOUND (the window's standard error as the "
        "average op writes it: sqrt(sum((x - mean)^2) / n / n) over the n readings of the "
        "window, with n, not n - 1), drift<=BOUND/UNIT (its slope per s, min or h), "
        "hold=N (repetitions in a row that meet every bound, default 3); exit status 3 when "
        "--repeat or --duration ends first",
    )
    run.add_argument(
        "--json",
        action="store_true",
        help="print the run's summary as one JSON object on standard output instead of the "
        "last payload (for scripts)",
    )
    _add_strict_option(run)
    checking = commands.add_parser(
        "check",
        help="check a pipeline file without running it",
        description="Imports the modules of a pipeline file and checks its steps and payload "
        "without running any op: payload keys that no step reads, values that an op does not "
        "know, --payload settings that a step overwrites; what an op would refuse (a password "
        "in duckdb_path, another lake_data_path than an existing lake's) and files or tables "
        "that two instances would share are errors (exit status 2).",
    )
    checking.add_argument("pipeline", metavar="PIPELINE.json", help="the pipeline file")
    _add_payload_option(checking)
    _add_strict_option(checking)
    _add_browse_command(commands)
    return top


def _add_browse_command(commands):
    browsing = commands.add_parser(
        "browse",
        help="list the variables of an OPC UA server, to find a meter's node ids",
        description="Connects to an OPC UA server (anonymously, without security, as "
        "opcua_ph_source does) and lists the variables under NODE with their node ids, data "
        "types and current values; objects are headings over what lies under them.",
    )
    browsing.add_argument(
        "endpoint", metavar="ENDPOINT", help="the server's address: opc.tcp://HOST:PORT/PATH"
    )
    browsing.add_argument(
        "node",
        metavar="NODE",
        nargs="?",
        default="ns=0;i=85",
        help="the node id to list from, e.g. 'ns=2;s=MarleskMeter01' (default: the Objects "
        "folder, ns=0;i=85)",
    )
    browsing.add_argument(
        "--depth",
        type=_positive_int,
        default=4,
        metavar="N",
        help="levels to go down from NODE (default 4)",
    )
    browsing.add_argument(
        "--include-server",
        action="store_true",
        help="list the standard Server object (ns=0;i=2253) and its diagnostics variables too",
    )
    browsing.add_argument(
        "--timeout",
        type=_positive_seconds,
        default=5.0,
        metavar="SECONDS",
        help="give up on a server that has not answered a request within SECONDS (default 5)",
    )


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
        raise runner.PipelineFileError(f"cannot open the failures file: {error}") from None


def _report_failure(failure, failures):
    print(f"flenmor: skipped: {failure}", file=sys.stderr, flush=True)
    if failures is not None:
        failures.write(json.dumps(failure.record(), ensure_ascii=False) + "\n")


def summary(log, seconds):
    """The closing lines of a run: counts, how far it kept its interval when it could not,
    what remarks said of its repetitions, then the missed repetitions."""
    lines = [f"flenmor: {runner.log_counts(log)} in {seconds:.1f} s"]
    schedule = runner.schedule_text(log)
    if schedule is not None:
        lines.append(f"flenmor: {schedule}")
    lines += [f"flenmor: {line}" for line in runner.remark_lines(log)]
    records = [failure.record() for failure in log.failures]
    return lines + [f"flenmor: {line}" for line in runner.missed_lines(records)]


def _checked(args, strict_ending=""):
    """Loads the pipeline file of args, imports its modules and checks it, printing the notes
    and warnings; returns the pipeline, its --payload settings as (key, value) pairs and the
    check's Report. With --strict a warning raises PipelineFileError."""
    pipeline = runner.load(args.pipeline)
    runner.prepare(pipeline)
    text_keys = check.text_keys(pipeline)
    overrides = [runner.parse_assignment(text, text_keys) for text in args.payload]
    report = check.check(pipeline, overrides)
    for note in report.notes:
        print(f"flenmor: note: {note}", file=sys.stderr)
    for warning in report.warnings:
        print(f"flenmor: warning: {warning}", file=sys.stderr)
    # What an op would refuse, or two instances would share, fails the run at its first
    # repetition: refused here, before anything runs.
    refused = check.refusals(pipeline, overrides)
    if refused:
        raise runner.PipelineFileError(f"{args.pipeline}: {refused[0]}")
    if pipeline["instances"]:
        each = instances.instance_overrides(pipeline, dict(overrides))
        instances.refuse_shared_files(pipeline, each)
    if report.warnings and args.strict:
        count = len(report.warnings)
        raise runner.PipelineFileError(
            f"{args.pipeline}: {count} warning{'s' * (count > 1)} with --strict{strict_ending}"
        )
    return pipeline, overrides, report


def check_command(args):
    """Checks the pipeline without running it; returns the exit status."""
    _, _, report = _checked(args)
    if not report.warnings:
        print(report.summary(args.pipeline))
    return 0


def _stable_lines(watch, log):
    """The closing line of a run with --until-stable: its endpoint, or that it was not met."""
    if watch.endpoint is None:
        return [f"flenmor: not stable after {log.completed} samples"]
    return [f"flenmor: {stable.endpoint_text(watch.endpoint, watch.stable_at)}"]


def _summary_json(log, seconds, run_id, watch):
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
    if watch is not None:
        found["stable"] = watch.endpoint is not None
        if watch.endpoint is not None:
            found["endpoint"] = {**watch.endpoint, "seconds": round(watch.stable_at, 3)}
    return json.dumps(found, ensure_ascii=False, default=repr)


def run_command(args):
    """Runs the pipeline; returns the exit status."""
    rule = stable.parse_rule(args.until_stable) if args.until_stable else None
    pipeline, overrides, _ = _checked(args, "; nothing was run")
    if rule is not None:
        stable.refuse_missing_steps(pipeline["steps"])
    overrides = dict(overrides)
    if pipeline["instances"]:
        return _run_instances(args, pipeline, overrides)
    runner.make_folders(pipeline, overrides)
    run_id = _given_run_id(pipeline, overrides)
    first_sample_id = 1
    if run_id is None and check.reads(pipeline, "run_id"):
        # Each run its own tables and rows, told apart from earlier runs of the same file.
        run_id = overrides["run_id"] = runner.run_name(pipeline)
        print(f"flenmor: run_id {run_id}", file=sys.stderr)
    elif run_id is not None:
        [first_sample_id] = _first_sample_ids(pipeline, [overrides], [None])
    watch = None if rule is None else stable.Watch(rule)
    log = runner.RunLog()
    began = time.monotonic()
    if watch is not None:
        watch.follow(log, began, pipeline["steps"])
    status = 0
    with (
        _failures_file(args.failures) as failures,
        runner.stop_on_interrupt() as stopped,
    ):
        log.on_failure = lambda failure: _report_failure(failure, failures)
        reps = runner.repetitions(
            pipeline,
            args.repeat,
            args.interval,
            overrides,
            stopped,
            duration=args.duration,
            retries=args.retries,
            retry_wait=args.retry_wait,
            on_error=args.on_error,
            max_failures_in_a_row=args.max_failures_in_a_row,
            give_up_after=args.give_up_after,
            log=log,
            first_sample_id=first_sample_id,
        )
        shown = runner.progress(
            reps, args.repeat, "flenmor run", every=args.progress_every, log=log
        )
        try:
            for _, payload in shown:
                if watch is not None and watch.update(payload, log.started - began):
                    break
        except (runner.TooManyFailures, runner.PipelineFileError) as error:
            # a stop rule that cannot judge what the run gives it stops the run, summary and all
            print(f"flenmor: stopping: {error}", file=sys.stderr)
            status = 1
        finally:
            shown.close()
    seconds = time.monotonic() - began
    if args.json:
        print(_summary_json(log, seconds, run_id, watch))
    elif log.last is not None:
        print(_printable(log.last))
    lines = summary(log, seconds)
    if watch is not None:
        lines += _stable_lines(watch, log)
    for line in lines:
        print(line, file=sys.stderr)
    if stopped():
        of = "" if args.repeat is None else f" of {args.repeat}"
        by = "" if stopped.signum == signal.SIGINT else f" ({signal.Signals(stopped.signum).name})"
        print(f"flenmor: stopped{by} after repetition {log.repetition}{of}", file=sys.stderr)
        return runner.exit_status(stopped.signum)
    if status == 0 and log.completed == 0:
        print("flenmor: no repetition completed", file=sys.stderr)
        return 1
    if status == 0 and watch is not None and watch.endpoint is None:
        return 3
    return status


def _given_run_id(pipeline, settings):
    """The run_id the pipeline's steps are given with these payload settings: the initial
    payload's, else the first that a step's settings set; None when none is."""
    run_id = runner.initial_payload(pipeline, settings).get("run_id")
    if run_id is None:
        run_id = next((s["run_id"] for _, s in pipeline["steps"] if "run_id" in s), None)
    return run_id


def _first_sample_ids(pipeline, each, labels):
    """The sample_id each run starts at (each: its payload settings; labels: its instance's
    name, None for a run without instances): 1, or when the tables of a reused run_id hold
    samples already, the one after the largest, so that every sample keeps an id of its own
    (and the derived tables that join on it stay right); said on standard error."""
    numbered = ["sample_id" not in runner.initial_payload(pipeline, settings) for settings in each]
    looked = iter(
        check.stored_samples(
            pipeline, [settings.items() for settings, n in zip(each, numbered, strict=True) if n]
        )
    )
    firsts = []
    for settings, label, n in zip(each, labels, numbered, strict=True):
        if not n:
            firsts.append(1)
            continue
        span, failed = next(looked)
        run_id = _given_run_id(pipeline, settings)
        prefix = "flenmor: " if label is None else f"flenmor: {label}: "
        for text in failed:
            print(
                f"{prefix}warning: cannot tell which samples run_id {run_id} has stored "
                f"({text}); numbering from 1",
                file=sys.stderr,
            )
        if span is None or span[1] < 1:
            firsts.append(1)  # none that this run's numbers could meet
            continue
        first, last = span
        held = f"sample {first}" if first == last else f"samples {first}-{last}"
        print(f"{prefix}run_id {run_id} has {held}; this run starts at {last + 1}", file=sys.stderr)
        firsts.append(last + 1)
    return firsts


def _default_run_ids(pipeline, each, labels):
    """Gives every instance that sets no run_id one named after the run and the instance, when
    an op of the pipeline reads run_id: instances writing one shared store keep their tables
    apart. Returns the numbers of the instances that got one."""
    if not check.reads(pipeline, "run_id"):
        return set()
    run = None
    given = set()
    # Labels differ, but not always once made identifiers ("tank-1", "tank_1"): those that
    # meet another's get their instance number too.
    names = [re.sub(r"[^A-Za-z0-9_]", "_", label) for label in labels]
    for n, (settings, label, name) in enumerate(zip(each, labels, names, strict=True), 1):
        if _given_run_id(pipeline, settings) is None:
            run = run or runner.run_name(pipeline)
            suffix = f"{name}_{n}" if names.count(name) > 1 else name
            settings["run_id"] = f"{run}_{suffix}"
            print(f"flenmor: {label}: run_id {settings['run_id']}", file=sys.stderr)
            given.add(n)
    return given


def _run_instances(args, pipeline, overrides):
    """Runs each of the pipeline's instances in a process of its own; returns the exit
    status (flenmor.instances.exit_status)."""
    each = instances.instance_overrides(pipeline, overrides)
    instances.refuse_shared_files(pipeline, each)
    names = instances.labels(pipeline["instances"])
    given = _default_run_ids(pipeline, each, names)
    # numbered on after what their tables hold: instances with a run_id given, not made here
    reused = [
        n
        for n, settings in enumerate(each, 1)
        if n not in given and _given_run_id(pipeline, settings) is not None
    ]
    first_sample_ids = [1] * len(each)
    found = _first_sample_ids(
        pipeline, [each[n - 1] for n in reused], [names[n - 1] for n in reused]
    )
    for n, first in zip(reused, found, strict=True):
        first_sample_ids[n - 1] = first
    for settings in each:
        runner.make_folders(pipeline, settings)
    options = {
        "repeat": args.repeat,
        "interval": args.interval,
        "duration": args.duration,
        "retries": args.retries,
        "retry_wait": args.retry_wait,
        "on_error": args.on_error,
        "max_failures_in_a_row": args.max_failures_in_a_row,
        "give_up_after": args.give_up_after,
        "until_stable": args.until_stable,
    }
    began = time.monotonic()
    with _failures_file(args.failures) as failures:
        found, stopped = instances.run(
            pipeline, each, options, args.progress_every, failures, first_sample_ids
        )
    seconds = time.monotonic() - began
    if args.json:
        print(json.dumps(instances.summary_json(found, seconds), ensure_ascii=False, default=repr))
    else:
        print(_printable({instance.label: instance.end.get("payload") for instance in found}))
    for line in instances.summary_lines(found, seconds):
        print(line, file=sys.stderr)
    return instances.exit_status(found, stopped)


def browse_command(args):
    """Lists the variables of an OPC UA server; returns the exit status."""
    # Imported here: only browse needs asyncua.
    from velsarin import browse

    try:
        listing = browse.browse(
            args.endpoint,
            args.node,
            depth=args.depth,
            include_server=args.include_server,
            timeout=args.timeout,
        )
    except browse.ArgumentError as error:
        print(f"flenmor: error: {error}", file=sys.stderr)
        return 2
    except browse.BrowseError as error:
        print(f"flenmor: {error}", file=sys.stderr)
        return 1
    browse.print_listing(listing)
    sys.stdout.flush()
    for note in browse.notes(listing):
        print(f"flenmor: note: {note}", file=sys.stderr)
    return 0


def main(argv=None):
    args = parser().parse_args(argv)
    try:
        commands = {"browse": browse_command, "check": check_command, "run": run_command}
        return commands[args.command](args)
    except runner.PipelineFileError as error:
        print(f"flenmor: error: {error}", file=sys.stderr)
        return 2
    except runner.StepFailed as error:
        print(f"flenmor: {error}", file=sys.stderr)
        return 1
    except KeyboardInterrupt as error:
        signum = getattr(error, "signum", signal.SIGINT)
        print(
            f"flenmor: interrupted ({signal.Signals(signum).name}): stopped at once",
            file=sys.stderr,
        )
        return runner.exit_status(signum)


if __name__ == "__main__":
    sys.exit(main())
