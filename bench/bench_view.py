"""`flenmor view` on a stored day at 1 Hz: 86,400 checkpoints in a database file
(labkit.stored_runs), a NaN reading now and then and ten repetitions missed.

- Reading it: velsarin.view's read of the run (at most 2,000 points evenly over the day, the
  NaN readings and the missed repetitions found, 2,000 payloads parsed and picked) against DuckDB
  reading every checkpoint's mean and se into Python, the least that a chart of every sample
  needs.
- The page's time to its first chart in headless chromium, from the start of the navigation to
  the moment the run's section holds points, against the same page and uPlot fed the same state
  from a static file: the floor that a page of that data has.

Needs chromium and chromedriver (scripts/bootstrap installs both).
"""

import contextlib
import http.server
import json
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

import duckdb

from flenmor import serve
from harness import Row, child_environment, interleaved
from labkit import stored_runs
from velsarin import view

DAY = 86_400
NAVIGATIONS = 9
# Installed in every document before its own scripts: the time (ms after the navigation began)
# at which a run's section first holds points.
FIRST_CHART = """
new MutationObserver((_, observer) => {
  const run = document.querySelector("section.run");
  if (run && Number(run.dataset.points) > 0) {
    window.firstChart = performance.now();
    observer.disconnect();
  }
}).observe(document, {subtree: true, childList: true, attributes: true,
                      attributeFilter: ["data-points"]});
"""


def chromium():
    """Headless chromium driven by selenium, timing every page's first chart."""
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    browser, driver = shutil.which("chromium"), shutil.which("chromedriver")
    if browser is None or driver is None:
        raise RuntimeError("bench_view needs chromium and chromedriver: run scripts/bootstrap")
    options = webdriver.ChromeOptions()
    options.binary_location = browser
    for argument in ("--headless=new", "--no-sandbox", "--disable-dev-shm-usage"):
        options.add_argument(argument)
    started = webdriver.Chrome(service=Service(executable_path=driver), options=options)
    started.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {"source": FIRST_CHART})
    return started


def first_chart(browser, url):
    """Seconds from the start of the navigation to url until its chart holds points."""
    from selenium.webdriver.support.ui import WebDriverWait

    browser.get("about:blank")
    browser.get(url)
    shown = WebDriverWait(browser, 60, poll_frequency=0.01).until(
        lambda page: page.execute_script("return window.firstChart")
    )
    return shown / 1000


class StaticPage(http.server.BaseHTTPRequestHandler):
    """The page and its scripts, and as /events one "state" event read from a file made
    beforehand: the page fed without a store or a server's state."""

    events = b""  # set on the class made for each server

    def log_message(self, format, *args):
        pass

    def do_GET(self):
        path = self.path.split("?")[0]
        if path == "/events":
            return self._send("text/event-stream", self.events)
        file = serve.page_file("index.html" if path == "/" else path[len("/static/") :])
        if file is None:
            self.send_error(404)
            return None
        kind = serve.STATIC_TYPES.get(file.suffix, "application/octet-stream")
        return self._send(kind, file.read_bytes())

    def _send(self, kind, body):
        self.send_response(200)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-store")
        self.end_headers()
        self.wfile.write(body)


@contextlib.contextmanager
def static_page(state):
    """The URL of a StaticPage serving state (what /state gives)."""
    handler = type(
        "Handler", (StaticPage,), {"events": f"event: state\ndata: {state}\n\n".encode()}
    )
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        yield f"http://127.0.0.1:{server.server_address[1]}/"
    finally:
        server.shutdown()
        server.server_close()


@contextlib.contextmanager
def viewing(path):
    """`flenmor view path` serving on a free port: its URL, and the seconds from its start
    until it said so."""
    began = time.perf_counter()
    process = subprocess.Popen(
        [sys.executable, "-m", "flenmor", "view", str(path)],
        stderr=subprocess.PIPE,
        text=True,
        env=child_environment(),
    )
    try:
        line = process.stderr.readline()
        if not line.startswith("flenmor: view at "):
            raise RuntimeError(f"flenmor view did not start: {line}{process.stderr.read()}")
        yield line.split()[-1], time.perf_counter() - began
    finally:
        process.terminate()
        process.wait()


def read_url(url):
    with urllib.request.urlopen(url, timeout=60) as response:
        return response.read()


def read_ours(path):
    stores = view.Stores([str(path)])
    try:
        stores.read()
    finally:
        stores.close()


def read_peer(path):
    with duckdb.connect(str(path), read_only=True) as con:
        con.execute(
            "SELECT CAST(json_extract(payload_json, '$.mean') AS DOUBLE), "
            "CAST(json_extract(payload_json, '$.se') AS DOUBLE) FROM pipeline_state"
        ).fetchall()


def bench():
    with tempfile.TemporaryDirectory() as folder:
        path = f"{folder}/day.duckdb"
        stored_runs.write(
            path, "day_20261215T000000Z", DAY, nan_every=997, missing=(50_001, 50_010)
        )
        ours, peer = interleaved(lambda: read_ours(path), lambda: read_peer(path), calls=1)
        rows = [
            Row(
                "view: read a stored day (86,400 samples)",
                ours,
                "DuckDB: every mean and se into Python",
                peer,
                target=2.0,
            )
        ]
        browser = chromium()
        try:
            with viewing(path) as (url, started):
                state = json.dumps(json.loads(read_url(url + "state")), allow_nan=False)
                with static_page(state) as static_url:
                    ours_times, peer_times = [], []
                    for _ in range(NAVIGATIONS):
                        ours_times.append(first_chart(browser, url))
                        peer_times.append(first_chart(browser, static_url))
        finally:
            browser.quit()
    rows.append(
        Row(
            "view: page to first chart, stored day (chromium)",
            statistics.median(ours_times),
            "same page, the state from a static file",
            statistics.median(peer_times),
            target=1.5,
            note=f"flenmor view read the day and served it {started:.2f} s after it started",
        )
    )
    return rows
