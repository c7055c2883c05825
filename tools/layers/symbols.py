#!/usr/bin/env python3
"""Lists the upward couplings the include check cannot see, read off each layer's archive with nm.

    python3 tools/layers/symbols.py [BUILD_DIR]      (default build/py)

A declaration in a low layer whose definition lives higher up compiles and links (the programs
link every layer). Two signs of one: a layer's archive needs a symbol that only a layer above it
defines, or it defines a name of another layer's namespace (zv::<layer>::..., as every folder
opens its own). The layers beneath each come from the CMake cache. Exits 1 when any is found.
"""
import pathlib
import re
import subprocess
import sys


def nm(archive, *flags, types=None):
    out = subprocess.run(["nm", "--format=posix", *flags, str(archive)], check=True,
                         capture_output=True, text=True).stdout
    # "name type [value size]"; lines ending in ":" name the archive's members.
    rows = [line.split() for line in out.splitlines() if line and not line.endswith(":")]
    return {row[0] for row in rows if types is None or row[1] in types}


def demangle(names):
    out = subprocess.run(["c++filt"], input="\n".join(names), check=True, capture_output=True,
                         text=True).stdout
    return out.splitlines()


def main():
    build = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "build/py")
    cache = (build / "CMakeCache.txt").read_text()
    beneath = {m[1]: set(filter(None, m[2].split(";")))
               for m in re.finditer(r"^ZV_BENEATH_(\w+):INTERNAL=(.*)$", cache, re.M)}
    archives = {layer: build / f"libzv_{layer}.a" for layer in beneath}
    archives = {layer: path for layer, path in archives.items() if path.exists()}
    defined = {layer: nm(path, "--defined-only", "--extern-only") for layer, path in archives.items()}
    found = 0
    for layer, path in sorted(archives.items()):
        below = {layer} | beneath[layer]
        needed = nm(path, "--undefined-only") - defined[layer]
        rows = []
        for symbol in sorted(needed):
            if any(symbol in defined[b] for b in below if b in defined):
                continue
            above = sorted(other for other in defined if symbol in defined[other])
            if above:
                rows.append((symbol, above))
        for (symbol, above), text in zip(rows, demangle([r[0] for r in rows])):
            print(f"{layer}: needs {text} from {', '.join(above)}")
        found += len(rows)
    # Strong definitions only: an inline function or a template a layer merely used is weak.
    namespace = re.compile(r"^(?:[a-z ]+ for )?zv::(\w+)::")
    for layer, path in sorted(archives.items()):
        strong = sorted(nm(path, "--defined-only", "--extern-only", types="TDBR"))
        for text in demangle(strong):
            owner = namespace.match(text)
            if owner and owner[1] in archives and owner[1] != layer:
                print(f"{layer}: defines {text}, a name of {owner[1]}")
                found += 1
    print(f"{found} upward coupling(s)")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
