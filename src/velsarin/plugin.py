"""velsarin as a flenmor plugin (the entry point of the group "flenmor.plugins" in
pyproject.toml): what flenmor learns of velsarin's ops beyond their registration.

- what each op reads and writes (ops.json, also told when any velsarin module is imported);
- how its paths name files: "csv://" handles, DuckDB's ":memory:", DuckLakes whose catalog is a
  file (one writer), a SQLite file (many) or in PostgreSQL (none of this machine), and that a
  run makes the folder of a "duckdb_path";
- what a repetition's reading is: the window's "mean", else the last of "values" or "window";
  what a live view charts: the sample, the window's mean and its standard error;
- the likely cause of a failed meter connect, which a run adds to the op's error, and the
  meter keys that a source would refuse (a "password" among them), refused before a run;
- a remark on readings that were NaN;
- what the stores hold, looked at before a run: a path the store ops would refuse, a table two
  instances would share, the samples a reused run_id already has (velsarin.stores); a CSV file
  under another header (velsarin.sinks);
- the stop rule --until-stable, a reading whose window no longer moves (velsarin.stable);
- opening ahead, before instances start together, the sessions and stores that its ops keep
  open;
- closing the stores and sessions kept open when a run ends;
- the commands `flenmor browse` and `flenmor view` (velsarin.view: the live view's page for
  runs stored in database files or a lake).
"""

import argparse
import numbers
import sys
from collections.abc import Mapping
from types import ModuleType
from typing import Any

from . import _close_kept_open, endpoint_probe, meter_keys, remarks, sinks, stable, stores


def register(host: ModuleType) -> None:
    """Tells flenmor (host: flenmor.hooks) what it needs of velsarin."""
    from . import _describe_ops

    _describe_ops(host.describe_ops)
    host.add_path_form("csv://")
    host.add_path_form(":memory:", names_file=False)
    host.add_path_form("ducklake:postgres:", names_file=False, shared=True)
    host.add_path_form("ducklake:sqlite:", shared=True)
    host.add_path_form("ducklake:")
    host.add_folder_key("duckdb_path")
    host.add_last_value(reading)
    host.add_live_values(live_values)
    for source in ("opcua_ph_source", "session_ph_source"):
        host.add_failure_hint(source, endpoint_probe.connect_failure_hint)
        host.add_refusal(source, meter_keys.refusal(source))
    host.add_remark(remarks.nan_reading)
    host.add_remark(remarks.not_good)
    for op in ("store_checkpoint", "store_sql"):
        host.add_refusal(op, stores.refusal, keys=("duckdb_path", "lake_data_path"))
    host.add_table("store_checkpoint", stores.shared_table)
    for op in ("duckdb_checkpoint_cpp", "store_checkpoint"):
        host.add_samples(op, stores.stored_samples)
    host.add_warning("csv_sink", sinks.header_warning)
    host.add_stop_rule("until-stable", stable.HELP, stable.UntilStable)
    host.add_opener("session_ph_source", open_session_ahead)
    for op in ("store_checkpoint", "store_sql"):
        host.add_opener(op, open_store_ahead)
    host.add_cleanup(_close_kept_open)
    host.add_command(
        "browse",
        "list the variables of an OPC UA server, to find a meter's node ids",
        browse_arguments,
        browse_command,
    )
    host.add_command(
        "view",
        "serve the live view's page for runs stored in database files or a lake",
        view_arguments,
        view_command,
    )


def open_session_ahead(values: dict[str, Any]) -> None:
    """Connects the session that session_ph_source keeps open for the meter of values."""
    from velsarin import _session

    _session.open_ahead(values)


def open_store_ahead(values: Mapping[str, Any]) -> None:
    """Opens the store that store_checkpoint or store_sql keeps open for values' duckdb_path."""
    from velsarin import _store

    if "duckdb_path" in values:
        _store.open_ahead(values["duckdb_path"], values.get("lake_data_path", ""))


def reading(payload: Mapping[str, Any]) -> numbers.Real | None:
    """The reading a progress line shows: "mean", else the last of "values" or "window"."""
    candidates = [payload.get("mean")]
    candidates += [
        payload[key][-1]
        for key in ("values", "window")
        if isinstance(payload.get(key), list) and payload[key]
    ]
    return next(
        (v for v in candidates if isinstance(v, numbers.Real) and not isinstance(v, bool)), None
    )


# browse's options for the source ops' connection keys: (option, key, help).
BROWSE_SECURITY = (
    (
        "--security-mode",
        "securityMode",
        "None (the default), Sign or SignAndEncrypt, as the sources' securityMode",
    ),
    (
        "--security-policy",
        "securityPolicy",
        "Aes256_Sha256_RsaPss, Basic256Sha256 or Aes128_Sha256_RsaOaep (default: the strongest "
        "the server offers in that mode)",
    ),
    (
        "--pki-dir",
        "pkiDir",
        "the folder of the client's certificate (own/, made on first use) and of the server "
        "certificates it trusts (trusted/); needed with Sign, SignAndEncrypt or --username",
    ),
    ("--username", "username", "log in with this user name instead of anonymously"),
    ("--password-env", "passwordEnv", "the environment variable that holds the password"),
    (
        "--password-file",
        "passwordFile",
        "the file that holds the password, readable by its owner only",
    ),
)


def live_values(payload: Mapping[str, Any]) -> dict[str, Any]:
    """What a live view charts of a repetition: "reading", the meter's sample (the pH of
    "opcua_sample", else the newest of "window" or "values"), "mean" and "se" of the window."""
    sample = payload.get("opcua_sample")
    found = sample.get("pH") if isinstance(sample, dict) else None
    if found is None:
        found = next(
            (
                payload[key][-1]
                for key in ("window", "values")
                if isinstance(payload.get(key), list) and payload[key]
            ),
            None,
        )
    return {"reading": found, "mean": payload.get("mean"), "se": payload.get("se")}


def browse_arguments(browsing: argparse.ArgumentParser) -> None:
    """`flenmor browse ENDPOINT [NODE] [--depth N] [--include-server] [--timeout SECONDS]
    [--endpoints] [--security-mode MODE] [--security-policy POLICY] [--pki-dir DIR]
    [--username NAME] [--password-env NAME | --password-file FILE]`."""
    from flenmor import options

    browsing.description = (
        "Connects to an OPC UA server as opcua_ph_source does (anonymously, without security, "
        "unless told otherwise) and lists the variables under NODE with their node ids, data "
        "types and current values; objects are headings over what lies under them. With "
        "--endpoints, lists the security modes, policies and logins the server offers instead."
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
        type=options.positive_int,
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
        type=options.positive_seconds,
        default=5.0,
        metavar="SECONDS",
        help="give up on a server that has not answered a request within SECONDS (default 5)",
    )
    browsing.add_argument(
        "--endpoints",
        action="store_true",
        help="list the server's endpoints (security mode, policy and logins) instead of its "
        "variables",
    )
    for option, key, text in BROWSE_SECURITY:
        browsing.add_argument(option, dest=key, metavar=key_metavar(key), help=text)


def key_metavar(key: str) -> str:
    return {"securityMode": "MODE", "securityPolicy": "POLICY", "pkiDir": "DIR"}.get(
        key, "FILE" if key == "passwordFile" else "NAME"
    )


def browse_command(args: argparse.Namespace) -> int:
    """Lists the variables of an OPC UA server; returns the exit status: 0 when listed, 1 when
    the server cannot be reached, does not answer or has no such node, 2 for an ENDPOINT or
    NODE that cannot be used."""
    # Imported here: only browse needs asyncua.
    from velsarin import browse

    security = {
        key: getattr(args, key) for _, key, _ in BROWSE_SECURITY if getattr(args, key) is not None
    }
    try:
        if args.endpoints:
            for line in browse.endpoint_table(browse.endpoints(args.endpoint)):
                print(line)
            return 0
        listing = browse.browse(
            args.endpoint,
            args.node,
            depth=args.depth,
            include_server=args.include_server,
            timeout=args.timeout,
            security=security,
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


def view_arguments(viewing: argparse.ArgumentParser) -> None:
    """`flenmor view PATH [PATH ...] [--run RUN] [--serve [HOST:]PORT]
    [--serve-token-file FILE]`."""
    viewing.description = (
        "Serves the page of flenmor run --serve for a run that database files or a lake hold "
        "(read-only): a chart for each of its instances, at most 2,000 points each, evenly over "
        "the whole run. Database files are read once; a lake is read again every 2 s while "
        "runs write into it. Serves until Ctrl-C."
    )
    viewing.add_argument(
        "paths",
        metavar="PATH",
        nargs="+",
        help="DuckDB database files (a plant writes one per meter), or one lake: "
        "ducklake:sqlite:FILE, ducklake:postgres:DSN or ducklake:FILE",
    )
    viewing.add_argument(
        "--run",
        metavar="RUN",
        help="the run to show: a run_id, or the run its instances' run_ids begin with "
        "(plant_20261215T091944Z for plant_20261215T091944Z_meter01, ...); default: the run "
        "of the newest sample",
    )
    viewing.add_argument(
        "--serve",
        metavar="[HOST:]PORT",
        help="serve at http://HOST:PORT/ (default: 127.0.0.1 on a free port; another host "
        "needs --serve-token-file)",
    )
    viewing.add_argument(
        "--serve-token-file",
        metavar="FILE",
        help="the token (its first line, 16 characters at least) that the page's address "
        "carries; FILE readable by its owner only",
    )


def view_command(args: argparse.Namespace) -> int:
    """Serves the view of a stored run until Ctrl-C; returns the exit status (velsarin.view)."""
    # Imported here: only view needs the duckdb package.
    from velsarin import view

    return view.command(args)
