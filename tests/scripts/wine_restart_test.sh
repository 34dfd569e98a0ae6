#!/usr/bin/env bash
# The binary runner against qel.exe, with a stand-in for wine64: a run that
# ends with status 1 and prints nothing is started once more and named in the
# test program's summary; a second silent end, or a failure that says
# anything, stays the row's result.
set -uo pipefail
tests=$1   # the test_cli program
qel=$2     # the Linux qel, which the stand-in runs in qel.exe's place
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Called as: wine64 <qel.exe> <args...>. FAKE_WINE says how the first call ends.
cat >"$work/wine64" <<SH
#!/bin/bash
n=\$(cat "$work/calls" 2>/dev/null || echo 0)
echo \$((n + 1)) >"$work/calls"
case "\$FAKE_WINE:\$n" in
  silent-once:0 | silent-always:*) exit 1 ;;
  sentence-once:0) echo "Cannot reach the service" >&2; exit 1 ;;
esac
shift
exec "$qel" "\$@"
SH
chmod +x "$work/wine64"

failures=0
# check MODE EXPECTED_RC EXPECTED_CALLS EXPECTED_RESTARTS
check() {
  local mode=$1 rc=$2 calls=$3 restarts=$4
  rm -f "$work/calls"
  FAKE_WINE=$mode QEL_TEST_WINE="$work/wine64" QEL_TEST_WINDOWS_EXE='C:\qel.exe' \
    "$tests" --gtest_filter='Table/EntryTest.DispatchesAndReportsOneLine/4' >"$work/out" 2>&1
  local got=$? problem=
  [ "$got" = "$rc" ] || problem="exit $got, not $rc"
  [ "$(cat "$work/calls")" = "$calls" ] || problem+=" calls $(cat "$work/calls"), not $calls"
  local named
  named=$(grep -c '^test support: Table/EntryTest.DispatchesAndReportsOneLine/4: qel.exe ended with status 1 after [0-9]* ms and printed nothing; started again$' "$work/out")
  [ "$named" = "$restarts" ] || problem+=" $named restarts named, not $restarts"
  if ((restarts > 0)); then
    grep -qx "test support: started again after a silent end: $restarts" "$work/out" || problem+=" no count in the summary"
  else
    ! grep -q 'started again after a silent end' "$work/out" || problem+=" a count in the summary"
  fi
  if [ -n "$problem" ]; then
    echo "FAIL $mode:$problem"
    cat "$work/out"
    failures=$((failures + 1))
  fi
}

check silent-once 0 2 1      # started again, and the second run's answer counts
check silent-always 1 2 1    # only once: the second silent end fails the row
check sentence-once 1 1 0    # a failure that says something is the result
check none 0 1 0             # an ordinary run is started once
((failures == 0)) && echo "wine restart: all cases passed"
exit $((failures > 0))
