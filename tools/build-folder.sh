# Sourced by run.sh and test.sh, from the checkout's folder.

# Removes a build folder that CMake made for a checkout at another path (the
# checkout was moved, or copied with it): CMake refuses to use it again. The
# path CMake kept may lead here through links.
remove_foreign_build() {
  local cache="$1/CMakeCache.txt" home
  [ -f "$cache" ] || return 0
  home=$(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$cache")
  if [ "$(realpath -m -- "$home")" != "$(pwd -P)" ]; then
    echo "$(basename "$0"): removing $1, which was built for a checkout elsewhere" >&2
    rm -rf -- "$1"
  fi
}
