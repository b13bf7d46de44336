"""What a package tells the runner beyond its ops' descriptions, registered when it is imported:
hints at the cause of its ops' failures, cleanups when a run ends, remarks on each completed
repetition; and what `flenmor check` asks before a run: why an op would refuse its values, the
shared tables it writes, the samples they hold, what it would take but do wrongly."""

import sys

# op name: hint(payload, error) -> text or None, a likely cause of that op's failure.
FAILURE_HINTS = {}


# Called with no arguments when a run ends, however it ends: e.g. to close what ops keep open.
CLEANUPS = []


def add_cleanup(cleanup):
    """Registers cleanup() to be called whenever a run (repetitions) ends: completed, failed,
    stopped or abandoned. A cleanup that raises is reported on standard error and the others
    still run."""
    CLEANUPS.append(cleanup)


def run_cleanups():
    for cleanup in CLEANUPS:
        try:
            cleanup()
        except Exception as error:
            print(f"flenmor: cleanup failed: {type(error).__name__}: {error}", file=sys.stderr)


# remark(payload) -> text or None, said of each completed repetition (see add_remark).
REMARKS = []


def add_remark(remark):
    """Registers remark(payload), called with each completed repetition's payload: a text it
    returns (None for none) is counted in the run's log, and the run's progress and summary
    say how many repetitions it was said of, e.g. "3 of 50 readings were NaN: ..."."""
    REMARKS.append(remark)


def remark(log, payload):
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
REFUSALS = {}


TABLES = {}


SAMPLES = {}


WARNINGS = {}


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
