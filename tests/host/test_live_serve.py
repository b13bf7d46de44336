"""`flenmor run --serve`: the run serves its live view over HTTP (flenmor.serve) while it goes
on: the state as JSON, a stream of server-sent events that ends when the run ends, a token for a
host other than loopback, and the errors that keep a run from starting."""

import contextlib
import json
import socket

import pytest

from conftest import events, get, ph_meter_sim, run_python, serving_live, wait_until
from flenmor import live, serve


def follow(port, path="/events"):
    """What a page that stays open for the whole run holds at the end, by run label: the
    points of every message by repetition, the marks of every message, and the rest as last
    sent; and the names of the events in order."""
    runs, names = {}, []
    for name, data in events(port, path):
        names.append(name)
        for state in data.get("runs", []):
            held = runs.setdefault(state["label"], {"points": {}, "marks": []})
            held["points"].update((point[0], point) for point in state["points"])
            held["marks"] += [mark for mark in state["marks"] if mark not in held["marks"]]
            held.update({k: v for k, v in state.items() if k not in ("points", "marks")})
    return runs, names


def test_a_page_follows_the_run_to_its_end(live_pipeline):
    with serving_live(live_pipeline) as (process, port, _):
        runs, names = follow(port)
        assert process.wait(60) == 0
    assert names[0] == "state" and names[-1] == "ended"
    assert set(names[1:-1]) <= {"update"}
    assert names.count("update") > 1  # pushed as the run goes, not all at its end
    [last] = runs.values()
    points = last["points"]
    assert sorted(points) == list(range(1, 13))  # every repetition, each once
    assert {point[2]["reading"] for point in points.values()} == {7.1}
    assert points[12][2] == {"reading": 7.1, "mean": 7.1, "se": 0.0}
    assert last["counts"]["taken"] == 12
    assert last["ended"] == {"status": "done", "message": None}


def test_the_state_and_a_page_that_comes_back(live_pipeline):
    with serving_live(live_pipeline, repeat=40, interval=0.1) as (process, port, _):
        wait_until(lambda: len(json.loads(get(port, "/state")[2])["runs"][0]["points"]) >= 3)
        status, kind, body = get(port, "/state")
        assert (status, kind) == (200, "application/json")
        [state] = json.loads(body)["runs"]
        assert state["label"] == "" and state["lastFailure"] is None and state["ended"] is None
        # A page that reconnects starts again from the whole state.
        with contextlib.closing(events(port)) as stream:
            first = next(stream)
        assert first[0] == "state" and len(first[1]["runs"][0]["points"]) >= 3
        runs, _ = follow(port)
        assert process.wait(60) == 0
    assert sorted(runs[""]["points"]) == list(range(1, 41))


def test_a_page_that_comes_as_the_server_closes_is_told_the_end():
    view = live.LiveRun("m")
    view.apply([{"kind": "ended", "status": "done", "message": None, "endpoint": None}])
    server = serve.LiveServer([view]).start()
    try:
        server.finish()
        server.closing.set()  # as close() does once it finds no stream open
        # A connection accepted before the server stopped still gets the whole state and the end.
        got = list(events(server.port))
    finally:
        server.close(wait=0)
    assert [name for name, _ in got] == ["state", "ended"]
    assert got[0][1]["runs"][0]["ended"] == {"status": "done", "message": None}


def test_twenty_pages_at_once(live_pipeline):
    with serving_live(live_pipeline, repeat=10) as (process, port, _):
        streams = [events(port) for _ in range(20)]
        firsts = [next(stream) for stream in streams]  # all twenty connected
        ends = [list(stream)[-1] for stream in streams]
        assert process.wait(60) == 0
    assert {name for name, _ in firsts} == {"state"}
    assert {name for name, _ in ends} == {"ended"}


def test_the_page_and_its_library_are_served(live_pipeline):
    with serving_live(live_pipeline, repeat=20) as (_, port, _):
        for path, kind, holds in [
            ("/", "text/html; charset=utf-8", b"static/uPlot.iife.min.js"),
            ("/static/live.js", "text/javascript; charset=utf-8", b"new EventSource"),
            ("/static/uPlot.iife.min.js", "text/javascript; charset=utf-8", b"uPlot"),
            ("/static/uPlot.min.css", "text/css; charset=utf-8", b".uplot"),
        ]:
            status, given, body = get(port, path)
            assert (status, given) == (200, kind) and holds in body, path
        for path in ["/static/../serve.py", "/static/.hidden", "/nothing", "/static/none.js"]:
            assert get(port, path)[0] == 404, path


def test_a_token_guards_the_data(live_pipeline, tmp_path):
    token_file = tmp_path / "token"
    token_file.write_text("k3ep-th1s-s3cret-please\n")
    token_file.chmod(0o600)
    with serving_live(live_pipeline, "--serve-token-file", token_file, repeat=30) as (
        process,
        port,
        token,
    ):
        assert token == "k3ep-th1s-s3cret-please"
        assert get(port, "/")[0] == 200  # the page holds no data
        for path in ["/state", "/events", "/state?token=wrong"]:
            assert get(port, path)[:2] == (403, "text/plain; charset=utf-8"), path
        assert get(port, f"/state?token={token}")[0] == 200
        *_, last = events(port, f"/events?token={token}")
        assert last[0] == "ended"
        assert process.wait(60) == 0


@pytest.fixture
def taken_port():
    with socket.socket() as holder:
        holder.bind(("127.0.0.1", 0))
        holder.listen()
        yield holder.getsockname()[1]


@pytest.mark.parametrize(
    "args, message",
    [
        (
            ["--serve", "127.0.0.1:{taken}"],
            "cannot serve on 127.0.0.1:{taken}: Address already in use",
        ),
        (
            ["--serve", "0.0.0.0:{free}"],
            "serving on 0.0.0.0 needs --serve-token-file: the page's "
            "address then carries its token, and a request without it is refused",
        ),
        (
            ["--serve", "host:port"],
            "--serve takes [HOST:]PORT (a port up to 65535, 0 for any free one), not 'host:port'",
        ),
        (
            ["--serve", "70000"],
            "--serve takes [HOST:]PORT (a port up to 65535, 0 for any free one), not '70000'",
        ),
        (
            ["--serve", "{free}", "--serve-token-file", "{open_token}"],
            "--serve-token-file {open_token} may be read by others than its owner: chmod 600 "
            "{open_token}",
        ),
        (
            ["--serve", "{free}", "--serve-token-file", "{short_token}"],
            "the token in --serve-token-file {short_token} is shorter than 16 characters",
        ),
        (["--serve-token-file", "{open_token}"], "--serve-token-file goes with --serve"),
    ],
)
def test_what_keeps_a_run_from_serving(live_pipeline, tmp_path, taken_port, args, message):
    open_token, short_token = tmp_path / "open", tmp_path / "short"
    open_token.write_text("x" * 20)
    open_token.chmod(0o644)
    short_token.write_text("short")
    short_token.chmod(0o600)
    names = {
        "taken": taken_port,
        "free": ph_meter_sim.free_port(),
        "open_token": open_token,
        "short_token": short_token,
    }
    done = run_python(
        "-m",
        "flenmor",
        "run",
        live_pipeline,
        "--repeat",
        "1",
        *(arg.format(**names) for arg in args),
    )
    assert (done.returncode, done.stdout) == (2, "")
    assert done.stderr == f"flenmor: error: {message.format(**names)}; nothing was run\n"


def test_a_plant_is_shown_meter_by_meter(live_plant):
    # meter01 reads, meter02 is not on the server (NaN readings), meter03's server is gone.
    gone = f"opc.tcp://127.0.0.1:{ph_meter_sim.free_port()}/MarleskServer"
    plant = live_plant([1, 2, 3], served=1, changes={3: {"endpoint": gone}})
    with serving_live(plant, "--on-error", "skip", repeat=8) as (process, port, _):
        runs, names = follow(port)
        process.wait(60)
    assert names[0] == "state" and names[-1] == "ended"
    assert names.count("update") > 1  # each meter's news pushed as it comes
    assert list(runs) == ["meter01", "meter02", "meter03"]
    first, nan, lost = runs["meter01"], runs["meter02"], runs["meter03"]
    # Each instance its own points, marks and counts, from its own process.
    assert sorted(first["points"]) == list(range(1, 9))
    assert {point[2]["reading"] for point in first["points"].values()} == {7.1}
    assert first["counts"]["taken"] == 8 and first["marks"] == []
    assert first["ended"] == {"status": "done", "message": None}
    assert [point[2]["reading"] for point in nan["points"].values()] == [None] * 8
    assert [mark[0] for mark in nan["marks"]] == list(range(1, 9))
    assert {mark[2] for mark in nan["marks"]} == {"nan"}
    assert lost["points"] == {} and lost["counts"]["missed"] == 8
    assert [mark[0] for mark in lost["marks"]] == list(range(1, 9))
    assert {mark[2] for mark in lost["marks"]} == {"missed"}
    assert lost["lastFailure"].startswith(
        "repetition 8, step 1 (opcua_ph_source) failed: RuntimeError: opcua_ph_source_op: "
        f"connect failed for endpoint {gone}"
    )
    assert lost["ended"]["status"] == "none completed"
