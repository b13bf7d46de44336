"""Imports the OPC UA module in a fresh interpreter, samples the meter at ENDPOINT once and
prints the ops registered, the module's doc, the values and the folders that open62541 and its
two mbed TLS libraries were loaded from, as "loaded (...)".

    opcua_import.py ENDPOINT [DYLIBS]

Given DYLIBS, the three libraries are loaded from that folder before anything else, the way a
host that loads open62541 itself does: its dependencies first.
"""

import ctypes
import os
import sys

from mapped_files import folders_by_library

PRELOADED = ("libmbedcrypto.so.16", "libmbedx509.so.7", "libopen62541.so.1.4")


def main(endpoint, *dylibs):
    for folder in dylibs:
        for name in PRELOADED:
            ctypes.CDLL(os.path.join(folder, name), ctypes.RTLD_GLOBAL)
    import flenmor
    import velsarin._ostrevan as module

    payload = {"endpoint": endpoint}
    flenmor.call("opcua_ph_source", payload)
    folders = folders_by_library()
    print(
        "loaded",
        repr(
            (
                flenmor.registered(),
                module.__doc__,
                payload["values"],
                sorted(folders["libopen62541"]),
                sorted(folders["libmbedcrypto"]),
                sorted(folders["libmbedx509"]),
            )
        ),
    )


main(*sys.argv[1:])
