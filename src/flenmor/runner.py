"""The pipeline-file runner as a Python program uses it: load a file, prepare it (import its
modules and steps), run its repetitions and show their progress.

    from flenmor import runner

    pipeline = runner.load("pipelines/demo.json")
    runner.prepare(pipeline)
    log = runner.RunLog()
    for repetition, payload in runner.progress(
        runner.repetitions(pipeline, repeat=10, interval=1.0, log=log), 10, log=log
    ):
        ...

Each name lives in the module of its part of the runner: the pipeline file (flenmor.pipeline),
the schedule (flenmor.schedule) and its log (flenmor.runlog), stopping (flenmor.stopping),
what a run shows (flenmor.run_report), and what packages tell it (flenmor.hooks).
"""

from .hooks import (
    add_cleanup,
    add_failure_hint,
    add_remark,
    last_value,
    remark_lines,
    run_cleanups,
)
from .pipeline import (
    DURATION_UNITS,
    PipelineFileError,
    Step,
    duration_text,
    initial_payload,
    load,
    make_folders,
    parse,
    parse_assignment,
    parse_duration,
    prepare,
    run_name,
)
from .run_report import (
    counts_text,
    log_counts,
    missed_lines,
    progress,
    progress_text,
    schedule_text,
)
from .runlog import RunLog, StepFailed, TooManyFailures
from .schedule import repetitions, utc_now
from .stopping import STOP_SIGNALS, Interrupted, Stop, exit_status, stop_on_interrupt

__all__ = [
    "DURATION_UNITS",
    "STOP_SIGNALS",
    "Interrupted",
    "PipelineFileError",
    "RunLog",
    "Step",
    "Stop",
    "StepFailed",
    "TooManyFailures",
    "add_cleanup",
    "add_failure_hint",
    "add_remark",
    "counts_text",
    "duration_text",
    "exit_status",
    "initial_payload",
    "last_value",
    "load",
    "log_counts",
    "make_folders",
    "missed_lines",
    "parse",
    "parse_assignment",
    "parse_duration",
    "prepare",
    "progress",
    "progress_text",
    "remark_lines",
    "repetitions",
    "run_cleanups",
    "run_name",
    "schedule_text",
    "stop_on_interrupt",
    "utc_now",
]
