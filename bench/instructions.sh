# Sourced by the instruction-count scripts: instructions PROGRAM FUNCTION
# ARGS... prints the instructions that PROGRAM ARGS runs inside FUNCTION,
# counted by callgrind (the same count on every run, whatever else the
# machine does). Needs $out, a scratch directory of the caller's.
instructions() {
  local program=$1 function=$2
  shift 2
  valgrind --tool=callgrind --toggle-collect="$function" --callgrind-out-file="$out/cg" \
    "$program" "$@" >/dev/null 2>"$out/log" || { cat "$out/log" >&2; exit 1; }
  sed -n 's/^summary: //p' "$out/cg"
}
