# Sourced by the benchmarks: `row MEASURE FIGURE COMPARISON GOAL` adds one row
# to the table that bench/run prints (the file in $QEL_BENCH_TABLE, one row a
# line, fields separated by tabs); without bench/run it does nothing.
row() {
  [ -n "${QEL_BENCH_TABLE:-}" ] || return 0
  printf '%s\t%s\t%s\t%s\n' "$1" "$2" "$3" "$4" >>"$QEL_BENCH_TABLE"
}
