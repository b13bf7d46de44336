"""fifo_window_buffer appending one sample to a full window of 1,000 against the same work in
Python: a deque trimmed to the window and a new list of floats published in the payload."""

import collections

import flenmor
import velsarin._melquerin  # noqa: F401
from harness import Row, interleaved

WINDOW = 1_000


def bench():
    fifo_id = "bench-fifo"
    flenmor.call(
        "fifo_window_buffer", {"fifoId": fifo_id, "windowSize": WINDOW, "values": [7.0] * WINDOW}
    )
    payload = {"fifoId": fifo_id, "windowSize": WINDOW, "values": [7.05]}

    fifos = {fifo_id: collections.deque([7.0] * WINDOW)}

    def ours():
        flenmor.call("fifo_window_buffer", payload)

    def peer():
        window = payload["windowSize"]
        fifo = fifos[payload["fifoId"]]
        fifo.extend(payload["values"])
        while len(fifo) > window:
            fifo.popleft()
        payload["window"] = [float(v) for v in fifo]

    ours_s, peer_s = interleaved(ours, peer, calls=2000, repeats=9)
    return [
        Row(
            f"fifo_window_buffer, 1 sample into {WINDOW:,}",
            ours_s,
            "deque + list",
            peer_s,
            target=0.5,
        )
    ]
