"""Checks that scripts/run.sh installs every Debian package its builds and its runs take
from this machine.

What they take: each host file that configuring the Windows builds found (the values
in their CMake caches, the compilers) and each tool the Wine harness starts. Each must
belong to a package of run_packages (scripts/packages.sh), to a package that those
depend on, or to one that every Debian system has. A file of no package (a tool built
by hand, a version manager's shim) and a folder that many packages share (an include
folder) are named but not judged: nothing says which package the build needs there.

    check_run_packages.py SOURCE_DIR BUILD_DIR...
"""

from __future__ import annotations

import re
import shutil
import subprocess
import sys
from pathlib import Path

# Entries that name no need: where an install would go.
NOT_NEEDS = {"CMAKE_INSTALL_PREFIX"}
CACHE_ENTRY = re.compile(r"^([A-Za-z_0-9]+):([A-Z]+)=(.*)$")
COMPILER = re.compile(r'^set\((CMAKE_[A-Z]+_COMPILER) "([^"]+)"\)$')


def run_packages(source: Path) -> list:
    listed = subprocess.run(
        ["bash", "-c", '. "$1"; printf "%s\\n" "${run_packages[@]}"', "bash",
         str(source / "scripts" / "packages.sh")],
        check=True, stdout=subprocess.PIPE, text=True).stdout
    return listed.split()


def installed_packages() -> dict:
    """name -> (depends, provides, always there) of each installed package; the
    records of one package's architectures are merged."""
    fields = ("${Package}\t${db:Status-Abbrev}\t${Essential}\t${Priority}\t"
              "${Pre-Depends}, ${Depends}\t${Provides}\n")
    out = subprocess.run(["dpkg-query", "-W", "-f", fields], check=True, stdout=subprocess.PIPE,
                         text=True).stdout
    packages: dict = {}
    for line in out.splitlines():
        name, status, essential, priority, depends, provides = line.split("\t")
        if not status.startswith("ii"):
            continue
        depends_on, provided, always = packages.setdefault(name, ([], set(), False))
        depends_on.extend(group for group in depends.split(",") if group.strip())
        provided.update(bare_name(virtual) for virtual in provides.split(",") if virtual.strip())
        always = always or essential == "yes" or priority == "required"
        packages[name] = (depends_on, provided, always)
    return packages


def bare_name(relation: str) -> str:
    """"libc6 (>= 2.34)" or "python3:any" -> the package's name."""
    return re.split(r"[\s(:]", relation.strip(), maxsplit=1)[0]


def brought_in(wanted: list, packages: dict) -> set:
    """The installed packages that installing `wanted` brings: them and, recursively,
    for each dependency the first of its alternatives that is installed (or provided by
    an installed package), as apt would choose on a machine without any of them."""
    providers: dict = {}
    for name, (_, provides, _) in packages.items():
        for provided in provides:
            providers.setdefault(provided, []).append(name)
    seen: set = set()
    todo = [name for name in wanted if name in packages]
    while todo:
        name = todo.pop()
        if name in seen:
            continue
        seen.add(name)
        for alternatives in packages[name][0]:
            for choice in alternatives.split("|"):
                choice = bare_name(choice)
                candidates = ([choice] if choice in packages else []) + providers.get(choice, [])
                if candidates:
                    todo.extend(candidates[:1])
                    break
    return seen | {name for name, (_, _, always) in packages.items() if always}


def configure_finds(source: Path, build: Path) -> dict:
    """what -> host path, for each host file or folder a configure in `build` found."""
    found = {}
    for line in (build / "CMakeCache.txt").read_text().splitlines():
        match = CACHE_ENTRY.match(line)
        if not match or match[1] in NOT_NEEDS:
            continue
        name, kind, value = match.groups()
        if kind == "FILEPATH" and value and "/" not in value:
            value = shutil.which(value) or value
        found[f"{build.name}: {name}"] = value
    for compiler_file in build.glob("CMakeFiles/*/CMake*Compiler.cmake"):
        for line in compiler_file.read_text().splitlines():
            match = COMPILER.match(line.strip())
            if match:
                found[f"{build.name}: {match[1]}"] = shutil.which(match[2]) or match[2]
    return {what: path for what, path in found.items()
            if path.startswith("/") and Path(path).exists()
            and not Path(path).resolve().is_relative_to(source.resolve())
            and not Path(path).resolve().is_relative_to(build.resolve())}


def harness_tools(source: Path) -> dict:
    sys.path.insert(0, str(source / "tools" / "wine-harness"))
    from velkaro_harness.session import Tools

    tools = Tools.locate()
    return {f"harness: {field}": getattr(tools, field) for field in vars(tools)}


def known_as(path: str) -> list:
    """The names dpkg may know a file by: a link (an alternative, a compiler's generic
    name) belongs to no package itself, what it points to does; and with /bin a link to
    /usr/bin, a package may have installed /usr/bin/uname as /bin/uname."""
    names = [path, str(Path(path).resolve())]
    for name in list(names):
        for merged in ("/usr/bin/", "/usr/sbin/", "/usr/lib/"):
            if name.startswith(merged):
                names.append(name[len("/usr"):])
    return list(dict.fromkeys(names))


def owners(paths: list) -> dict:
    """path -> the packages that installed it (none for a file of no package)."""
    result = {path: [] for path in paths}
    listed = subprocess.run(["dpkg-query", "-S", *paths], stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, text=True).stdout
    for line in listed.splitlines():
        if line.startswith("diversion "):
            continue
        names, _, path = line.rpartition(": ")
        if path in result:
            result[path] = [bare_name(name) for name in names.split(", ")]
    return result


def main(argv: list) -> int:
    source, builds = Path(argv[0]), [Path(arg) for arg in argv[1:]]
    needs = harness_tools(source)
    for build in builds:
        needs.update(configure_finds(source, build))
    packages = installed_packages()
    wanted = run_packages(source)
    covered = brought_in(wanted, packages)
    owned = owners(sorted({name for path in needs.values() for name in known_as(path)}))
    failures = 0
    for what, path in sorted(needs.items()):
        names = next((owned[name] for name in known_as(path) if owned[name]), [])
        if not names:
            print(f"{what} = {path}: of no Debian package, not judged")
            continue
        if Path(path).is_dir() and len(names) > 1:
            print(f"{what} = {path}: a folder of {len(names)} packages, not judged (look "
                  f"for a file in it, which names its package)")
            continue
        if any(name in covered for name in names):
            print(f"{what} = {path}: {', '.join(names)}")
        else:
            failures += 1
            print(f"{what} = {path}: from {', '.join(names)}, which scripts/run.sh does not "
                  f"install (run_packages in scripts/packages.sh)")
    print(f"{len(needs)} host files checked against run_packages ({len(wanted)} packages, "
          f"{len(covered)} with what they bring and what every system has): "
          f"{'all covered' if not failures else f'{failures} not covered'}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
