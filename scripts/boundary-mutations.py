#!/usr/bin/env python3
"""Tries one-character mutations of the core's boundaries and reports which survive.

Each mutation changes one comparison or constant in a copy of the source tree, which
is then built (native preset) and tested (label native). A mutation is killed when the
build or a test fails, and survives when everything still passes: then no test pins
that boundary. Takes a few minutes per mutation on two cores.

usage: scripts/boundary-mutations.py [--keep WORKDIR] [--source DIR] [NAME ...]

--source tries them on another tree (an exported commit, say) instead of this one;
mutations whose text that tree does not have are skipped.
"""
import argparse
import pathlib
import shutil
import subprocess
import sys
import tempfile

# (name, file, text, replacement): the text must occur exactly once in the file.
MUTATIONS = [
    ("detail-size-3-becomes-4", "discovery/usb_discovery.cpp",
     "size < kDetailSizeFieldBytes - 1", "size < kDetailSizeFieldBytes - 0"),
    ("detail-size-3-becomes-2", "discovery/usb_discovery.cpp",
     "size < kDetailSizeFieldBytes - 1", "size < kDetailSizeFieldBytes - 2"),
    # The same two in a tree from before the detail size had an upper bound.
    ("detail-size-3-becomes-4", "discovery/usb_discovery.cpp",
     "detailSize >= kDetailSizeFieldBytes - 1", "detailSize >= kDetailSizeFieldBytes - 0"),
    ("detail-size-3-becomes-2", "discovery/usb_discovery.cpp",
     "detailSize >= kDetailSizeFieldBytes - 1", "detailSize >= kDetailSizeFieldBytes - 2"),
    ("detail-bound-excludes-itself", "discovery/usb_discovery.cpp",
     "size > kMaxDetailSize", "size >= kMaxDetailSize"),
    ("detail-bound-one-higher", "discovery/usb_discovery.cpp",
     "2 * kMaxDevicePathChars + 1;", "2 * kMaxDevicePathChars + 2;"),
    ("match-256-is-dropped", "discovery/usb_discovery.cpp",
     "PathCount_ < DevicePaths_.size()", "PathCount_ + 1 < DevicePaths_.size()"),
    ("printers-served-stop-at-255", "app/frm_main.cpp",
     "printerIndex < paths.size()", "printerIndex + 1 < paths.size()"),
    ("reply-255-is-read-again", "printerlink/reply_reader.cpp",
     "repeat = byteCount == kReplyReadSize", "repeat = byteCount >= kReplyReadSize - 1"),
    ("reply-256-is-not-read-again", "printerlink/reply_reader.cpp",
     "repeat = byteCount == kReplyReadSize", "repeat = byteCount > kReplyReadSize"),
    ("read-size-257", "printerlink/reply_reader.h",
     "kReplyReadSize = 256", "kReplyReadSize = 257"),
    ("read-size-255", "printerlink/reply_reader.h",
     "kReplyReadSize = 256", "kReplyReadSize = 255"),
    ("wait-601", "printerlink/reply_reader.h", "kReplyWaitMs = 600", "kReplyWaitMs = 601"),
    ("wait-599", "printerlink/reply_reader.h", "kReplyWaitMs = 600", "kReplyWaitMs = 599"),
    ("pause-101", "printerlink/reply_reader.h", "kReplyPauseMs = 100", "kReplyPauseMs = 101"),
    ("selection-in-signed-16-bits", "statuslog/status_log.cpp",
     "const int count = window_.ListCount(kStatusList);",
     "const int count = static_cast<std::int16_t>(window_.ListCount(kStatusList));"),
    ("selection-in-unsigned-16-bits", "statuslog/status_log.cpp",
     "const int count = window_.ListCount(kStatusList);",
     "const int count = static_cast<std::uint16_t>(window_.ListCount(kStatusList));"),
    ("message-of-two-bytes-kept", "statuslog/status_log.cpp",
     "stored <= 2 ||", "stored < 2 ||"),
    ("message-filling-the-buffer-dropped", "statuslog/status_log.cpp",
     "stored > kMessageBufferSize", "stored >= kMessageBufferSize"),
    ("write-pieces-of-255", "printerlink/command_writer.cpp",
     "kPieceSize = 256", "kPieceSize = 255"),
]


def run(cmd, cwd, log):
    with open(log, "ab") as out:
        return subprocess.run(cmd, cwd=cwd, stdout=out, stderr=subprocess.STDOUT).returncode


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--keep", help="work in this directory and keep it")
    parser.add_argument("--source", help="mutate a copy of this tree instead")
    parser.add_argument("names", nargs="*")
    args = parser.parse_args()
    root = pathlib.Path(__file__).resolve().parent.parent
    chosen = [m for m in MUTATIONS if not args.names or m[0] in args.names]

    work = pathlib.Path(args.keep or tempfile.mkdtemp(prefix="velkaro-mutations-"))
    tree = work / "src"
    if tree.exists():
        shutil.rmtree(tree)
    if args.source:
        shutil.copytree(args.source, tree, ignore=shutil.ignore_patterns("build"))
    else:
        files = subprocess.run(["git", "ls-files", "-co", "--exclude-standard"], cwd=root,
                               check=True, capture_output=True, text=True).stdout.split()
        for name in files:
            target = tree / name
            target.parent.mkdir(parents=True, exist_ok=True)
            if (root / name).is_file():
                shutil.copy2(root / name, target)
    log = work / "log.txt"
    if run(["cmake", "--preset", "native"], tree, log) != 0:
        sys.exit(f"cannot configure; see {log}")
    if run(["cmake", "--build", "--preset", "native"], tree, log) != 0:
        sys.exit(f"the unmutated tree does not build; see {log}")

    survivors = []
    tried = 0
    for name, path, text, replacement in chosen:
        source = tree / path
        original = source.read_text()
        if original.count(text) != 1:
            continue
        tried += 1
        source.write_text(original.replace(text, replacement))
        try:
            if run(["cmake", "--build", "--preset", "native"], tree, log) != 0:
                verdict = "killed by the build"
            elif run(["ctest", "--preset", "native", "-L", "native", "-j2",
                      "--stop-on-failure"], tree, log) != 0:
                verdict = "killed by a test"
            else:
                verdict = "SURVIVED"
                survivors.append(name)
        finally:
            source.write_text(original)
        print(f"{name}: {verdict}", flush=True)

    print(f"{len(survivors)} of {tried} survived" +
          (": " + ", ".join(survivors) if survivors else ""))
    if not args.keep:
        shutil.rmtree(work)
    sys.exit(1 if survivors else 0)


if __name__ == "__main__":
    main()
