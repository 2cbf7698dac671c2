#!/usr/bin/env bash
# The viewer's local-server rules, checked with curl: who is answered, what a
# request from elsewhere gets, and that URLs never reach the file system.
#   security_test.sh QUODEX STORE WORK
set -euo pipefail
quodex=$1 store=$2 work=$3
rm -rf "$work" && mkdir -p "$work/exports"
fail() { echo "FAIL: $*" >&2; exit 1; }
export TZ=UTC

"$quodex" view "$store" --export-dir "$work/exports" >"$work/url" 2>"$work/stderr" &
server=$!
trap 'kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true' EXIT
for _ in $(seq 300); do [ -s "$work/url" ] && break; sleep 0.1; done
url=$(head -1 "$work/url")
[[ $url =~ ^http://127\.0\.0\.1:([0-9]+)/\?token=([0-9a-f]{32})$ ]] || fail "printed URL: $url"
port=${BASH_REMATCH[1]} token=${BASH_REMATCH[2]}
base="http://127.0.0.1:$port"
cookie="quodex_view_$port=$token"

# status METHOD PATH [curl options...]: prints the status code.
status() {
  local method=$1 path=$2
  shift 2
  curl -s -o "$work/body" -D "$work/headers" -w '%{http_code}' --max-time 10 --path-as-is \
    -X "$method" "$@" "$base$path"
}
expect() { # expected-status description method path [curl options...]
  local want=$1 what=$2
  shift 2
  local got
  got=$(status "$@")
  [ "$got" = "$want" ] || fail "$what: status $got, expected $want ($(head -c 200 "$work/body"))"
}

# DNS rebinding: only the server's own names are answered.
expect 421 "another Host" GET /api/v1/days -b "$cookie" -H "Host: evil.example:$port"
expect 421 "right name, other port" GET /api/v1/days -b "$cookie" -H "Host: 127.0.0.1:1"
expect 200 "localhost" GET /api/v1/days -b "$cookie" -H "Host: localhost:$port"
expect 200 "[::1]" GET /api/v1/days -b "$cookie" -H "Host: [::1]:$port"

# The token: in the printed URL once, then only as a cookie.
expect 403 "no token" GET /api/v1/days
expect 403 "no token for the page" GET /
expect 403 "wrong token in the URL" GET "/?token=00000000000000000000000000000000"
expect 403 "wrong cookie" GET /api/v1/days -b "quodex_view_$port=00000000000000000000000000000000"
expect 303 "token in the URL" GET "/?token=$token"
grep -qi "^set-cookie: quodex_view_$port=$token; Path=/; HttpOnly; SameSite=Strict" \
  "$work/headers" || fail "the cookie is HttpOnly and SameSite=Strict"
grep -qi '^location: /\s*$' "$work/headers" || fail "the token leaves the address bar"

expect 200 "the page" GET / -b "$cookie"
grep -qi "^content-security-policy: default-src 'self'; media-src 'self' blob:; img-src 'self' data:;.*frame-ancestors 'none'" \
  "$work/headers" || fail "CSP"
grep -qi '^x-content-type-options: nosniff' "$work/headers" || fail "nosniff"
if grep -qi '^access-control-' "$work/headers"; then fail "CORS headers"; fi
expect 403 "a preflight" OPTIONS /api/v1/exports -b "$cookie" -H "Origin: http://evil.example"
if grep -qi '^access-control-' "$work/headers"; then fail "CORS headers on OPTIONS"; fi

# URLs are never paths: static files come from a table, fragments by id.
for path in /../../../../etc/passwd /%2e%2e/%2e%2e/etc/passwd //etc/passwd /etc/passwd \
  "/leaflet/../../index" "/api/v1/media/init?frag=../../../../etc/passwd&ch=1" \
  "/api/v1/media/init?frag=/etc/passwd&ch=1" "/api/v1/keyframes?frag=$store/x&ch=1"; do
  expect 404 "$path" GET "$path" -b "$cookie"
done
expect 400 "a channel that is no number" GET "/api/v1/keyframes?frag=20210125/1611561600&ch=x" \
  -b "$cookie"
expect 400 "a segment past the key frames" GET \
  "/api/v1/media/segment?frag=20210125/1611561600&ch=1&from=999&n=1" -b "$cookie"
# Parameters in one form only: digits, given once.
keys="/api/v1/keyframes?frag=20210125/1611561600"
while IFS='|' read -r what query; do
  expect 400 "$what" GET "$keys&$query" -b "$cookie"
done <<'TABLE'
a channel with a sign|ch=+1
a channel with a space|ch=%201
a channel in hex|ch=0x1
a channel given twice|ch=1&ch=99
a fragment given twice|ch=1&frag=20210126/1611648000
TABLE
expect 200 "the key frames" GET "$keys&ch=1" -b "$cookie"
expect 400 "a segment start with a space" GET \
  "/api/v1/media/segment?frag=20210125/1611561600&ch=1&from=%203&n=1" -b "$cookie"
segment="/api/v1/media/segment?frag=20210125/1611561600&ch=1"
while IFS='|' read -r what query; do
  expect 400 "$what" GET "$segment&$query" -b "$cookie"
done <<'TABLE'
a segment by time with a sign|at=+1611561600000000
a segment by time past 64 bits|at=18446744073709551616
a segment by time and key frame|at=1611561600000000&from=0
a segment from nowhere|n=1
TABLE
# Two Host headers, the good one first: which one a part of the server reads cannot be told.
python3 - "$port" "$cookie" >"$work/two-hosts" <<'PY'
import socket, sys
port, cookie = int(sys.argv[1]), sys.argv[2]
with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
    s.sendall((f"GET /api/v1/days HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nHost: evil.example\r\n"
               f"Cookie: {cookie}\r\nConnection: close\r\n\r\n").encode())
    print(s.recv(100).decode(errors="replace").split("\r\n")[0])
PY
grep -q '^HTTP/1.1 400' "$work/two-hosts" || fail "two Host headers: $(cat "$work/two-hosts")"

# What a browser says came from another page is not served, even with the
# cookie (SameSite does not tell ports apart); opening the page itself is.
for site in cross-site same-site; do
  expect 403 "a $site GET" GET /api/v1/days -b "$cookie" -H "Sec-Fetch-Site: $site"
  expect 403 "a $site segment" GET \
    "/api/v1/media/segment?frag=20210125/1611561600&ch=1&from=0&n=1" -b "$cookie" \
    -H "Sec-Fetch-Site: $site" -H "Sec-Fetch-Mode: no-cors"
done
for site in same-origin none; do
  expect 200 "a $site GET" GET /api/v1/days -b "$cookie" -H "Sec-Fetch-Site: $site"
done
expect 200 "the page opened from a link elsewhere" GET / -b "$cookie" \
  -H "Sec-Fetch-Site: cross-site" -H "Sec-Fetch-Mode: navigate"

# Ranges are not served: a range past the end gets the whole body, at once.
expect 200 "a range past the end" GET /app.js -b "$cookie" -H "Range: bytes=99999999-"
grep -qi '^content-range' "$work/headers" && fail "a Content-Range for an unserved range"

# Requests that change something: token header, JSON, and the page's origin.
clip='{"from_us":1611561600000000,"to_us":1611561640000000,"channels":[1,2]}'
json=(-H "Content-Type: application/json" --data "$clip")
page_origin=(-H "Origin: $base" -H "Sec-Fetch-Site: same-origin")
expect 403 "POST without the token header" POST /api/v1/exports -b "$cookie" "${json[@]}" \
  "${page_origin[@]}"
expect 403 "POST from another origin" POST /api/v1/exports -b "$cookie" "${json[@]}" \
  -H "X-Quodex-Token: $token" -H "Origin: http://evil.example"
expect 403 "POST cross-site" POST /api/v1/exports -b "$cookie" "${json[@]}" \
  -H "X-Quodex-Token: $token" -H "Origin: $base" -H "Sec-Fetch-Site: cross-site"
expect 403 "POST as a form" POST /api/v1/exports -b "$cookie" -H "X-Quodex-Token: $token" \
  "${page_origin[@]}" -H "Content-Type: text/plain" --data "$clip"
expect 403 "POST without the cookie" POST /api/v1/exports -H "X-Quodex-Token: $token" \
  "${page_origin[@]}" "${json[@]}"
expect 413 "a body too large" POST /api/v1/exports -b "$cookie" -H "X-Quodex-Token: $token" \
  "${page_origin[@]}" -H "Content-Type: application/json" --data "$(head -c 70000 /dev/zero | tr '\0' ' ')"
expect 400 "a clip that ends before it starts" POST /api/v1/exports -b "$cookie" \
  -H "X-Quodex-Token: $token" "${page_origin[@]}" -H "Content-Type: application/json" \
  --data '{"from_us":5,"to_us":1,"channels":[1]}'
for channels in '[4294967297]' '[99]' '[1,1]' '[1.5]'; do
  expect 400 "an export of channels $channels" POST /api/v1/exports -b "$cookie" \
    -H "X-Quodex-Token: $token" "${page_origin[@]}" -H "Content-Type: application/json" \
    --data "{\"from_us\":1611561600000000,\"to_us\":1611561640000000,\"channels\":$channels}"
done
post=(-b "$cookie" -H "X-Quodex-Token: $token" "${page_origin[@]}" "${json[@]}")
first=$(status POST /api/v1/exports "${post[@]}")
second=$(status POST /api/v1/exports "${post[@]}")
[ "$first" = 202 ] || fail "the first export: $first"
[ "$second" = 429 ] || fail "a second export while one runs: $second"
for _ in $(seq 100); do
  status GET /api/v1/exports -b "$cookie" >/dev/null
  grep -q '"state":"running"' "$work/body" || break
  sleep 0.2
done
grep -q '"state":"done"' "$work/body" || fail "the export: $(cat "$work/body")"
ls "$work/exports" | grep -q 'clip-20210125-080000-ch1.mkv' || fail "export files: $(ls "$work/exports")"
kill "$server" && wait "$server" || fail "the server ends cleanly on SIGTERM"

# Options: another address warns and is answered; a tile host joins the CSP;
# refused settings start nothing.
start() { # options...: starts a server, sets base and cookie
  "$quodex" view "$store" --export-dir "$work/exports" "$@" >"$work/url" 2>"$work/stderr" &
  server=$!
  for _ in $(seq 300); do [ -s "$work/url" ] && break; sleep 0.1; done
  url=$(head -1 "$work/url")
  base=${url%%/\?*} cookie="quodex_view_${base##*:}=${url##*token=}"
}
start --bind 127.0.0.2 --tiles 'https://tiles.example.org/{z}/{x}/{y}.png'
[[ $base == http://127.0.0.2:* ]] || fail "--bind: printed $url"
grep -q 'warning: listening on 127.0.0.2' "$work/stderr" || fail "--bind warns"
expect 200 "the bound address" GET /api/v1/days -b "$cookie"
expect 421 "the bound address, wrong port" GET /api/v1/days -b "$cookie" -H "Host: 127.0.0.2:1"
grep -qi "^content-security-policy:.*img-src 'self' data: https://tiles.example.org;" \
  "$work/headers" || fail "--tiles adds its host to img-src"
expect 200 "settings" GET /api/v1/settings -b "$cookie"
grep -q '"tiles":"https://tiles.example.org/{z}/{x}/{y}.png"' "$work/body" || fail "settings"
kill "$server" && wait "$server"
start --tiles 'https://{s}.tiles.example.org/{z}/{x}/{y}.png'
expect 200 "the page with subdomain tiles" GET / -b "$cookie"
grep -qi "^content-security-policy:.*img-src 'self' data: https://\*.tiles.example.org;" \
  "$work/headers" || fail "--tiles with {s} allows the subdomains"
kill "$server" && wait "$server"
for refused in "--tiles javascript:alert(1)" "--tiles https://a.example/'x" \
  "--export-dir $store" "--export-dir $work/none"; do
  # shellcheck disable=SC2086
  if "$quodex" view "$store" $refused >"$work/url" 2>"$work/stderr"; then fail "$refused"; fi
  [ -s "$work/stderr" ] && [ ! -s "$work/url" ] || fail "$refused: says why, serves nothing"
done
echo "ok: security"
