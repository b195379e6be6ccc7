# shellcheck shell=bash disable=SC2034
# Sourced by the Wine tests: a loopback file server on this side. nginx answers ranges by
# itself; each connection is capped at a rate, so that a download runs long enough to pause it.

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# Serves the folder $1/www (made here) at the given rate per connection; sets file_port and
# nginx_pid (the caller ends it by that id).
start_file_server() { # work folder, rate ("256k")
  local work=$1
  mkdir -p "$work/www" "$work/nginx/logs"
  chmod 755 "$work"  # nginx's workers run as an unprivileged user
  file_port=$(free_port)
  cat >"$work/nginx/nginx.conf" <<CONF
worker_processes 1;
daemon off;
error_log $work/nginx/logs/error.log;
pid $work/nginx/nginx.pid;
events { worker_connections 64; }
http {
  access_log off;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  server {
    listen 127.0.0.1:$file_port;
    root $work/www;
    limit_rate $2;
  }
}
CONF
  nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" &
  nginx_pid=$!
}
