#!/usr/bin/env bash
# Writes the API target's large seeds into folder $1: fields holding about 1 MB of nested
# arrays or objects (in url, id and path), the shape that once overflowed a request thread's
# stack through recursive serialisation. Too large to keep in the repository.
set -euo pipefail
out=$1
python3 - "$out" <<'PY'
import sys
out = sys.argv[1]
def post(path, body):
    return (f"POST {path} HTTP/1.1\r\nHost: 127.0.0.1:18766\r\nX-Tarn-Token: fuzz-token\r\n"
            f"Content-Type: application/json\r\nContent-Length: {len(body)}\r\n\r\n{body}").encode()
n = 500000
for name, path, field, body in [
    ("big_nested_array_url", "/download", "url", "[" * n + "]" * n),
    ("big_nested_array_id", "/download/pause", "id", "[" * n + "]" * n),
    ("big_nested_object_path", "/open", "path", '{"a":' * (n // 5) + "1" + "}" * (n // 5)),
]:
    open(f"{out}/{name}", "wb").write(post(path, '{"%s":%s}' % (field, body)))
PY
