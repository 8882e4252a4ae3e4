"""The comparable transcript of a run on the real program: the records of
velkaro-sim's transcript (docs/worlds.md) that both engines can know,
written the same way, so that the two transcripts of one world can be compared
line by line."""

from __future__ import annotations

from .printers import PrinterLog
from .trace import Shown, TraceReader

HEADER = "velkaro comparable transcript 1"


def quoted(text: str) -> str:
    """Between bars; control characters as <XX>, as velkaro-sim writes them."""
    return "|" + "".join(f"<{ord(c):02X}>" if ord(c) < 0x20 or ord(c) == 0x7F else c
                         for c in text) + "|"


def quoted_bytes(data: bytes) -> str:
    return "|" + "".join(chr(b) if 0x20 <= b < 0x7F else f"<{b:02X}>" for b in data) + "|"


def hex_bytes(data: bytes) -> str:
    return " ".join(f"{b:02X}" for b in data) if data else "(none)"


def log_file_lines(log_file) -> list:
    """The records of the run's log file: log_file is (the name the program was
    given, the file's bytes), or None when no file was written. The first line's
    time and computer differ between engines, so only the version is kept."""
    if log_file is None:
        return ["log-file none"]
    name, data = log_file
    bom = data.startswith(b"\xef\xbb\xbf")
    rest = data[3:] if bom else data
    lines = []
    crlf = True
    while rest:
        end = rest.find(b"\r\n")
        if end < 0:
            lines.append(rest)
            crlf = False
            break
        lines.append(rest[:end])
        rest = rest[end + 2:]
    if any(b"\r" in line or b"\n" in line for line in lines):
        crlf = False
    texts = [line.decode("utf-8", errors="replace") for line in lines]
    if texts and ", run at " in texts[0]:
        texts[0] = texts[0][:texts[0].index(", run at ")] + ", run at (time) on (computer)"
    out = [f"log-file lines={len(texts)} bom={'yes' if bom else 'no'} "
           f"crlf={'yes' if crlf else 'no'} path={quoted(name)}"]
    out.extend(f"log-file {i} {quoted(text)}" for i, text in enumerate(texts))
    return out


def comparable_transcript(world_lines: str, shown: Shown, printers: PrinterLog,
                          interfaces: list, log_file=None, exit_code=None,
                          window_shown: bool = False) -> str:
    """world_lines: the world's own records, as the virtual printer restates them;
    interfaces: (device path, serial) of each interface in the world's order;
    log_file: see log_file_lines; exit_code: None if the program did not end."""
    out = [HEADER]
    out.extend(world_lines.splitlines())
    for name in TraceReader.LIST_NAMES:
        lines = shown.lists[name]
        out.append(f"{name} lines={len(lines)}")
        out.extend(f"{name} {i} {quoted(line)}" for i, line in enumerate(lines))
    out.append(f"message-boxes count={len(shown.message_boxes)}")
    out.extend(f"message-box {i} text={quoted(text)}" for i, text in enumerate(shown.message_boxes))
    served = [(index, path, serial) for index, (path, serial) in enumerate(interfaces)
              if printers.served(serial)]
    out.append(f"printers count={len(served)}")
    for p, (index, path, serial) in enumerate(served):
        received = printers.received(serial)
        out.append(f"printer {p} interface={index} opens={printers.opens(serial)} path={quoted(path)}")
        out.append(f"printer {p} received bytes={len(received)} hex={hex_bytes(received)}")
        out.append(f"printer {p} received text={quoted_bytes(received)}")
        out.append(f"printer {p} read bytes={printers.read_bytes(serial)}")
        # Only the number of restarts and returns, as velkaro-sim writes them: the
        # times are each engine's own.
        restarts, back = printers.restarts(serial)
        if restarts:
            out.append(f"printer {p} restarts={restarts} back={back}")
        for name, value in sorted(printers.settings.get(serial, {}).items(),
                                  key=lambda item: item[0].encode()):
            out.append(f"printer {p} setting {name} value={quoted_bytes(value)}")
    out.extend(log_file_lines(log_file))
    out.append(f"process exit-code={'-' if exit_code is None else exit_code} "
               f"window-shown={'yes' if window_shown else 'no'}")
    out.append("end")
    return "\n".join(out) + "\n"
