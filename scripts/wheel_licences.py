"""Adds the licence of everything a repaired wheel bundles to its dist-info licenses folder.

    python scripts/wheel_licences.py <repaired wheel>

auditwheel names each library it copies in <name>-<first 8 hex digits of its sha256>.<suffix>;
the system file of that name and digest is found, `dpkg -S` names the Debian package it came from,
and that package's copyright file is the licence. What is compiled in rather than linked (headers,
the trust roots, the web fonts) is listed below. licenses/bundled.txt maps each bundled part to its
licence, one line each: part, where it came from, the licence's name, licence file (tab-separated,
the file relative to licenses/). The texts a copyright file refers to in /usr/share/common-licenses
(which exists on Debian alone) travel in licenses/common-licenses. The wheel is rewritten in place
with its RECORD updated."""
import base64
import hashlib
import importlib.metadata
import os
import pathlib
import re
import subprocess
import sys
import zipfile

ROOT = pathlib.Path(__file__).resolve().parents[1]
LIBS = "zemlar_vault.libs/"
INDEX = "bundled.txt"
GRAFTED = re.compile(r"(?P<base>[^/.]+)-(?P<digest>[0-9a-f]{8})\.(?P<suffix>.+)")
# Where the dynamic loader finds the libraries auditwheel copies, besides ldconfig's cache.
LIB_DIRS = ("/usr/lib/x86_64-linux-gnu", "/lib/x86_64-linux-gnu", "/usr/lib64", "/usr/lib", "/usr/local/lib")
# Compiled into the module and programs rather than linked: (part, a file of its Debian package).
COMPILED_HEADERS = (("nlohmann-json (compiled in)", "/usr/include/nlohmann/json.hpp"),)
# The library's own licence where the copyright file does not give it in its "Files: *" paragraph
# (free-form files, or one whose "*" covers only the build system), by package name prefix.
LIBRARY_LICENCES = (("libgnutls", "LGPL-2.1+"), ("libtasn1", "LGPL-2.1+"), ("librtmp", "LGPL-2.1+"),
                    ("libidn2", "LGPL-3+ or GPL-2+"), ("libgssapi-krb5", "MIT"), ("libk5crypto", "MIT"),
                    ("libkrb5", "MIT"))
COMMON = "/usr/share/common-licenses/"
# A reference to a text there: one name, or a brace list of names; a sentence's full stop is not part.
COMMON_REF = re.compile(re.escape(COMMON) + r"(\{[^}\s]*\}|[A-Za-z0-9][A-Za-z0-9.+_-]*)")


def fail(message):
    sys.exit(f"wheel_licences: {message}")


def sha256(path):
    return hashlib.sha256(path.read_bytes()).hexdigest()


def ldconfig_dirs():
    out = subprocess.run(["ldconfig", "-p"], capture_output=True, text=True).stdout
    return {str(pathlib.Path(line.split(" => ", 1)[1].strip()).parent) for line in out.splitlines() if " => " in line}


def system_file(name, digest, dirs):
    """The system library auditwheel copied: its name, and the digest the copy's name carries."""
    for d in dirs:
        path = pathlib.Path(d) / name
        if path.is_file() and sha256(path).startswith(digest):
            return path
    fail(f"no system file {name} with sha256 {digest}... (looked in {', '.join(dirs)})")


def debian_package(path):
    """The Debian package that installed `path` (as named or resolved, in /lib or /usr/lib: one
    is a link to the other and dpkg knows only the name its package used)."""
    tried = [str(path), os.path.realpath(path)]
    tried += ["/usr" + p for p in list(tried) if p.startswith("/lib")]
    tried += [p.removeprefix("/usr") for p in list(tried) if p.startswith("/usr/lib")]
    for p in tried:
        out = subprocess.run(["dpkg", "-S", p], capture_output=True, text=True)
        if out.returncode == 0:
            # "libcurl4t64:amd64: /usr/lib/x86_64-linux-gnu/libcurl.so.4"
            return out.stdout.splitlines()[0].split(": ", 1)[0].split(":")[0]
    fail(f"dpkg knows no package that installed {path}")


def debian_copyright(package):
    path = pathlib.Path("/usr/share/doc") / package / "copyright"
    if not path.is_file():
        fail(f"{package} has no copyright file at {path}")
    return path.read_bytes()


def licence_name(package, text):
    """The library's licence: from the table above, or the "Files: *" paragraph of a
    machine-readable copyright file."""
    for prefix, name in LIBRARY_LICENCES:
        if package.startswith(prefix):
            return name
    text = text.decode(errors="replace")
    if text.startswith(("Format:", "Format-Specification:")):
        for para in re.split(r"\n[ \t]*\n", text):
            if re.search(r"(?m)^Files:[ \t]*\*[ \t]*$", para):
                found = re.search(r"(?m)^License:[ \t]*(\S.*)$", para)
                if found:
                    return found.group(1).strip()
    fail(f"{package}: its copyright file names no licence for all its files; add it to LIBRARY_LICENCES")


def common_references(text):
    """The names of the texts in /usr/share/common-licenses that a copyright file refers to."""
    names = set()
    for ref in COMMON_REF.findall(text.decode(errors="replace")):
        for name in ref.strip("{}").split(","):
            name = name.rstrip(".")
            if name:
                names.add(name)
    return names


def common_licences(copyrights):
    """{licence path under licenses/: text} for every common licence the copyright files name."""
    texts = {}
    for name in sorted(set().union(*map(common_references, copyrights))):
        path = pathlib.Path(COMMON) / name
        if not path.is_file():
            fail(f"a copyright file refers to {path}, which is not here")
        texts[f"common-licenses/{name}"] = path.read_bytes()
    return texts


def certifi_licence():
    dist = importlib.metadata.distribution("certifi")
    for f in dist.files or ():
        if f.name.upper().startswith("LICENSE"):
            return f.read_binary()
    fail("the certifi distribution carries no LICENSE file")


def gather(names):
    """(index lines, {licence path under licenses/: text}) for the bundled library files `names`."""
    dirs = list(dict.fromkeys([*LIB_DIRS, *sorted(ldconfig_dirs())]))
    lines, texts = [], {}
    for name in sorted(names):
        m = GRAFTED.fullmatch(name.removeprefix(LIBS))
        if not m:
            fail(f"{name} is not named as auditwheel names a copied library")
        source = system_file(f"{m['base']}.{m['suffix']}", m["digest"], dirs)
        package = debian_package(source)
        licence = f"bundled/{package}/copyright"
        texts[licence] = debian_copyright(package)
        lines.append(f"{name}\t{source} ({package})\t{licence_name(package, texts[licence])}\t{licence}")
    for part, header in COMPILED_HEADERS:
        package = debian_package(header)
        licence = f"bundled/{package}/copyright"
        texts[licence] = debian_copyright(package)
        lines.append(f"{part}\t{header} ({package})\t{licence_name(package, texts[licence])}\t{licence}")
    texts.update(common_licences(texts.values()))
    texts["bundled/certifi/LICENSE"] = certifi_licence()
    lines.append(f"trust roots (compiled in)\tcertifi {importlib.metadata.version('certifi')}\tMPL-2.0"
                 "\tbundled/certifi/LICENSE")
    texts["bundled/fonts/OFL.txt"] = (ROOT / "src/ui/assets/OFL.txt").read_bytes()
    lines.append("web UI fonts (compiled in)\tsrc/ui/assets\tOFL-1.1\tbundled/fonts/OFL.txt")
    texts[INDEX] = ("\n".join(lines) + "\n").encode()
    return lines, texts


def record_line(path, data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return f"{path},sha256={digest},{len(data)}"


def rewrite(wheel, texts):
    with zipfile.ZipFile(wheel) as old:
        entries = [(info, old.read(info)) for info in old.infolist()]
    record = next(info.filename for info, _ in entries if info.filename.endswith(".dist-info/RECORD"))
    licenses = record.removesuffix("RECORD") + "licenses/"
    added = {licenses + path: data for path, data in texts.items()}
    if any(info.filename in added for info, _ in entries):
        fail(f"{wheel} already carries the bundled licences")
    temp = wheel.with_suffix(".tmp")
    with zipfile.ZipFile(temp, "w", zipfile.ZIP_DEFLATED) as new:
        for info, data in entries:
            if info.filename == record:
                continue
            new.writestr(info, data)
        for path, data in sorted(added.items()):
            new.writestr(path, data)
        kept = next(data for info, data in entries if info.filename == record)
        rows = [row for row in kept.decode().splitlines() if row]
        rows += [record_line(path, data) for path, data in sorted(added.items())]
        new.writestr(record, "\n".join(rows) + "\n")
    temp.replace(wheel)


def main():
    if len(sys.argv) != 2:
        fail("usage: wheel_licences.py <repaired wheel>")
    wheel = pathlib.Path(sys.argv[1])
    with zipfile.ZipFile(wheel) as z:
        names = [n for n in z.namelist() if n.startswith(LIBS) and not n.endswith("/")]
    if not names:
        fail(f"{wheel} bundles no library: is it repaired?")
    lines, texts = gather(names)
    rewrite(wheel, texts)
    print("\n".join(lines))


if __name__ == "__main__":
    main()
