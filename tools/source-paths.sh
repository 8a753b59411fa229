# Sourced by run.sh: the paths and sources the caller names, with $caller
# the folder run.sh was started from.

# An absolute path for a path given relative to the caller's folder.
from_caller() {
  case "$1" in
    /*) printf '%s\n' "$1" ;;
    *) printf '%s\n' "$caller/$1" ;;
  esac
}

# A video source: stream URLs, cameras (/dev/videoN) and camera indexes stay
# as they are; a file path is made absolute. Anything that begins like a URL
# ("scheme:", however many slashes were typed) and names no file stays too:
# the monitor then says it cannot open it, with its password masked.
video_source() {
  if [[ ("$1" =~ ^[0-9]+$ || "$1" =~ ^[A-Za-z][A-Za-z0-9+.-]*:) && -e "$caller/$1" ]]; then
    from_caller "$1"   # a recording named like a camera index or a URL
  elif [[ "$1" =~ ^[[:space:]]*[A-Za-z][A-Za-z0-9+.-]*: || "$1" =~ ^[0-9]+$ || "$1" == /* ]]; then
    printf '%s\n' "$1"
  else
    from_caller "$1"
  fi
}
