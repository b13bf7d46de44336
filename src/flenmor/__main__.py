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

    python -m flenmor COMMAND ...

Plugins (flenmor.plugins) add commands of their own, listed by `python -m flenmor --help`.
"""

import signal
import sys

from . import commands, hooks, plugins, runlog, stopping
from .options import parser
from .pipeline import PipelineFileError


def main(argv=None):
    plugins.load()  # their commands too
    args = parser().parse_args(argv)
    try:
        handlers = {"check": commands.check_command, "run": commands.run_command}
        for name, command in hooks.COMMANDS.items():
            handlers.setdefault(name, command.run)
        return handlers[args.command](args)
    except PipelineFileError as error:
        print(f"flenmor: error: {error}", file=sys.stderr)
        return 2
    except runlog.StepFailed as error:
        print(f"flenmor: {error}", file=sys.stderr)
        return 1
    except KeyboardInterrupt as error:
        signum = getattr(error, "signum", signal.SIGINT)
        print(
            f"flenmor: interrupted ({signal.Signals(signum).name}): stopped at once",
            file=sys.stderr,
        )
        return stopping.exit_status(signum)


if __name__ == "__main__":
    sys.exit(main())
