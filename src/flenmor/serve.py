"""A run's live view served over HTTP by the run itself (`flenmor run --serve [HOST:]PORT`):
the page (live_page/ in this package, with its charting library) and what it shows, from the
runs' LiveRun views (flenmor.live).

    GET /                the page
    GET /static/NAME     its script, style sheet and charting library
    GET /state           every run's state (LiveRun.state) as JSON: {"title": ..., "runs": [...]}
                         (the title the server was given, or null)
    GET /events          server-sent events: "state" (as /state) on connecting, then "update"
                         ({"runs": [...]}, each run's news since the last message: its points
                         and marks of later repetitions, counts, last failure, end) at most
                         UPDATES_PER_SECOND times a second while anything changes, and "ended"
                         once every run has ended, after which the stream closes

A stream sleeps until a view tells of a change (LiveRun.listen), so that an open page costs a
run a wake-up per message it is sent, and one every KEEPALIVE_SECONDS while nothing changes,
however fast or slowly the run samples.

It listens on 127.0.0.1 unless given another host; a host other than loopback needs a token
(--serve-token-file), which a request for the runs' data (/state, /events) must carry as
?token=...: without it the answer is 403 (the page and its scripts hold no data, and the page
passes its own address's token on). The server's threads are daemons: they end with the run's
process.
"""

import hmac
import http.server
import ipaddress
import json
import os
import pathlib
import stat
import threading
import time
import urllib.parse

import flenmor

UPDATES_PER_SECOND = 4
KEEPALIVE_SECONDS = 15.0
STATIC_TYPES = {
    ".html": "text/html; charset=utf-8",
    ".js": "text/javascript; charset=utf-8",
    ".css": "text/css; charset=utf-8",
}
PAGE_FOLDER = "live_page"


class ServeError(Exception):
    """The view cannot be served as asked: an address that is no [HOST:]PORT, a host other than
    loopback without a token, a token file that cannot be used, a port that is taken."""


def parse_address(text):
    """(host, port) of "[HOST:]PORT"; the host 127.0.0.1 when none is given. Raises ServeError."""
    host, colon, port = text.rpartition(":")
    if not colon:
        host = "127.0.0.1"
    host = host.strip("[]")
    if not port.isdigit() or not int(port) < 65536 or (colon and not host):
        raise ServeError(
            f"--serve takes [HOST:]PORT (a port up to 65535, 0 for any free one), not {text!r}"
        )
    return host, int(port)


def is_loopback(host):
    if host == "localhost":
        return True
    try:
        return ipaddress.ip_address(host).is_loopback
    except ValueError:
        return False


def read_token(path):
    """The token in the file at path (its first line), which only its owner may read. Raises
    ServeError."""
    try:
        mode = os.stat(path).st_mode
        text = pathlib.Path(path).read_text().strip()
    except (OSError, UnicodeDecodeError) as error:
        raise ServeError(f"cannot read --serve-token-file {path}: {error}") from None
    if mode & (stat.S_IRWXG | stat.S_IRWXO):
        raise ServeError(
            f"--serve-token-file {path} may be read by others than its owner: chmod 600 {path}"
        )
    if len(text) < 16:
        raise ServeError(f"the token in --serve-token-file {path} is shorter than 16 characters")
    return text


def page_file(name):
    """The file name of the page's folder, looked up in each folder of the flenmor package (the
    source tree's and the build tree's in a development build); None when there is none."""
    if "/" in name or name.startswith("."):
        return None
    for folder in flenmor.__path__:
        path = pathlib.Path(folder) / PAGE_FOLDER / name
        if path.is_file():
            return path
    return None


class LiveServer:
    """Serves views (LiveRun objects, or any with their label, changes, state(since) and
    listen) at host:port
    from a thread of its own once started, with title (a text saying what is shown, or None).
    add() serves one more; finish() tells open pages that the runs ended; close() stops
    serving."""

    def __init__(self, views, host="127.0.0.1", port=0, token=None, title=None):
        if not is_loopback(host) and token is None:
            raise ServeError(
                f"serving on {host} needs --serve-token-file: the page's address then carries "
                "its token, and a request without it is refused"
            )
        self.views = list(views)
        self.views_lock = threading.Lock()
        self.title = title
        self.token = token
        self.finished = threading.Event()
        self.closing = threading.Event()
        self.streams = 0  # open event streams
        self.streams_lock = threading.Condition()
        self.news = threading.Condition()  # notified when a view has changed
        for view in self.views:
            view.listen(self._wake)
        handler = type("Handler", (_Handler,), {"live": self})
        try:
            self.httpd = http.server.ThreadingHTTPServer((host, port), handler)
        except OSError as error:
            raise ServeError(f"cannot serve on {host}:{port}: {error.strerror}") from None
        self.httpd.daemon_threads = True
        self.host, self.port = host, self.httpd.server_address[1]
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)

    @property
    def url(self):
        host = f"[{self.host}]" if ":" in self.host else self.host
        query = "" if self.token is None else "?" + urllib.parse.urlencode({"token": self.token})
        return f"http://{host}:{self.port}/{query}"

    def start(self):
        self.thread.start()
        return self

    def finish(self):
        """The runs have ended: the open streams send their last news and "ended", and close."""
        self.finished.set()
        self._wake()

    def close(self, wait=2.0):
        """Stops serving, once the open event streams have closed (they do after finish()), or
        after wait seconds."""
        with self.streams_lock:
            self.streams_lock.wait_for(lambda: self.streams == 0, timeout=wait)
        self.closing.set()
        self._wake()
        self.httpd.shutdown()
        self.httpd.server_close()

    def add(self, view):
        """Serves view too, from the next message on: a run that began after the others."""
        with self.views_lock:
            self.views.append(view)
        view.listen(self._wake)
        self._wake()

    def _wake(self):
        with self.news:
            self.news.notify_all()

    def wait_for_news(self, sent, timeout):
        """Waits, at most timeout seconds, until a view's change count differs from the one in
        sent (label -> (repetition, changes)), a view is added, or the runs have finished."""

        def news():
            with self.views_lock:
                views = list(self.views)
            return (
                self.finished.is_set()
                or self.closing.is_set()
                or any(view.changes != sent.get(view.label, (0, None))[1] for view in views)
            )

        with self.news:
            self.news.wait_for(news, timeout)

    def states(self, since=None):
        since = since or {}
        with self.views_lock:
            views = list(self.views)
        return [view.state(since.get(view.label, 0)) for view in views]

    def shown(self, states):
        """What /state and a stream's first message carry."""
        return {"title": self.title, "runs": states}


class _Handler(http.server.BaseHTTPRequestHandler):
    live = None  # the LiveServer, set on the class made for each server
    protocol_version = "HTTP/1.1"

    def log_message(self, format, *args):
        # Requests are not logged: the run's own output stays readable.
        pass

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        query = urllib.parse.parse_qs(url.query)
        if url.path in ("/state", "/events") and not self._allowed(query):
            return self._send(403, "text/plain; charset=utf-8", b"a token is needed\n")
        if url.path in ("/", "/index.html"):
            return self._send_file(page_file("index.html"))
        if url.path.startswith("/static/"):
            return self._send_file(page_file(url.path[len("/static/") :]))
        if url.path == "/state":
            body = json.dumps(self.live.shown(self.live.states()), allow_nan=False).encode()
            return self._send(200, "application/json", body)
        if url.path == "/events":
            return self._stream()
        return self._send(404, "text/plain; charset=utf-8", b"no such page\n")

    def _allowed(self, query):
        token = self.live.token
        given = query.get("token", [""])[0]
        return token is None or hmac.compare_digest(given.encode(), token.encode())

    def _send(self, status, kind, body):
        self.send_response(status)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-store")
        self.end_headers()
        self.wfile.write(body)

    def _send_file(self, path):
        if path is None:
            return self._send(404, "text/plain; charset=utf-8", b"no such file\n")
        kind = STATIC_TYPES.get(path.suffix, "application/octet-stream")
        return self._send(200, kind, path.read_bytes())

    def _event(self, name, data):
        text = json.dumps(data, allow_nan=False)
        self.wfile.write(f"event: {name}\ndata: {text}\n\n".encode())
        self.wfile.flush()

    def _stream(self):
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Cache-Control", "no-store")
        self.send_header("Connection", "close")
        self.end_headers()
        self.close_connection = True
        live = self.live
        with live.streams_lock:
            live.streams += 1
        try:
            self._follow(live)
        finally:
            with live.streams_lock:
                live.streams -= 1
                live.streams_lock.notify_all()

    def _follow(self, live):
        sent = {}  # per run: the latest repetition sent, and its change count then
        try:
            states = live.states()
            self._event("state", live.shown(states))
            self._note(states, sent)
            last_write = time.monotonic()
            while True:
                finished = live.finished.is_set()
                news = [
                    state
                    for state in live.states({label: rep for label, (rep, _) in sent.items()})
                    if state["changes"] != sent.get(state["label"], (0, None))[1]
                ]
                if news:
                    self._event("update", {"runs": news})
                    self._note(news, sent)
                    last_write = time.monotonic()
                if finished:
                    self._event("ended", {})
                    return
                if live.closing.is_set():
                    return
                if time.monotonic() - last_write >= KEEPALIVE_SECONDS:
                    self.wfile.write(b": still here\n\n")
                    self.wfile.flush()
                    last_write = time.monotonic()
                # Asleep until there is news or a keepalive is due, then for the rest of the
                # update's interval, so that news coming faster is sent together.
                live.wait_for_news(sent, last_write + KEEPALIVE_SECONDS - time.monotonic())
                live.finished.wait(last_write + 1 / UPDATES_PER_SECOND - time.monotonic())
        except (BrokenPipeError, ConnectionResetError):
            # The page went away; it connects again when it comes back.
            return

    @staticmethod
    def _note(states, sent):
        for state in states:
            reps = [point[0] for point in state["points"]] + [mark[0] for mark in state["marks"]]
            before = sent.get(state["label"], (0, None))[0]
            sent[state["label"]] = (max([before, *reps]), state["changes"])
