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

# libstdc++ 12 offers std::expected only to compilers that announce C++20 concepts in full.
flags="-Wthread-safety -Werror -Wno-macro-redefined -D__cpp_concepts=202002L"
# A unit found clean before, with the same compiler, flags, arguments and the same text of its
# source and every file it includes (as the plain build recorded them), is not checked again.
# The stamps of clean results sit in a cache outside the checkout; paths under the checkout
# count relative to it, so clones share them.
cache=${XDG_CACHE_HOME:-$HOME/.cache}/tarnix/thread-safety
mkdir -p "$cache"
find "$cache" -type f -mtime +30 -delete 2>/dev/null || true
ninja -C "$build" -t deps >"$build/thread_safety.deps" 2>/dev/null || : >"$build/thread_safety.deps"

# One line per source of src/ that has no stamp: the stamp's key ("-" when the build recorded
# no current list of includes), the working folder, then the compiler's arguments without the
# compiler, the output and the source, each argument quoted for the shell.
python3 - "$db" "$PWD" "$build/thread_safety.deps" "$cache" \
  "$("$clang" --version | head -1) $flags" >"$build/thread_safety.cmds" <<'PY'
import hashlib, json, os, shlex, sys
db, root, depsFile, cache, tool = sys.argv[1:6]
src = root + "/src/"

# The build's include lists: output -> files, for the outputs whose list is current.
deps, cur = {}, None
for line in open(depsFile, errors="replace"):
    if not line.startswith(" "):
        cur = None
        if line.rstrip().endswith("(VALID)"):
            cur = line.split(":", 1)[0]
            deps[cur] = []
    elif cur and line.strip():
        deps[cur].append(line.strip())

digests = {}
def digest(path):
    if path not in digests:
        try:
            digests[path] = hashlib.sha256(open(path, "rb").read()).hexdigest()
        except OSError:
            digests[path] = None
    return digests[path]

def rel(text):
    return text.replace(root, ".")

for e in json.load(open(db)):
    f = e["file"]
    if not f.startswith(src):
        continue
    args = e["arguments"] if "arguments" in e else shlex.split(e["command"])
    # The compiler, and a launcher such as ccache before it.
    while args and not args[0].startswith("-"):
        args = args[1:]
    out = args[args.index("-o") + 1] if "-o" in args else None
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
    key = "-"
    files = deps.get(out)
    if files:
        h = hashlib.sha256()
        h.update(rel(tool + "\0" + shlex.join(keep) + "\0" + f).encode())
        for d in sorted(os.path.normpath(os.path.join(e["directory"], p)) for p in files):
            h.update(("\0" + rel(d) + "\0" + str(digest(d))).encode())
        key = h.hexdigest()
        if os.path.exists(os.path.join(cache, key)):
            continue
    print(key, shlex.quote(e["directory"]), shlex.join(keep), shlex.quote(f))
PY

check() { # key, folder, arguments..., source
  local key=$1 dir=$2
  shift 2
  # shellcheck disable=SC2086
  cd "$dir" && "$clang" -fsyntax-only $flags "$@" || return 1
  if [ "$key" != - ]; then touch "$cache/$key"; fi
}
export -f check
export clang flags cache
count=$(grep -c "" "$build/thread_safety.cmds" || true)
total=$(python3 -c 'import json,sys; print(sum(e["file"].startswith(sys.argv[2]) for e in json.load(open(sys.argv[1]))))' "$db" "$PWD/src/")
if xargs -r -P "$jobs" -L 1 bash -c 'check "$@"' _ <"$build/thread_safety.cmds"; then
  echo "thread_safety: $total translation units clean ($count checked, the rest unchanged)"
else
  echo "thread_safety: findings above" >&2
  exit 1
fi
