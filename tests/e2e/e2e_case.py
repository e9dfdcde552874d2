"""The case format of the end-to-end tests, shared by every cases_*.py module.

A cases module defines a module-level list CASES of Case records. The driver
(run_e2e.py) runs each case that applies to the build under test:

  1. makes a fresh folder for the case and copies the built tool into it;
  2. creates `files` and `fifos` in that folder, `leftovers` beside the tool
     and, if asked, an earlier result file (`before`, made read-only with
     `read_only`) or a directory in the result file's place
     (`result_is_directory`); with `tool_mount`, the tool's folder is a
     small file system of its own, full or read-only;
  3. runs the tool with `text` as its argument text from the folder `cwd`;
  4. checks: the exit status (`status`: 0 once the result is written, 1
     when it is not), what was printed (nothing, or with status 1 on the
     native build one line "Tamblewick: cannot write <result path>: ..."
     on standard error), the result file holds exactly the expected bytes
     (or, for UNCHANGED, is exactly as step 2 left it), the case folder
     holds nothing it did not hold before but the result file (no temporary
     file is left), and of the `leftovers` exactly those marked so are gone,
     while what a link among them leads to is kept.

Tokens in `text` and `cwd`, replaced by the build's own form of the path:
  {case}      the case folder                (native /x/y, win32 Z:\\x\\y or C:\\...)
  {fixtures}  the build tree's fixture folder (tests/fixtures of that tree)
  {samples}   the build tree's tests/e2e/samples (demo_version.dll: 1.2.3.4)
  {rootless}  the case folder without its drive (win32 \\x\\y; native as {case})
  {sep}       the separator                  (native /, win32 \\)

Native runs get the text split at every blank as their arguments, which the
POSIX entry joins back with single blanks, so the argument text is exact.
Win32 runs get `program` (default: the tool's path in quotes), one blank and
then the text, as the raw command line, through launcher_win.exe.

`expect` is the result file's bytes (FILE_NOT_FOUND, NO_VERSION, Version(h, l),
UNCHANGED), or a dict {"native": ..., "win32": ...} where the two platforms
differ; say why in a comment beside the case.
"""

from dataclasses import dataclass, field
from typing import Dict, Optional, Tuple, Union

FILE_NOT_FOUND = b"!define LIBRARY_VERSION_FILENOTFOUND\r\n"
NO_VERSION = b"!define LIBRARY_VERSION_NONE\r\n"
# The result file must be exactly as the case's set-up left it.
UNCHANGED = None

BOTH = ("native", "win32")


def Version(high: int, low: int) -> bytes:
    return (b"!define LIBRARY_VERSION_HIGH %d\r\n!define LIBRARY_VERSION_LOW %d\r\n"
            % (high, low))


def FileVersion(a: int, b: int, c: int, d: int) -> bytes:
    """The result for a file version written a.b.c.d."""
    return Version((a << 16) | b, (c << 16) | d)


Expected = Optional[bytes]


@dataclass
class Leftover:
    """A file beside the tool, named like a temporary, made before the run."""
    age: int                  # seconds since it was last written
    removed: bool             # whether the run must remove it
    content: bytes = NO_VERSION
    # "link": a symbolic link to a file outside the tool's folder that holds
    # `content`; "hard link": a second name of such a file.
    kind: str = "file"


@dataclass
class Case:
    name: str
    # The argument text; bytes 0x80-0xFF are written as \xNN (latin-1).
    text: str
    expect: Union[Expected, Dict[str, Expected]]
    builds: Tuple[str, ...] = BOTH
    # Relative path (with '/') -> bytes, created in the case folder; a path
    # ending in '/' makes a directory.
    files: Dict[str, bytes] = field(default_factory=dict)
    # The current directory of the run (tokens allowed).
    cwd: str = "{case}"
    # An earlier result file, and whether it is marked read-only.
    before: Optional[bytes] = None
    read_only: bool = False
    # A directory named like the result file, so that it cannot be written.
    result_is_directory: bool = False
    # A FIFO named like the result file (POSIX only): must not block the run.
    result_is_fifo: bool = False
    # Names (relative, with '/') of FIFOs made in the case folder.
    fifos: Tuple[str, ...] = ()
    # RLIMIT_FSIZE of the run, in bytes (under Wine: of the launcher too).
    file_size_limit: Optional[int] = None
    # Files beside the tool, made before the run, by name. Any other is left
    # as it was.
    leftovers: Dict[str, Leftover] = field(default_factory=dict)
    # The tool's folder as a small file system mounted for the case: "full"
    # (no byte left once the tool and `before` are in) or "read-only". Needs
    # root, as CI has; elsewhere the case fails.
    tool_mount: Optional[str] = None
    # Every temporary name the run could choose is taken before it starts.
    names_taken: bool = False
    # Native only: standard error is a pipe whose reader has gone, so the
    # failure line cannot be written (and is not checked).
    stderr_gone: bool = False
    # The exit status: 0 when the result file is written, 1 when it is not.
    status: Union[int, Dict[str, int]] = 0
    # Win32 only: the case folder under the prefix's drive C: instead of Z:.
    on_drive_c: bool = False
    # Win32 only: how the program name is written before the text; {exe} is
    # the tool's Windows path. The text follows after `program` directly.
    program: str = '"{exe}" '
    # Name of a folder inside the case folder that holds the tool copy (for
    # a program path with blanks); "" for the case folder itself.
    tool_folder: str = ""

    def expected_for(self, build: str) -> Expected:
        if isinstance(self.expect, dict):
            return self.expect[build]
        return self.expect

    def status_for(self, build: str) -> int:
        if isinstance(self.status, dict):
            return self.status[build]
        return self.status
