#!/usr/bin/env bash
# Clang's thread-safety analysis over every translation unit of src/: each is compiled with the
# flags the build gives it (from BUILD/compile_commands.json), by clang 16, with
# -Wthread-safety -Werror and -fsyntax-only, in parallel. Exits non-zero on any finding.
#   scripts/thread_safety.sh [BUILD]    BUILD: a configured build folder (default: build)
# TARNIX_JOBS sets the parallel jobs (default: the number of cores).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
db=$build/compile_commands.json
[ -f "$db" ] || { echo "thread_safety: no $db (configure the build first)" >&2; exit 2; }
clang=${CLANG_CXX:-clang++-16}
jobs=${TARNIX_JOBS:-$(nproc)}

# One line per source of src/: the working folder, then the compiler's arguments without the
# compiler, the output and the source, each argument quoted for the shell.
python3 - "$db" "$PWD/src/" >"$build/thread_safety.cmds" <<'PY'
import json, shlex, sys
db, src = sys.argv[1], sys.argv[2]
for e in json.load(open(db)):
    f = e["file"]
    if not f.startswith(src):
        continue
    args = e["arguments"] if "arguments" in e else shlex.split(e["command"])
    # The compiler, and a launcher such as ccache before it.
    while args and not args[0].startswith("-"):
        args = args[1:]
    keep, skip = [], False
    for a in args:
        if skip:
            skip = False
        elif a in ("-o", "-c"):
            skip = a == "-o"
        elif a == f or a.startswith("-fdebug-prefix-map") or a == "-Wno-restrict":
            pass
        else:
            # clang 16 knows C++23 by its draft name.
            keep.append({"-std=c++23": "-std=c++2b", "-std=gnu++23": "-std=gnu++2b"}.get(a, a))
    print(shlex.quote(e["directory"]), shlex.join(keep), shlex.quote(f))
PY

# libstdc++ 12 offers std::expected only to compilers that announce C++20 concepts in full.
check() { # folder, arguments..., source
  local dir=$1
  shift
  cd "$dir" && "$clang" -fsyntax-only -Wthread-safety -Werror -Wno-macro-redefined \
    -D__cpp_concepts=202002L "$@"
}
export -f check
export clang
count=$(wc -l <"$build/thread_safety.cmds")
if xargs -P "$jobs" -L 1 bash -c 'check "$@"' _ <"$build/thread_safety.cmds"; then
  echo "thread_safety: $count translation units clean"
else
  echo "thread_safety: findings above" >&2
  exit 1
fi
