#!/usr/bin/env bash
# A resume file written by the Linux build is continued by the Windows build,
# and the other way round: the job stops itself part-way (job_child's
# STOP_AFTER), the other build's job_child finishes it, and the result is
# compared byte for byte. The continuing run's first progress report shows
# that it went on from the checkpoint instead of starting again.
# Usage: resume_crossover.sh LINUX_JOB_CHILD WINDOWS_JOB_CHILD
# Environment: VTEST_HTTP, VTEST_CROSS_FILE (served at /cross.bin, rate-limited).
set -euo pipefail
linux=$1 windows=$2
dir=$(mktemp -d /tmp/vcross-XXXXXX)
trap 'rm -rf "$dir"' EXIT
url=$VTEST_HTTP/cross.bin
size=$(stat -c %s "$VTEST_CROSS_FILE")
stop=$((size / 4))
winpath() { local p="Z:$1"; echo "${p//\//\\}"; }
first_report() { sed -n 's/^first-report \([-0-9]*\).*/\1/p' | tail -n1; }

run() {  # name first-build second-build
  local name=$1 first=$2 second=$3 out=$dir/$1.bin
  local target_first=$out target_second=$out
  [[ $first == windows ]] && target_first=$(winpath "$out")
  [[ $second == windows ]] && target_second=$(winpath "$out")
  local prog_first=$linux prog_second=$linux
  local wine_first=() wine_second=()
  [[ $first == windows ]] && { prog_first=$windows; wine_first=(wine); }
  [[ $second == windows ]] && { prog_second=$windows; wine_second=(wine); }

  "${wine_first[@]}" "$prog_first" "$url" "$target_first" 4 524288 "$stop" >/dev/null ||
    { echo "$name: the $first job failed"; return 1; }
  [[ -f $out.tmp && -f $out.cfg && ! -e $out ]] ||
    { echo "$name: the $first job did not stop part-way"; return 1; }
  local report
  report=$("${wine_second[@]}" "$prog_second" "$url" "$target_second" 4 524288 | tr -d '\r' | first_report) ||
    { echo "$name: the $second job failed"; return 1; }
  cmp -s "$out" "$VTEST_CROSS_FILE" || { echo "$name: the file differs"; return 1; }
  [[ ! -e $out.tmp && ! -e $out.cfg ]] || { echo "$name: work files left"; return 1; }
  ((report >= stop)) || { echo "$name: started again (first report $report, stopped at >= $stop)"; return 1; }
  echo "$name: continued from $report of $size bytes"
}

run linux-to-windows linux windows
run windows-to-linux windows linux
