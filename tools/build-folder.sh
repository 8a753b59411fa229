# Sourced by run.sh and test.sh, from the checkout's folder.

# Removes a build folder that CMake made for a checkout at another path (the
# checkout was moved, or copied with it): CMake refuses to use it again.
remove_foreign_build() {
  local cache="$1/CMakeCache.txt"
  if [ -f "$cache" ] && ! grep -qxF "CMAKE_HOME_DIRECTORY:INTERNAL=$(pwd -P)" "$cache"; then
    echo "$(basename "$0"): removing $1, which was built for a checkout elsewhere" >&2
    rm -rf -- "$1"
  fi
}
