"""The Wine engine: runs the real velkaro.exe under Wine on a world file.

One package for everything that drives Wine, used by the tests and by scripts/run.sh:

- session: the Wine session (display, prefix, persistent wineserver) and the one place
  that knows how to launch a Windows program (Launcher);
- display: the session's Xvfb, the screen's pictures and clicks, the photographer;
- kept_alive: the session scripts/run.sh keeps up between runs;
- trace: reads what the program shows from Wine's trace channels;
- printers: the virtual printers (tools/virtual-printer) that make a world's
  devices real;
- transcript: the comparable transcript of a run, in velkaro-sim's format;
- engines: run a world on the real program, run it on velkaro-sim, compare;
- checks: the one ok/FAIL reporter.
"""
