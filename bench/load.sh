#!/usr/bin/env bash
# Load test on loopback: wrk against the service's banner, and, when nginx is installed,
# against nginx answering a 10-byte body, for comparison. Bounded in time; stops only the
# processes it started.
#   bench/load.sh [build-dir]      (DURATION, THREADS, CONNECTIONS override the defaults)
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build}
binary="$build/cmd/dornavelt/dornavelt"
duration=${DURATION:-10s}
threads=${THREADS:-2}
connections=${CONNECTIONS:-64}

command -v wrk >/dev/null || { echo "load.sh: wrk is missing (apt-get install wrk)" >&2; exit 1; }
[ -x "$binary" ] || { echo "load.sh: build $binary first" >&2; exit 1; }

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

wait_for_port() {
  for _ in $(seq 50); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.1
  done
  echo "load.sh: nothing listens on port $1" >&2
  return 1
}

run_wrk() {
  local name=$1 port=$2
  local rate
  rate=$(wrk -t"$threads" -c"$connections" -d"$duration" "http://127.0.0.1:$port/" | awk '/^Requests\/sec/ {print $2}')
  printf '%-10s %s requests/s\n' "$name" "$rate"
}

echo '[{"username":"bench","password":"bench","token":"BenchToken"}]' >"$work/users.json"
port=$(free_port)
USERS_FILE="$work/users.json" PORT=$port "$binary" >"$work/dornavelt.out" 2>&1 &
pids+=($!)
wait_for_port "$port"

echo "wrk: $threads threads, $connections connections, $duration each, GET / on loopback"
run_wrk dornavelt "$port"

nginx_binary=$(command -v nginx || echo /usr/sbin/nginx)
if [ -x "$nginx_binary" ]; then
  nginx_port=$(free_port)
  mkdir -p "$work/nginx"
  cat >"$work/nginx/nginx.conf" <<CONF
worker_processes 2;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $work/nginx;
  proxy_temp_path $work/nginx;
  fastcgi_temp_path $work/nginx;
  uwsgi_temp_path $work/nginx;
  scgi_temp_path $work/nginx;
  server {
    listen 127.0.0.1:$nginx_port;
    location / { default_type text/plain; return 200 "dornavelt\n"; }
  }
}
CONF
  "$nginx_binary" -p "$work/nginx" -c "$work/nginx/nginx.conf" &
  pids+=($!)
  wait_for_port "$nginx_port"
  run_wrk nginx "$nginx_port"
fi
