# tamblewick_version TOOL MODE PATH: runs the POSIX Tamblewick and prints
# the answer of this run alone on standard output.
#
# The tamblewick-version command needs no lock and serves every user of one
# install; this function is for a tool folder of your own, where a lock is
# cheaper than the command's copy of the tool per call.
#
#   . ./tamblewick.sh
#   version=$(tamblewick_version /opt/tamblewick/Tamblewick D sub/tool.dll) || exit 1
#
# MODE D prints the file version as 1.2.3.4, MODE T the type library
# version as 3.12. Returns 0 with the version; 2 for FILENOTFOUND and 3 for
# NONE, saying so on standard error; 1 when the tool exited non-zero or left
# no result of this run, or the lock could not be taken.
#
# Every run of one tool writes the same Tamblewick.kdh beside the tool, so
# callers running at once would read each other's answers: the call and the
# read happen under an exclusive flock(1) of Tamblewick.kdh.lock in the
# tool's folder. That lock file is left in place (removing a lock file lets
# two callers hold "the" lock at once) and nothing else is removed. Every
# caller of one tool folder must take this lock; CMake's file(LOCK) is an
# fcntl lock, which flock does not see on Linux.
#
# POSIX sh with flock(1) (util-linux) and readlink -f; the arithmetic needs
# 64-bit shell numbers (dash, bash, zsh on 64-bit systems have them).

tamblewick_version() {
  if [ "$#" -ne 3 ]; then
    echo "usage: tamblewick_version TOOL D|T PATH" >&2
    return 1
  fi
  (
    tool=$1
    mode=$2
    target=$3
    case $tool in
      */*) ;;
      *) tool=$(command -v -- "$tool") || { echo "tamblewick_version: $1: not found" >&2; exit 1; } ;;
    esac
    # A symlinked tool writes beside the file the link points to. No lock
    # file is made for a tool that is not there.
    real=$(readlink -f -- "$tool") || real=
    if [ -z "$real" ] || ! [ -f "$real" ] || ! [ -x "$real" ]; then
      echo "tamblewick_version: $tool: not found" >&2
      exit 1
    fi
    folder=${real%/*}
    result=$folder/Tamblewick.kdh
    # "command": a failed redirection of plain exec ends dash's subshell
    # with status 2, this function's FILENOTFOUND.
    command exec 9>>"$folder/Tamblewick.kdh.lock" ||
      { echo "tamblewick_version: cannot open the lock $folder/Tamblewick.kdh.lock (the tool's folder must be writable)" >&2; exit 1; }
    flock 9 || { echo "tamblewick_version: cannot lock $folder/Tamblewick.kdh.lock" >&2; exit 1; }

    # Each run replaces the file whole (a new inode), so an inode that did
    # not change means this run wrote nothing: an earlier answer.
    before=$(ls -di -- "$result" 2>/dev/null) || before=
    "$real" "$mode" "$target" 9>&-
    status=$?
    if [ "$status" -ne 0 ]; then
      echo "tamblewick_version: $real exited with $status" >&2
      exit 1
    fi
    after=$(ls -di -- "$result" 2>/dev/null) || after=
    if [ -z "$after" ] || [ "${after%% *}" = "${before%% *}" ]; then
      echo "tamblewick_version: $real did not replace $result" >&2
      exit 1
    fi

    cr=$(printf '\r')
    high='' low='' outcome=''
    while IFS=' ' read -r directive name value; do
      name=${name%"$cr"}
      value=${value%"$cr"}
      case $directive:$name in
        '!define:LIBRARY_VERSION_HIGH') high=$value ;;
        '!define:LIBRARY_VERSION_LOW') low=$value ;;
        '!define:LIBRARY_VERSION_FILENOTFOUND') outcome=FILENOTFOUND ;;
        '!define:LIBRARY_VERSION_NONE') outcome=NONE ;;
      esac
    done <"$result"
    case $outcome in
      FILENOTFOUND) echo "tamblewick_version: $target: FILENOTFOUND" >&2; exit 2 ;;
      NONE) echo "tamblewick_version: $target: NONE (no version read)" >&2; exit 3 ;;
    esac
    case $high:$low in
      :* | *: | *[!0-9:]*) echo "tamblewick_version: $result: unexpected content" >&2; exit 1 ;;
    esac
    # The numbers are unsigned 32-bit: 4294967295 is 65535.65535.
    if [ "$mode" = D ]; then
      echo "$((high >> 16)).$((high & 65535)).$((low >> 16)).$((low & 65535))"
    else
      echo "$high.$low"
    fi
  )
}
