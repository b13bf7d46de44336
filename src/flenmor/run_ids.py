"""The run_id a run writes under and the sample_id it starts at: given, made from the file's
name and the time, or numbered on after what a reused run_id's tables hold."""

import re
import sys

from . import lookups
from .pipeline import initial_payload, run_name

# A default run_id of an instance: the run's name (run_name), then the instance's.
INSTANCE_RUN_ID = re.compile(r"(.+_\d{8}T\d{6}Z)_.+")


def run_of(run_id):
    """The run whose instance run_id names by default (plant_20261215T091944Z for
    plant_20261215T091944Z_meter01, see default_run_ids), else run_id itself."""
    found = INSTANCE_RUN_ID.fullmatch(run_id)
    return run_id if found is None else found[1]


def given_run_id(pipeline, settings):
    """The run_id the pipeline's steps are given with these payload settings: the initial
    payload's, else the first that a step's settings set; None when none is."""
    run_id = initial_payload(pipeline, settings).get("run_id")
    if run_id is None:
        run_id = next((s["run_id"] for _, s in pipeline["steps"] if "run_id" in s), None)
    return run_id


def first_sample_ids(pipeline, each, labels):
    """The sample_id each run starts at (each: its payload settings; labels: its instance's
    name, None for a run without instances): 1, or when the tables of a reused run_id hold
    samples already, the one after the largest, so that every sample keeps an id of its own
    (and the derived tables that join on it stay right); said on standard error."""
    numbered = ["sample_id" not in initial_payload(pipeline, settings) for settings in each]
    looked = iter(
        lookups.stored_samples(
            pipeline, [settings.items() for settings, n in zip(each, numbered, strict=True) if n]
        )
    )
    firsts = []
    for settings, label, n in zip(each, labels, numbered, strict=True):
        if not n:
            firsts.append(1)
            continue
        span, failed = next(looked)
        run_id = given_run_id(pipeline, settings)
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


def default_run_ids(pipeline, each, labels):
    """Gives every instance that sets no run_id one named after the run and the instance, when
    an op of the pipeline reads run_id: instances writing one shared store keep their tables
    apart. Returns the numbers of the instances that got one."""
    if not lookups.reads(pipeline, "run_id"):
        return set()
    run = None
    given = set()
    # Labels differ, but not always once made identifiers ("tank-1", "tank_1"): those that
    # meet another's get their instance number too.
    names = [re.sub(r"[^A-Za-z0-9_]", "_", label) for label in labels]
    for n, (settings, label, name) in enumerate(zip(each, labels, names, strict=True), 1):
        if given_run_id(pipeline, settings) is None:
            run = run or run_name(pipeline)
            suffix = f"{name}_{n}" if names.count(name) > 1 else name
            settings["run_id"] = f"{run}_{suffix}"
            print(f"flenmor: {label}: run_id {settings['run_id']}", file=sys.stderr)
            given.add(n)
    return given
