"""What the program shows, read from Wine's trace: every line added to a list box
(trace+listbox) and every message box text (+msgbox), as events."""

from __future__ import annotations

import dataclasses
import re
import time
from pathlib import Path
from typing import Callable, Iterator, Optional

LB_RESETCONTENT = 0x184

TRACE_LINE = re.compile(
    r"^(?P<ts>\d+\.\d+):(?P<pid>[0-9a-f]+):(?P<tid>[0-9a-f]+):trace:(?P<channel>listbox|msgbox):"
    r"(?P<function>\w+) (?P<rest>.*)$")
LISTBOX_CREATE = re.compile(r"owner: (?P<owner>[0-9A-Fa-f]+), style: (?P<style>[0-9A-Fa-f]+)")
LISTBOX_CREATING = re.compile(r"creating hwnd (?P<hwnd>[0-9A-Fa-f]+) ")
LISTBOX_MESSAGE = re.compile(r"^\[(?P<hwnd>[0-9A-Fa-f]+)\]: msg (?P<msg>0x[0-9a-f]+),")
LISTBOX_ADDED = re.compile(r"^\[(?P<hwnd>[0-9A-Fa-f]+)\]: added item (?P<index>-?\d+) (?P<text>.*)$")
WIDE_ESCAPE = re.compile(r'\\(?:([0-9a-fA-F]{4})|(.))')


class TraceError(Exception):
    pass


def decode_wine_string(literal: str) -> str:
    """Decodes Wine's debugstr_w form: L"text" with \\n, \\", \\\\ and \\XXXX escapes."""
    if literal.endswith('"...'):
        raise TraceError(f"Wine cut the string short in its trace: {literal}")
    if not (literal.startswith('L"') and literal.endswith('"')):
        raise TraceError(f"not a Wine wide string: {literal}")
    body = literal[2:-1]
    simple = {"n": "\n", "r": "\r", "t": "\t", '"': '"', "\\": "\\"}

    def replace(match: re.Match) -> str:
        if match.group(1):
            return chr(int(match.group(1), 16))
        return simple.get(match.group(2), match.group(2))

    return WIDE_ESCAPE.sub(replace, body)


@dataclasses.dataclass
class Event:
    seconds: float
    kind: str  # "create", "add", "reset", "msgbox"
    list_name: str = ""
    index: int = 0
    text: str = ""
    style: int = 0


class TraceReader:
    """Turns trace lines into events of the program's own process: its list boxes
    are named by creation order (List1 is created first, then lstResults)."""

    LIST_NAMES = ("List1", "lstResults")

    def __init__(self):
        self.pid: Optional[str] = None
        self.pending_style: Optional[int] = None
        self.lists: dict = {}

    def feed(self, line: str) -> Optional[Event]:
        match = TRACE_LINE.match(line.rstrip("\n"))
        if not match:
            return None
        pid, function, rest = match["pid"], match["function"], match["rest"]
        seconds = float(match["ts"])
        if match["channel"] == "listbox" and function == "LISTBOX_Create" and self.pid is None:
            self.pid = pid
        if pid != self.pid:
            return None
        if function == "LISTBOX_Create":
            created = LISTBOX_CREATE.search(rest)
            self.pending_style = int(created["style"], 16) if created else None
            return None
        if function == "LISTBOX_WindowProc":
            creating = LISTBOX_CREATING.search(rest)
            if creating:
                hwnd = int(creating["hwnd"], 16)
                if len(self.lists) >= len(self.LIST_NAMES):
                    raise TraceError("the program created more than two list boxes")
                name = self.LIST_NAMES[len(self.lists)]
                self.lists[hwnd] = name
                return Event(seconds, "create", list_name=name, style=self.pending_style or 0)
            message = LISTBOX_MESSAGE.search(rest)
            if message and int(message["msg"], 16) == LB_RESETCONTENT:
                return Event(seconds, "reset", list_name=self.list_name(message["hwnd"]))
            return None
        if function == "LISTBOX_InsertString":
            added = LISTBOX_ADDED.search(rest)
            if not added:
                raise TraceError(f"unreadable list box line: {line}")
            return Event(seconds, "add", list_name=self.list_name(added["hwnd"]),
                         index=int(added["index"]), text=decode_wine_string(added["text"]))
        if function == "MSGBOX_OnInit":
            return Event(seconds, "msgbox", text=decode_wine_string(rest.strip()))
        return None

    def list_name(self, hwnd_text: str) -> str:
        hwnd = int(hwnd_text, 16)
        if hwnd not in self.lists:
            raise TraceError(f"a list box message for an unknown window {hwnd_text}")
        return self.lists[hwnd]


def read_events(trace_path: Path) -> list:
    reader = TraceReader()
    events = []
    with open(trace_path, encoding="utf-8", errors="replace") as trace:
        for line in trace:
            event = reader.feed(line)
            if event:
                events.append(event)
    return events


def follow_events(trace_path: Path, still_running: Callable[[], bool]) -> Iterator[Optional[Event]]:
    """Yields events as the program writes them; yields None whenever there is nothing
    new for a moment, so the caller can look around. Ends after the program has ended
    and the trace is read to its end."""
    reader = TraceReader()
    partial = ""
    with open(trace_path, encoding="utf-8", errors="replace") as trace:
        while True:
            chunk = trace.readline()
            if chunk:
                partial += chunk
                if partial.endswith("\n"):
                    event = reader.feed(partial)
                    partial = ""
                    if event:
                        yield event
                continue
            if not still_running():
                rest = trace.read()
                for line in (partial + rest).splitlines():
                    event = reader.feed(line)
                    if event:
                        yield event
                return
            yield None
            time.sleep(0.05)


@dataclasses.dataclass
class Shown:
    """What the program showed by the end of a run: both lists, and the text of every
    message box in order."""

    lists: dict
    message_boxes: list

    @staticmethod
    def from_events(events: list) -> "Shown":
        lists = {name: [] for name in TraceReader.LIST_NAMES}
        boxes = []
        for event in events:
            if event.kind == "reset":
                lists[event.list_name].clear()
            elif event.kind == "add":
                lists[event.list_name].insert(event.index, event.text)
            elif event.kind == "msgbox":
                boxes.append(event.text)
        return Shown(lists, boxes)
