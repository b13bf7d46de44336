"""Looks at the installed packages from inside the interpreter that they were installed for;
prints what CASE asks for as JSON.

    installed.py CASE
"""

import json
import sys


def platlib():
    import sysconfig

    return sysconfig.get_paths()["platlib"]


def metadata():
    from importlib import metadata

    dist = metadata.distribution("velsarin")
    return [
        dist.version,
        dist.metadata["Requires-Python"],
        dist.requires,
        [(ep.name, ep.value) for ep in dist.entry_points if ep.group == "console_scripts"],
        metadata.version("tqdm"),
        # the tags of the wheel that pip installed: the one it built, or the one it was given
        [
            line.split(": ", 1)[1]
            for line in dist.read_text("WHEEL").splitlines()
            if line.startswith("Tag: ")
        ],
    ]


def checkpoint():
    """Registers every op and checkpoints into the default database file of the folder."""
    # the ops register in import order
    # isort: off
    import flenmor
    import velsarin._melquerin  # noqa: F401
    import velsarin._drovakis  # noqa: F401
    import velsarin._ostrevan  # noqa: F401
    import velsarin._store  # noqa: F401
    import velsarin._session  # noqa: F401
    # isort: on

    payload = {"run_id": "r1", "values": [1.5, 2, 3], "sample_id": 7}
    flenmor.call("duckdb_checkpoint_cpp", payload)
    files = {
        name: getattr(sys.modules[name], "__file__", None)
        for name in [
            "flenmor",
            "flenmor._host",
            "velsarin",
            "velsarin._melquerin",
            "velsarin._drovakis",
            "velsarin._ostrevan",
            "velsarin._store",
            "velsarin._session",
        ]
    }
    return [flenmor.registered(), payload, files]


def mapped():
    """The files mapped once the modules with bundled libraries are imported."""
    import velsarin._drovakis  # noqa: F401
    import velsarin._ostrevan  # noqa: F401
    from mapped_files import mapped_files

    return mapped_files()


def lake():
    """Checkpoints into a DuckLake file in the folder, its extensions from the installed extra;
    returns the stores open after it and the rows, written out by SQL on the same lake (the
    store's own DuckDB, not the duckdb package's)."""
    import csv

    import flenmor
    import velsarin._store as store

    path = "ducklake:plant.ducklake"
    payload = {"run_id": "r", "values": [7.0, 7.5], "sample_id": 1, "duckdb_path": path}
    flenmor.call("store_checkpoint", payload)
    stores = store.open_stores()
    store.close_all()
    payload = {
        "duckdb_path": path,
        "data_table": "data_r_C",
        "sql": "COPY (SELECT * FROM {in_table} ORDER BY idx) TO 'rows.csv' (HEADER false)",
        "out_table": "rows",
    }
    flenmor.call("store_sql", payload)
    store.close_all()
    with open("rows.csv", newline="") as f:
        rows = [[int(i), float(v), int(s)] for i, v, s in csv.reader(f)]
    return [stores, rows]


def plant():
    """Two meters' database files, checkpointed by the op, read as one through velsarin.plant
    (whose duckdb package the installed dependencies bring)."""
    import flenmor
    import velsarin._drovakis  # noqa: F401
    from velsarin import plant

    for name, value in (("m1", 7.0), ("m2", 8.0)):
        payload = {"run_id": "r", "values": [value], "duckdb_path": f"{name}.duckdb"}
        flenmor.call("duckdb_checkpoint_cpp", payload)
    with plant.connect(["m1.duckdb", "m2.duckdb"]) as con:
        return con.execute("SELECT meter, value FROM data_r_C ORDER BY meter").fetchall()


CASES = {f.__name__: f for f in (platlib, metadata, checkpoint, mapped, lake, plant)}

print(json.dumps(CASES[sys.argv[1]]()))
