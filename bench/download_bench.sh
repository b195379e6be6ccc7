#!/usr/bin/env bash
# The engine against the downloaders users would pick instead, on the same files in one run:
# generated files served by a local nginx (sendfile) in three profiles: unlimited, the same over
# HTTPS (TLS 1.3, a certificate made at run time, certificate checks off in every tool) and
# every connection capped; each file fetched by the engine, aria2c -x16 -s16 -k1M, axel -n 16/32/64
# (and -n N for the engine's own count N) and curl; every result checked by SHA-256; wall time,
# MiB/s, CPU seconds and peak RSS side by side, with ratios against the relevant peer.
# Usage: bench/download_bench.sh
# Env:   BIN               engine binary (default: a Release build in build-release, rebuilt)
#        SIZES             file sizes in MiB (default "256 1024")
#        PROFILES          "unlimited tls capped" (default all three)
#        CAP_MIB           per-connection cap of the capped profile in MiB/s (default 4)
#        ROUNDS_UNLIMITED  rounds per tool, unlimited (default 3; median figures)
#        ROUNDS_CAPPED     rounds per tool, capped (default 1)
#        AXEL_CONNS        axel connection counts (default "16 32 64")
#        CAPPED_CURL       1 = run curl in the capped profile too (one connection: 1 GiB at
#                          4 MiB/s takes over 4 minutes), default 0
#        NGINX_WORKERS     default 4
#        ENGINE            0 = peers only
#        PEERS             peers to run (default "aria2c axel curl"), e.g. "curl" for quick A/B runs
#        SAVE              file to keep the raw figures in (JSON lines), for a later look
# Each engine download runs in a fresh engine process with its own sandbox (HOME, LOCALAPPDATA,
# download root, port) and TARN_ALLOW_LOCAL_TEST=1; loopback hosts then take the object-store
# profile, so the engine picks its own connection count and axel is also run with that count.
# The engine reports done only once its file is durable (fdatasync); the table also shows how
# long the same takes for each peer's file.
# The machine is shared: compare ratios within one run, never absolute figures across runs.
# Nothing is pinned to cores; the load average is printed beside every row.
set -euo pipefail
cd "$(dirname "$0")/.."
sizes=${SIZES:-256 1024}
profiles=${PROFILES:-unlimited tls capped}
cap_mib=${CAP_MIB:-4}
rounds_unlimited=${ROUNDS_UNLIMITED:-3}
rounds_capped=${ROUNDS_CAPPED:-1}
axel_conns=${AXEL_CONNS:-16 32 64}
capped_curl=${CAPPED_CURL:-0}
peers=" ${PEERS:-aria2c axel curl} "
workers=${NGINX_WORKERS:-4}

if [ -z "${BIN:-}" ]; then
  BIN=build-release/tarnix-component
  cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARNIX_TESTS=OFF >/dev/null
  cmake --build build-release --target tarnix-component >/dev/null
fi
bin=$(realpath "$BIN")
for t in nginx aria2c axel curl cc python3 openssl /usr/bin/time; do
  command -v "$t" >/dev/null || { echo "$t is missing (scripts/setup.sh bench installs it)"; exit 1; }
done
helper=$(realpath bench/download_bench.py)

dir=$(mktemp -d)
chmod 755 "$dir"
ngx_pids=()
cleanup() {
  for p in "${ngx_pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT
mkdir -p "$dir/www" "$dir/out" "$dir/engine"
results=$dir/results.jsonl
: > "$results"
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
cc -O2 -Wall -shared -fPIC -o "$dir/pacing_shim.so" bench/pacing_shim.c -ldl

echo "machine: $(nproc) CPUs, load average $(cut -d' ' -f1-3 /proc/loadavg) at start"
awk -v n="$(nproc)" '{ if ($1 > n / 2) print "warning: the machine is busy (load " $1 "); figures will be noisy" }' /proc/loadavg

declare -A sha
for s in $sizes; do
  head -c "$((s * 1024 * 1024))" /dev/urandom > "$dir/www/file-$s.bin"
  sha[$s]=$(sha256sum "$dir/www/file-$s.bin" | cut -d' ' -f1)
done

# One nginx per profile; the capped one paces every accepted socket through the shim, the tls
# one speaks HTTPS with a throwaway self-signed certificate.
declare -A port scheme
start_nginx() {
  local name=$1 p listen tls=""
  p=$(free_port)
  port[$name]=$p
  scheme[$name]=http
  listen="127.0.0.1:$p backlog=1024"
  mkdir -p "$dir/$name/logs"
  if [ "$name" = tls ]; then
    scheme[$name]=https
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 \
      -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 \
      -keyout "$dir/$name/key.pem" -out "$dir/$name/cert.pem" 2>/dev/null
    listen="$listen ssl"
    tls="ssl_certificate $dir/$name/cert.pem; ssl_certificate_key $dir/$name/key.pem;
    ssl_protocols TLSv1.3;"
  fi
  cat > "$dir/$name/nginx.conf" <<NGX
worker_processes $workers;
daemon off;
pid $dir/$name/nginx.pid;
error_log $dir/$name/logs/error.log;
events { worker_connections 1024; }
http {
  # What the server saw of each download, told apart by the r= tag of the URL.
  log_format tagged '\$arg_r \$status \$body_bytes_sent \$connection \$msec \$request_time';
  access_log $dir/$name/access.log tagged;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 100000;
  server { listen $listen; root $dir/www; $tls }
}
NGX
  if [ "$name" = capped ]; then
    TARN_BENCH_PACE_BPS=$((cap_mib * 1024 * 1024)) LD_PRELOAD=$dir/pacing_shim.so \
      nginx -p "$dir/$name" -c "$dir/$name/nginx.conf" &
  else
    nginx -p "$dir/$name" -c "$dir/$name/nginx.conf" &
  fi
  ngx_pids+=($!)
  for _ in $(seq 100); do
    curl -sk -o /dev/null -r 0-0 "${scheme[$name]}://127.0.0.1:$p/file-${sizes%% *}.bin" && return 0
    sleep 0.05
  done
  echo "nginx ($name) did not come up"; cat "$dir/$name/logs/error.log"; exit 1
}
for p in $profiles; do start_nginx "$p"; done

# The cap must hold on one connection across several range requests, or the capped figures
# mean nothing.
if [ -n "${port[capped]:-}" ]; then
  u="http://127.0.0.1:${port[capped]}/file-${sizes%% *}.bin"
  m=$((cap_mib * 1024 * 1024 / 2))
  args=()
  for i in 0 1 2 3; do args+=(-r "$((i * m))-$(((i + 1) * m - 1))" -o /dev/null "$u"); done
  t0=$(date +%s.%N)
  curl -sS "${args[@]}"
  t1=$(date +%s.%N)
  python3 - "$t0" "$t1" "$((2 * cap_mib))" "$cap_mib" <<'PY'
import sys
t0, t1, mib, cap = map(float, sys.argv[1:])
rate = mib / (t1 - t0)
print("cap check: one connection, 4 range requests, %.0f MiB at %.2f MiB/s (cap %g)" % (mib, rate, cap))
if rate > cap * 1.15:
    sys.exit("the per-connection cap does not hold here; capped figures would be meaningless")
PY
fi

engine_state=on   # on | missing (routes answer 404) | off
[ "${ENGINE:-1}" = 0 ] && engine_state=off
failed=0
run_engine() {  # profile size round -> prints the engine's connection count
  local key=$1/$2/engine/0/$3
  local url=${scheme[$1]}://127.0.0.1:${port[$1]}/file-$2.bin?r=$1.$2.engine.0.$3
  local rc=0 out
  local timeout=120
  [ "$1" = capped ] && timeout=$((60 + 2 * $2 / cap_mib))
  out=$(python3 "$helper" engine "$results" "$key" "$bin" "$url" "${sha[$2]}" "$timeout" \
    "$dir/engine/$1-$2-$3") || rc=$?
  case $rc in
    0) echo "$out" > "$dir/engine/conns-$1-$2" ;;
    3) engine_state=missing ;;
    *) failed=1 ;;
  esac
}
run_peer() {  # profile size round tool conns timeout-conns -- command with OUT for the file
  local prof=$1 s=$2 r=$3 tool=$4 n=$5 tconns=$6 timeout=120
  shift 7
  [ "$prof" = capped ] && timeout=$((60 + 2 * s / (cap_mib * tconns)))
  local out="$dir/out/$tool-$n.bin"
  local cmd=("${@/#OUT/$out}")
  cmd=("${cmd[@]/#URL/${scheme[$prof]}://127.0.0.1:${port[$prof]}/file-$s.bin?r=$prof.$s.$tool.$n.$r}")
  python3 "$helper" peer "$results" "$prof/$s/$tool/$n/$r" "$out" "${sha[$s]}" "$timeout" \
    -- "${cmd[@]}" || failed=1
  rm -f "$out" "$out.st" "$out.aria2"
}

for prof in $profiles; do
  # Certificate checks off in every tool for the throwaway certificate (the engine: its
  # TARN_INSECURE_SSL, set by the helper for https links).
  k_aria=() k_axel=() k_curl=()
  if [ "$prof" = tls ]; then
    k_aria=(--check-certificate=false) k_axel=(-k) k_curl=(-k)
  fi
  rounds=$rounds_unlimited
  [ "$prof" = capped ] && rounds=$rounds_capped
  for s in $sizes; do
    echo "-- $prof, $s MiB, $rounds round(s); load $(cut -d' ' -f1 /proc/loadavg)"
    for r in $(seq "$rounds"); do
      [ "$engine_state" = on ] && run_engine "$prof" "$s" "$r"
      conns=$axel_conns
      if [ -f "$dir/engine/conns-$prof-$s" ]; then
        n=$(cat "$dir/engine/conns-$prof-$s")
        [ "$n" -gt 0 ] && ! grep -qw "$n" <<<"$axel_conns" && conns="$conns $n"
      fi
      [[ $peers == *" aria2c "* ]] && run_peer "$prof" "$s" "$r" aria2c 16 16 -- aria2c -x16 -s16 -k1M -q --allow-overwrite=true \
        "${k_aria[@]}" -d "$dir/out" -o aria2c-16.bin URL
      [[ $peers == *" axel "* ]] || conns=
      for n in $conns; do
        run_peer "$prof" "$s" "$r" axel "$n" "$n" -- axel -q "${k_axel[@]}" -n "$n" -o OUT URL
      done
      if [[ $peers == *" curl "* ]] && { [ "$prof" != capped ] || [ "$capped_curl" = 1 ]; }; then
        run_peer "$prof" "$s" "$r" curl 1 1 -- curl -sS "${k_curl[@]}" --fail -o OUT URL
      fi
    done
  done
done
if [[ " $profiles " == *" capped "* ]] && [ "$capped_curl" != 1 ]; then
  echo "(curl skipped in the capped profile: one connection; CAPPED_CURL=1 runs it)"
fi

echo
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
rc=$failed
python3 "$helper" table "$results" "$cap_mib" "$dir"/*/access.log || rc=$?
[ -n "${SAVE:-}" ] && cp "$results" "$SAVE"
if [ "$engine_state" = missing ]; then
  echo
  echo "ENGINE ROWS MISSING: $bin answers POST /download with 404 not_found;"
  echo "the /download and /download/status routes are not in this build."
  rc=1
fi
exit "$rc"
