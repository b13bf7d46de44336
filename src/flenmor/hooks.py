"""What a package tells flenmor beyond its ops, registered by its plugin (flenmor.plugins):
what its ops read and write (describe_ops), which payload keys name files and how its paths
name them, what a repetition's reading is, hints at the cause of its ops' failures, cleanups
when a run ends, remarks on each completed repetition, stop rules, openers and commands of its
own; and what `flenmor check` asks before a run: why an op would refuse its values, the shared
tables it writes, the samples they hold, what it would take but do wrongly."""

import dataclasses
import numbers
import sys
from collections.abc import Callable
from typing import Any

from .descriptions import describe_ops  # noqa: F401  (a plugin's first call)


def registered(hooks):
    """hooks (one of this module's registries), once the plugins are loaded (see loaded)."""
    loaded()
    return hooks


def loaded():
    """Loads the plugins (flenmor.plugins) if this process has not yet: what they register is
    read through this, so that a program that runs ops without preparing a pipeline file still
    gets it."""
    from . import plugins  # plugins builds on this module

    plugins.load()


@dataclasses.dataclass(frozen=True)
class PathForm:
    """How a path that begins with a prefix names a file: names_file, the file after the prefix
    (else no file of this machine: a server, memory); shared, one that many processes may write
    at once (else one at a time)."""

    names_file: bool = True
    shared: bool = False


# prefix -> PathForm, of the paths that packages' ops take (add_path_form).
PATH_FORMS: dict[str, "PathForm"] = {}


def add_path_form(prefix, *, names_file=True, shared=False):
    """Registers how a value beginning with prefix (of any case) names a file: the file after
    the prefix ("csv://out/a.csv"), or with names_file False none ("ducklake:postgres:..."),
    and with shared that many processes may write it at once. The longest prefix that matches
    counts. Other values with a scheme ("s3://...") name no local file, and the rest are paths."""
    PATH_FORMS[prefix] = PathForm(names_file, shared)


def path_form(value):
    """The (prefix, PathForm) of value's registered form, or None."""
    loaded()
    lowered = value.lower()
    for prefix in sorted(PATH_FORMS, key=len, reverse=True):
        if lowered.startswith(prefix.lower()):
            return prefix, PATH_FORMS[prefix]
    return None


# Payload keys whose files' folders a run makes before it starts (add_folder_key).
FOLDER_KEYS: list[str] = []


def add_folder_key(key):
    """Registers a payload key whose value names a file that an op opens but does not make the
    folder of: a run makes it first (as csv_sink makes its own)."""
    if key not in FOLDER_KEYS:
        FOLDER_KEYS.append(key)


# pick(payload) -> number or None: a repetition's reading, for progress lines (add_last_value).
LAST_VALUES: list[Callable[[dict[str, Any]], object]] = []


def add_last_value(pick):
    """Registers pick(payload): the reading a completed repetition's payload holds (a number),
    or None. Progress lines show the first number a pick gives as "last V"."""
    LAST_VALUES.append(pick)


def last_value(payload):
    """The reading the picks (add_last_value) find in payload, or None."""
    loaded()
    for pick in LAST_VALUES:
        value = pick(payload)
        if isinstance(value, numbers.Real) and not isinstance(value, bool):
            return value
    return None


# pick(payload) -> {name: number or None}: what a live view charts (add_live_values).
LIVE_VALUES: list[Callable[[dict[str, Any]], dict[str, Any] | None]] = []


def add_live_values(pick):
    """Registers pick(payload): the values of a completed repetition that a live view of the
    run charts, by name: "reading" (the sample, drawn as points), "mean" (drawn as a line) and
    "se" (a band of one standard error about the mean); a package may name others. The first
    pick to give a name decides it."""
    LIVE_VALUES.append(pick)


def live_values(payload):
    """The values the picks (add_live_values) find in payload: numbers, or None."""
    loaded()
    found = {}
    for pick in LIVE_VALUES:
        for name, value in (pick(payload) or {}).items():
            if name not in found or found[name] is None:
                number = isinstance(value, numbers.Real) and not isinstance(value, bool)
                found[name] = float(value) if number else None
    return found


@dataclasses.dataclass(frozen=True)
class Command:
    """A command of a package's own: `python -m flenmor NAME ...`."""

    name: str
    help: str
    add_arguments: object  # add_arguments(parser): its arguments, on an argparse parser
    run: object  # run(args) -> exit status


# name -> Command (add_command).
COMMANDS: dict[str, "Command"] = {}


def add_command(name, help, add_arguments, run):
    """Registers a command `python -m flenmor NAME`: add_arguments(parser) adds its arguments
    to its argparse parser, run(args) runs it and returns the exit status. A name that flenmor
    has (run, check) is refused with ValueError."""
    if name in ("run", "check"):
        raise ValueError(f"the command name {name!r} is flenmor's own")
    COMMANDS[name] = Command(name, help, add_arguments, run)


@dataclasses.dataclass(frozen=True)
class StopRuleKind:
    """A stop rule of a package's own: `flenmor run --NAME WORD...` (see add_stop_rule)."""

    name: str
    help: str
    make: object  # make(words) -> the rule


# name -> StopRuleKind (add_stop_rule).
STOP_RULES: dict[str, "StopRuleKind"] = {}


def add_stop_rule(name, help, make):
    """Registers a stop rule, given to a run as `flenmor run --NAME WORD...`: the run ends once
    it holds (status "stable"; exit status 3 when the run comes to its end first). make(words)
    returns the rule, or raises flenmor.pipeline.PipelineFileError for words it cannot use. The
    rule has:

    - refuse(steps): raises PipelineFileError unless the pipeline's steps give what it judges;
    - watch(): what follows one run: its step(op, payload, time) is called after each step that
      completed, its update(payload, time) after each completed repetition, returning whether
      the rule holds (PipelineFileError when it cannot judge the payload), and its endpoint is
      then a dict of JSON values: what the run's summary reports (times are seconds since the
      run began); its state(), when it has one, its standing after each update, which a live
      view shows: {"figures": [{"name", "value", "bound", "unit", "met"}, ...], "held": the
      repetitions in a row that met the rule, "hold": how many it takes, "judged": False while
      it cannot judge yet (a window still filling)};
    - describe(endpoint): that endpoint, with "seconds" at which it held, as a summary line.

    A name that one of flenmor's run options has is left out of the command line, with a
    warning."""
    STOP_RULES[name] = StopRuleKind(name, help, make)


def stop_rule(name, words):
    """The rule of the registered stop rule name (add_stop_rule) with words."""
    return registered(STOP_RULES)[name].make(words)


# op name: hint(payload, error) -> text or None, a likely cause of that op's failure.
FAILURE_HINTS: dict[str, Callable[[dict[str, Any], BaseException], str | None]] = {}


# op name: [open(values)], what opens ahead what the op keeps open (add_opener).
OPENERS: dict[str, list[Callable[[dict[str, Any]], None]]] = {}


def add_opener(op, open):
    """Registers open(values) for op (or a Python step, by its text "module:function"): it opens
    what the op keeps open for the process (a connection, a database), from the values the op
    would read at its step (see add_refusal), without doing the op's work. Each instance's
    worker calls it before it tells the runner that it is ready, so that the first repetition of
    instances that start together is on their common slot rather than behind every instance's
    connects. What it raises is left for the step's first call to meet and report."""
    OPENERS.setdefault(op, []).append(open)


# Called with no arguments when a run ends, however it ends: e.g. to close what ops keep open.
CLEANUPS: list[Callable[[], object]] = []


def add_cleanup(cleanup):
    """Registers cleanup() to be called whenever a run (repetitions) ends: completed, failed,
    stopped or abandoned. A cleanup that raises is reported on standard error and the others
    still run."""
    CLEANUPS.append(cleanup)


def run_cleanups():
    loaded()
    for cleanup in CLEANUPS:
        try:
            cleanup()
        except Exception as error:
            print(f"flenmor: cleanup failed: {type(error).__name__}: {error}", file=sys.stderr)


# remark(payload) -> text or None, said of each completed repetition (see add_remark).
REMARKS: list[Callable[[dict[str, Any]], str | None]] = []


def add_remark(remark):
    """Registers remark(payload), called with each completed repetition's payload: a text it
    returns (None for none) is counted in the run's log, and the run's progress and summary
    say how many repetitions it was said of, e.g. "3 of 50 readings were NaN: ..."."""
    REMARKS.append(remark)


def remark(log, payload):
    loaded()
    for remark in REMARKS:
        try:
            text = remark(payload)
        except Exception as error:  # a remark is a help: its fault must not end the run
            text = f"remark failed: {type(error).__name__}: {error}"
        if text:
            log.remarks[text] += 1


def remark_lines(log):
    """ "N of M <remark>" for each remark said of the completed repetitions."""
    return [f"{count} of {log.completed} {text}" for text, count in log.remarks.items()]


def add_failure_hint(op, hint):
    """Registers hint(payload, error) for op: the text it returns (None for none) is added to
    the message of the op's failures in a run, e.g. why a connection failed."""
    FAILURE_HINTS[op] = hint


def hint(op, payload, error):
    loaded()
    hint = FAILURE_HINTS.get(op)
    if hint is None:
        return None
    try:
        return hint(payload, error)
    except Exception as failure:  # a hint is a help: its own fault must not hide the error
        return f"no hint: {type(failure).__name__}: {failure}"


# What a package tells about its ops beyond their keys, by op name: why the op would refuse the
# values a step gives it, which table of which shared store it writes, which sample_ids that
# table holds already. Each is called with the values the step's op reads (see add_refusal).
REFUSALS: dict[str, list[tuple[Callable[..., Any], tuple[str, ...] | None]]] = {}


TABLES: dict[str, list[tuple[Callable[..., Any], None]]] = {}


SAMPLES: dict[str, list[Callable[..., Any]]] = {}


WARNINGS: dict[str, list[Callable[..., Any]]] = {}


def add_refusal(op, refuse, keys=None):
    """Registers refuse(values) for op: values are the payload keys the op would read at its
    step (the initial payload, the --payload settings and the settings of the steps up to it,
    with described defaults); it returns why the op would refuse them, or None. `flenmor
    check` and `flenmor run` refuse the pipeline with that text before anything runs, instead
    of a run that fails at that step. keys: the keys the answer depends on, when it is costly
    (it asks a database): refuse then gets those alone, once for each set of their values in a
    check, however many instances share them."""
    REFUSALS.setdefault(op, []).append((refuse, None if keys is None else tuple(keys)))


def add_table(op, table):
    """Registers table(values) for op: (store, table name) for the table of a store shared by
    several processes that the op writes rows into, the store named the same way for every
    spelling of it, or None. Two instances whose steps write one table are refused: their rows
    could not be told apart."""
    TABLES.setdefault(op, []).append((table, None))


def add_samples(op, samples):
    """Registers samples(each) for op: each is a list of values (see add_refusal), one for
    each run that is about to start (each instance); it returns a list of as many answers:
    (first, last), the least and the largest sample_id that the op's table already holds for
    that run, None when it holds none, or the exception met when its store could not be read.
    All at once, so that a store many instances share is opened once. A run numbers its
    samples on after the largest (stored_samples)."""
    SAMPLES.setdefault(op, []).append(samples)


def add_warning(op, warn):
    """Registers warn(values, written) for op: values as for add_refusal; written: for each key
    that an earlier step's op writes (and no later step's settings set), the name of that op,
    whose value is known only when the run gets there. It returns a warning of what the op would
    take but do wrongly, or None; `flenmor check` and `flenmor run` print it, and --strict
    refuses the pipeline for it."""
    WARNINGS.setdefault(op, []).append(warn)
