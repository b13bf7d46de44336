"""Command line of the flenmor host.

    python -m flenmor run PIPELINE.json [--repeat N] [--interval SECONDS] [--payload KEY=VALUE ...]

Runs the pipeline file N times, showing progress on standard error, and prints the payload of
the last repetition as JSON on standard output. Exit status: 0 when every repetition ran, 1
when an op failed (the message names the repetition, the step and the op's own error), 2 for a
pipeline file or an argument that cannot be used, 130 when stopped by Ctrl-C (the first Ctrl-C
lets the running repetition finish, a second one stops at once).
"""

import argparse
import json
import sys

from . import runner


def _positive_int(text):
    value = int(text)
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be at least 1, not {value}")
    return value


def _seconds(text):
    value = float(text)
    if not value >= 0:
        raise argparse.ArgumentTypeError(f"must be a number of seconds ≥ 0, not {text}")
    return value


def _assignment(text):
    try:
        return runner.parse_assignment(text)
    except runner.PipelineFileError as error:
        raise argparse.ArgumentTypeError(str(error)) from None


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
    run.add_argument(
        "--repeat",
        type=_positive_int,
        default=1,
        metavar="N",
        help="repetitions to run (default 1)",
    )
    run.add_argument(
        "--interval",
        type=_seconds,
        default=0.0,
        metavar="SECONDS",
        help="seconds from the start of one repetition to the next (default 0)",
    )
    run.add_argument(
        "--payload",
        type=_assignment,
        action="extend",
        nargs="+",
        default=[],
        metavar="KEY=VALUE",
        help="set a key of the initial payload; VALUE is read as JSON when it "
        "is JSON (5, 2.5, true, [1,2]) and as text otherwise",
    )
    return top


def _printable(payload):
    return json.dumps(payload, indent=2, ensure_ascii=False, default=repr)


def run_command(args):
    """Runs the pipeline; returns the exit status."""
    pipeline = runner.load(args.pipeline)
    runner.prepare(pipeline)
    done, payload = 0, None
    with runner.stop_on_interrupt() as stopped:
        reps = runner.repetitions(pipeline, args.repeat, args.interval, dict(args.payload), stopped)
        # Only the last repetition is kept: its number and payload are reported below.
        for done, payload in runner.progress(reps, args.repeat, "flenmor run"):  # noqa: B007
            pass
    if payload is not None:
        print(_printable(payload))
    if stopped():
        print(f"flenmor: stopped after repetition {done} of {args.repeat}", file=sys.stderr)
        return 130
    return 0


def main(argv=None):
    args = parser().parse_args(argv)
    try:
        return run_command(args)
    except runner.PipelineFileError as error:
        print(f"flenmor: error: {error}", file=sys.stderr)
        return 2
    except runner.StepFailed as error:
        print(f"flenmor: {error}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print("flenmor: interrupted", file=sys.stderr)
        return 130


if __name__ == "__main__":
    sys.exit(main())
