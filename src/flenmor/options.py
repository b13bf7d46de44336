"""The command line's options: the commands, their arguments and the types that read them."""

import argparse
import sys

from . import hooks
from .pipeline import PipelineFileError, parse_assignment, parse_duration


def positive_int(text):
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
        return parse_duration(text)
    except PipelineFileError as error:
        raise argparse.ArgumentTypeError(str(error)) from None


def _seconds(text):
    value = float(text)
    if not value >= 0:
        raise argparse.ArgumentTypeError(f"must be a number of seconds ≥ 0, not {text}")
    return value


def positive_seconds(text):
    value = float(text)
    if not value > 0:
        raise argparse.ArgumentTypeError(f"must be a number of seconds > 0, not {text}")
    return value


def _assignment(text):
    # Only its form is checked here: which keys keep their VALUE as text is known once the
    # pipeline's modules are imported (_checked).
    try:
        parse_assignment(text)
    except PipelineFileError as error:
        raise argparse.ArgumentTypeError(str(error)) from None
    return text


def _stop_rule_dest(rule):
    return rule.name.replace("-", "_")


def _add_stop_rules(run):
    """An option for each stop rule that packages register (flenmor.hooks.add_stop_rule)."""
    for rule in hooks.STOP_RULES.values():
        try:
            run.add_argument(
                f"--{rule.name}",
                nargs="+",
                metavar="WORD",
                dest=_stop_rule_dest(rule),
                help=rule.help,
            )
        except argparse.ArgumentError as error:
            print(
                f"flenmor: warning: the stop rule --{rule.name} is left out: {error}",
                file=sys.stderr,
            )


def stop_rule(args):
    """(name, words) of the stop rule that the parsed arguments of `flenmor run` give, or None.
    Raises PipelineFileError for more than one."""
    given = [
        (rule.name, getattr(args, _stop_rule_dest(rule), None))
        for rule in hooks.STOP_RULES.values()
    ]
    given = [(name, words) for name, words in given if words]
    if len(given) > 1:
        raise PipelineFileError(
            f"give one stop rule, not {' and '.join('--' + name for name, _ in given)}"
        )
    return given[0] if given else None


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
        type=positive_int,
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
        type=positive_int,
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
        type=positive_seconds,
        default=60.0,
        metavar="SECONDS",
        help="when standard error is no terminal, a progress line every SECONDS (default 60)",
    )
    run.add_argument(
        "--json",
        action="store_true",
        help="print the run's summary as one JSON object on standard output instead of the "
        "last payload (for scripts)",
    )
    run.add_argument(
        "--serve",
        metavar="[HOST:]PORT",
        help="serve a live view of the run at http://HOST:PORT/ while it goes on (HOST "
        "127.0.0.1 unless given; another host needs --serve-token-file; PORT 0 for any free "
        "one: the address is printed)",
    )
    run.add_argument(
        "--serve-token-file",
        metavar="FILE",
        help="the token (its first line, 16 characters at least) that the live view's address "
        "carries; FILE readable by its owner only",
    )
    _add_strict_option(run)
    _add_stop_rules(run)
    checking = commands.add_parser(
        "check",
        help="check a pipeline file without running it",
        description="Imports the modules of a pipeline file and checks its steps and payload "
        "without running any op: payload keys that no step reads, values that an op does not "
        "know, --payload settings that a step overwrites; what an op would refuse (as its "
        "package tells) and files or tables that two instances would share are errors (exit "
        "status 2).",
    )
    checking.add_argument("pipeline", metavar="PIPELINE.json", help="the pipeline file")
    _add_payload_option(checking)
    _add_strict_option(checking)
    for command in hooks.COMMANDS.values():
        command.add_arguments(commands.add_parser(command.name, help=command.help))
    return top
