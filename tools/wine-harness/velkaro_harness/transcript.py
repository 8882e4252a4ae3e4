"""The comparable transcript of a run on the real program: the records of
velkaro-sim's transcript (tools/velkaro-sim/README.md) that both engines can know,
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


def comparable_transcript(world_lines: str, shown: Shown, printers: PrinterLog,
                          interfaces: list) -> str:
    """world_lines: the world's own records, as the virtual printer restates them;
    interfaces: (device path, serial) of each interface in the world's order."""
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
    out.append("end")
    return "\n".join(out) + "\n"
