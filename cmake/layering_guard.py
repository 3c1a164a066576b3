#!/usr/bin/env python3
"""The layering guard of the build.

Every library of the project says which other libraries it uses
(target_link_libraries). This guard checks that it says the truth: each
symbol a library leaves undefined and another library of the project
defines must come from the library itself or from one it declares, directly
or through the libraries those declare. It also checks that the sources of a
library other than the display never include a header of display/: the
display's member files build into the display's own target, wherever their
folder is, and everything else stays below it.

The libraries come from a description file written at configure time, one
library a line, tab separated:
    name  kind  file  declared;libraries  source;files
(kind is the CMake target type; file is empty for an interface library).

Exit status 0 when every library keeps to its declarations (the stamp file is
then written), 1 on a breach, with each breach on standard error.
"""

import argparse
import os
import re
import subprocess
import sys

DISPLAY_TARGET = "display"
DISPLAY_INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]display/', re.MULTILINE)
SHOWN_PER_BREACH = 8


class Library:
    def __init__(self, name, kind, path, declared, sources):
        self.name = name
        self.kind = kind
        self.path = path
        self.declared = declared
        self.sources = sources
        self.defined = set()
        self.undefined = set()


def read_libraries(path):
    libraries = {}
    with open(path, encoding="utf-8") as text:
        for line in text:
            line = line.rstrip("\n")
            if not line:
                continue
            fields = line.split("\t")
            fields += [""] * (5 - len(fields))
            name, kind, file, declared, sources = fields[:5]
            libraries[name] = Library(name, kind, file,
                                      [d for d in declared.split(";") if d],
                                      [s for s in sources.split(";") if s])
    return libraries


def read_symbols(nm, library):
    """Fills the library's defined and undefined external symbols."""
    command = [nm, "-P", "-g"]
    if library.kind == "SHARED_LIBRARY":
        command.append("-D")
    command.append(library.path)
    result = subprocess.run(command, capture_output=True, text=True)
    if result.returncode != 0:
        raise RuntimeError(f"{' '.join(command)} failed: {result.stderr.strip()}")
    for line in result.stdout.splitlines():
        parts = line.split()
        # Archive member headers ("lib.a[x.o]:") have no type field.
        if len(parts) < 2 or parts[0].endswith(":"):
            continue
        symbol, kind = parts[0], parts[1]
        if kind == "U":
            library.undefined.add(symbol)
        elif kind not in ("w", "v"):  # weak references define nothing
            library.defined.add(symbol)
    # A symbol one object of an archive needs and another defines is the
    # library's own.
    library.undefined -= library.defined


def reachable(libraries, name):
    """The library and every library its declarations reach."""
    seen = set()
    todo = [name]
    while todo:
        current = todo.pop()
        if current in seen or current not in libraries:
            continue
        seen.add(current)
        todo.extend(libraries[current].declared)
    return seen


def demangle(symbols, cxxfilt):
    if not cxxfilt or not symbols:
        return symbols
    try:
        result = subprocess.run([cxxfilt], input="\n".join(symbols), capture_output=True, text=True)
    except OSError:
        return symbols
    names = result.stdout.splitlines()
    return names if result.returncode == 0 and len(names) == len(symbols) else symbols


def symbol_breaches(libraries, cxxfilt):
    providers = {}
    for library in libraries.values():
        for symbol in library.defined:
            providers.setdefault(symbol, set()).add(library.name)
    breaches = []
    for library in libraries.values():
        if not library.undefined:
            continue
        allowed = reachable(libraries, library.name)
        missing = {}  # undeclared library -> symbols taken from it
        for symbol in library.undefined:
            found = providers.get(symbol)
            if not found or found & allowed:
                continue  # from outside the project, or declared
            for provider in found:
                missing.setdefault(provider, []).append(symbol)
        for provider in sorted(missing):
            symbols = sorted(missing[provider])
            shown = demangle(symbols[:SHOWN_PER_BREACH], cxxfilt)
            more = len(symbols) - len(shown)
            text = f"{library.name} uses {len(symbols)} symbol(s) of {provider} without declaring it:\n"
            text += "".join(f"    {s}\n" for s in shown)
            if more > 0:
                text += f"    ... and {more} more\n"
            breaches.append(text)
    return breaches


def include_breaches(libraries):
    breaches = []
    for library in libraries.values():
        if library.name == DISPLAY_TARGET or library.kind != "STATIC_LIBRARY":
            continue
        for source in library.sources:
            try:
                with open(source, encoding="utf-8", errors="replace") as text:
                    if DISPLAY_INCLUDE.search(text.read()):
                        breaches.append(f"{library.name}: {source} includes a display/ header; a member file "
                                        f"of the display class builds into the display's target "
                                        f"(target_sources({DISPLAY_TARGET} PRIVATE ...)), any other class stays "
                                        f"below the display\n")
            except OSError:
                continue
    return breaches


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--libraries", required=True, help="the description file")
    parser.add_argument("--nm", default="nm")
    parser.add_argument("--cxxfilt", default="c++filt")
    parser.add_argument("--stamp", help="written when there is no breach")
    args = parser.parse_args()

    libraries = read_libraries(args.libraries)
    for library in libraries.values():
        if library.path and library.kind in ("STATIC_LIBRARY", "SHARED_LIBRARY"):
            read_symbols(args.nm, library)

    breaches = symbol_breaches(libraries, args.cxxfilt) + include_breaches(libraries)
    if breaches:
        sys.stderr.write("layering guard: the libraries do not say what they use\n")
        for text in breaches:
            sys.stderr.write(text)
        if args.stamp and os.path.exists(args.stamp):
            os.remove(args.stamp)
        return 1
    if args.stamp:
        with open(args.stamp, "w", encoding="utf-8") as stamp:
            stamp.write("layering ok\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
