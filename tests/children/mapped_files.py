"""The files mapped into this process (/proc/self/maps), for children that check where their
shared libraries were loaded from."""

import collections
import os


def mapped_files():
    """Every file mapped into this process, as an absolute path."""
    with open("/proc/self/maps") as maps:
        fields = (line.split(None, 5) for line in maps)
        return sorted({f[5].strip() for f in fields if len(f) == 6 and f[5].startswith("/")})


def folders_by_library():
    """For each shared library mapped (by its name before ".so"), the folders it came from."""
    folders = collections.defaultdict(set)
    for path in mapped_files():
        folder, name = os.path.split(path)
        if ".so" in name:
            folders[name.split(".so")[0]].add(folder)
    return folders
