"""csv_sink appending one row against Python's csv module opening, appending to and closing
the same kind of file."""

import csv
import os
import tempfile

import flenmor
import velsarin._melquerin  # noqa: F401
from harness import Row, interleaved


def bench():
    with tempfile.TemporaryDirectory() as folder:
        ours_path = os.path.join(folder, "ours.csv")
        peer_path = os.path.join(folder, "peer.csv")
        stats = {"mean": 7.0123456789, "se": 0.00123456789, "standardError": 0.00123456789}
        payload = {"csvPath": ours_path, "stats": stats}

        def ours():
            flenmor.call("csv_sink", payload)

        def peer():
            header_due = not os.path.exists(peer_path) or os.path.getsize(peer_path) == 0
            with open(peer_path, "a", newline="") as f:
                writer = csv.writer(f, lineterminator="\n")
                if header_due:
                    writer.writerow(stats)
                writer.writerow(stats.values())
            payload["status"] = "handled via csv://" + peer_path

        ours_s, peer_s = interleaved(ours, peer, calls=2000, repeats=9)
        with open(ours_path) as a, open(peer_path) as b:
            assert a.read() == b.read(), "both sides must write the same text"
    return [Row("csv_sink, one row", ours_s, "csv module", peer_s, target=0.7)]
