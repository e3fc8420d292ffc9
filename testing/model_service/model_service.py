#!/usr/bin/env python3
"""A scriptable model service for tests. Test equipment only: no part of Orvant.

It speaks the model service's API on a loopback port, as a real process:

  POST /v1/model-access/claim       {"email": ...} -> {"access_token", "masked_email"?}
  GET  /v1/model-release/current    Bearer token    -> the current release manifest
  POST /v1/model-accuracy-tests     Bearer token    -> 201
  GET  /files/<path>                presigned-style download of <releases>/<path>

Command line:

  model_service.py --state DIR [--releases DIR] [--port 0]
                   [--tls-cert CERT.pem --tls-key KEY.pem]

  --state DIR     the control folder shared with the test (created when missing):
                    DIR/port           written (atomically) once the service listens:
                                       the port number and a line feed. Wait for it.
                    DIR/script.json    read afresh on every request (absent = empty);
                                       the test replaces it atomically (write + rename);
                                       a replaced script starts its fault counts at zero
                    DIR/requests.jsonl one JSON line per request, appended and flushed
                                       before the answer is sent:
                                       {"method","path","headers":{lower-case name: value},
                                        "body": text (UTF-8, bad bytes replaced)}
                    DIR/fault_counts.json  how many requests each fault rule (by its
                                       index in "faults") has answered so far
  --releases DIR  the folder whose files GET /files/<path> serves (default: DIR/files
                  under --state). Paths never leave the folder.
  --port N        0 (default) picks a free port; the service binds 127.0.0.1 only.
  --tls-cert/--tls-key  serve HTTPS with this certificate (PEM files).

The port is also printed as "PORT <n>" on standard output once listening.

script.json (every key optional):

  {
    "accounts": {"user@example.com": {"token": "tok-1", "masked_email": "u***@example.com"}},
        claim of a listed address -> 200 {"access_token": token[, "masked_email"]};
        of any other address -> 403 {"error": "claim_refused"}.
        current release and uploads need "Authorization: Bearer <a listed token>",
        else 401 {"error": "token_rejected"}.
    "current": {"release_id": "r1", "model_id": "m1", "engine": "coreml",
                "dir": "r1", "minimum_app_version": "1.0", "extra_files": [...]}
        the manifest is built from the files of <releases>/<dir> (default: release_id)
        found at the fixed relative paths of the engine's roles, with their real sizes
        and SHA-256 digests and download addresses of this service.
    "manifest": {... any JSON ...}
        answered as it stands instead (the text "${BASE}" in strings is replaced by
        the service's base address, e.g. "http://127.0.0.1:40123").
        Without "current" and "manifest": 404 {"error": "model_not_ready"}.
    "faults": [ rule, ... ]
        the first rule that matches a request answers it; a rule with "times": N
        matches N requests only (default: every request). Match keys:
          "path": exact path, or "path_prefix": prefix; "method": "GET"/"POST" (optional)
        With "until": a file name, a rule of any other kind than "delay" acts only
        once that file exists in the state folder (as "delay" waits).
        Actions ("kind", default "status"):
          "status":   "status": N, "body": text (default '{"error": "<code>"}' when
                      "code" is given, else empty), "content_type" (default JSON)
          "truncate": serve only the first "bytes" bytes of the file as a complete,
                      shorter answer (a transfer that ends early)
          "cut":      serve the file but drop the connection after "bytes" bytes while
                      the headers promised the whole file
          "extra":    serve the file plus "bytes" (default 1) more bytes, the headers
                      announcing the longer length
          "delay":    wait "seconds" before answering normally; with "until": a file
                      name, wait instead until that file exists in the state folder,
                      so a test decides when (without "seconds" as long as it takes;
                      with "seconds" at most that long)
          "stall":    send the headers and "bytes" bytes (default 0) of the body, then
                      go silent until the client goes away (or, with "seconds", for
                      that long and then drop the connection)
          "close":    close the connection without any answer
          "not_json": answer 200 with the body "this is not json"
          "redirect": answer "status" (default 302) with the header Location set to
                      "location" ("${BASE}" replaced by the service's base address)
          "drip":     serve the file at "rate" bytes a second (default 100), in
                      pieces of a tenth of that, headers announcing the whole file
          "endless":  answer "status" (default 500) with a body that never ends
                      ('{"error":"' and then "x" without end, no length announced)
                      until the client goes away
          "trickle":  answer 200 with a body that keeps coming too slowly ever to end:
                      spaces at "rate" bytes a second (default 4096, above any client's
                      lowest speed), in pieces of a tenth of that, no length announced,
                      until the client goes away
  }

Uploaded reports are recorded like every request, in requests.jsonl.
"""

import argparse
import hashlib
import http.server
import json
import os
import socket
import socketserver
import ssl
import sys
import threading
import time
import urllib.parse

ROLE_PATHS = {
    "encoder": "v25_mptask_encoder.onnx.enc",
    "gru_head": "v25_mptask_gru_head.onnx.enc",
    "coreml_encoder_archive": "v25_mptask_encoder.mlmodelc.zip",
    "coreml_gru_head_archive": "v25_mptask_gru_head.mlmodelc.zip",
    "runtime_manifest": "runtime_manifest.yaml",
    "fixture_manifest": "fixtures/manifest.json",
    "fixture_left_eyes": "fixtures/left_eyes.bin",
    "fixture_right_eyes": "fixtures/right_eyes.bin",
    "fixture_face_grids": "fixtures/face_grids.bin",
    "fixture_landmarks": "fixtures/landmarks.bin",
    "fixture_contexts": "fixtures/contexts.bin",
}
ENGINE_ROLES = {
    "onnx": ["encoder", "gru_head"],
    "coreml": ["coreml_encoder_archive", "coreml_gru_head_archive"],
}
COMMON_ROLES = ["runtime_manifest", "fixture_manifest", "fixture_left_eyes", "fixture_right_eyes",
                "fixture_face_grids", "fixture_landmarks", "fixture_contexts"]

MAX_BODY = 1 << 20


class Service:
    def __init__(self, state_dir, releases_dir):
        self.state_dir = state_dir
        self.releases_dir = os.path.realpath(releases_dir)
        self.lock = threading.Lock()
        self.fault_counts = {}
        self.script_identity = None
        self.base = ""

    def script(self):
        try:
            with open(os.path.join(self.state_dir, "script.json"), "rb") as f:
                info = os.fstat(f.fileno())
                text = f.read()
        except FileNotFoundError:
            return {}
        # A replaced script starts its fault rules afresh.
        identity = (info.st_ino, info.st_mtime_ns, info.st_size)
        with self.lock:
            if identity != self.script_identity:
                self.script_identity = identity
                self.fault_counts = {}
        return json.loads(text.decode("utf-8"))

    def record(self, method, path, headers, body):
        line = json.dumps({
            "method": method,
            "path": path,
            "headers": {k.lower(): v for k, v in headers.items()},
            "body": body.decode("utf-8", errors="replace"),
        }, ensure_ascii=False)
        with self.lock:
            with open(os.path.join(self.state_dir, "requests.jsonl"), "a", encoding="utf-8") as f:
                f.write(line + "\n")
                f.flush()

    def take_fault(self, script, method, path):
        for index, rule in enumerate(script.get("faults", [])):
            if "path" in rule and rule["path"] != path:
                continue
            if "path_prefix" in rule and not path.startswith(rule["path_prefix"]):
                continue
            if "method" in rule and rule["method"].upper() != method:
                continue
            with self.lock:
                used = self.fault_counts.get(index, 0)
                if "times" in rule and used >= int(rule["times"]):
                    continue
                self.fault_counts[index] = used + 1
                counts_path = os.path.join(self.state_dir, "fault_counts.json")
                with open(counts_path + ".tmp", "w") as f:
                    json.dump({str(k): v for k, v in self.fault_counts.items()}, f)
                os.replace(counts_path + ".tmp", counts_path)
            return rule
        return None

    def release_file(self, relative):
        full = os.path.realpath(os.path.join(self.releases_dir, relative))
        if not full.startswith(self.releases_dir + os.sep) or not os.path.isfile(full):
            return None
        return full

    def manifest(self, script):
        if "manifest" in script:
            text = json.dumps(script["manifest"]).replace("${BASE}", self.base)
            return json.loads(text)
        current = script.get("current")
        if current is None:
            return None
        engine = current.get("engine", "onnx")
        folder = current.get("dir", current["release_id"])
        files = []
        for role in ENGINE_ROLES.get(engine, []) + COMMON_ROLES + current.get("extra_files", []):
            relative = ROLE_PATHS[role]
            full = self.release_file(folder + "/" + relative)
            if full is None:
                continue
            digest = hashlib.sha256()
            with open(full, "rb") as f:
                for chunk in iter(lambda: f.read(1 << 20), b""):
                    digest.update(chunk)
            files.append({
                "role": role,
                "name": relative,
                "size_bytes": os.path.getsize(full),
                "sha256": digest.hexdigest(),
                "download_url": self.base + "/files/" + urllib.parse.quote(folder + "/" + relative),
                "expires_at": "2099-01-01T00:00:00Z",
            })
        manifest = {"release_id": current["release_id"], "model_id": current["model_id"],
                    "fixture_directory": "fixtures", "files": files}
        if "engine" in current:
            manifest["engine"] = engine
        if "minimum_app_version" in current:
            manifest["minimum_app_version"] = current["minimum_app_version"]
        return manifest


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "ModelService/1"

    def log_message(self, fmt, *args):
        pass

    @property
    def service(self):
        return self.server.service

    def send_json(self, status, obj, extra_headers=None):
        body = json.dumps(obj).encode("utf-8")
        self.send_bytes(status, body, "application/json", extra_headers)

    def send_bytes(self, status, body, content_type="application/json", extra_headers=None):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        for k, v in (extra_headers or {}).items():
            self.send_header(k, v)
        self.end_headers()
        self.wfile.write(body)
        self.close_connection = True

    def read_body(self):
        length = int(self.headers.get("Content-Length") or 0)
        if length < 0 or length > MAX_BODY:
            return None
        return self.rfile.read(length) if length else b""

    def handle_any(self, method):
        path = urllib.parse.urlsplit(self.path).path
        body = self.read_body()
        if body is None:
            self.send_json(413, {"error": "too_large"})
            return
        self.service.record(method, path, dict(self.headers.items()), body)
        script = self.service.script()
        rule = self.service.take_fault(script, method, path)
        if rule is not None:
            kind = rule.get("kind", "status")
            if "until" in rule and kind != "delay":
                self.wait_for_file(rule["until"], rule.get("seconds"))
            if kind == "status":
                default = json.dumps({"error": rule["code"]}) if "code" in rule else ""
                text = rule.get("body", default)
                self.send_bytes(int(rule["status"]), text.encode("utf-8"),
                                rule.get("content_type", "application/json"))
                return
            if kind == "close":
                self.close_connection = True
                self.connection.shutdown(socket.SHUT_RDWR)
                return
            if kind == "not_json":
                self.send_bytes(200, b"this is not json", "text/plain")
                return
            if kind == "redirect":
                location = rule["location"].replace("${BASE}", self.service.base)
                self.send_bytes(int(rule.get("status", 302)), b"", "text/plain", {"Location": location})
                return
            if kind == "endless":
                self.send_endless(int(rule.get("status", 500)))
                return
            if kind == "trickle":
                self.send_trickle(max(10, int(rule.get("rate", 4096))))
                return
            if kind == "delay":
                if "until" in rule:
                    self.wait_for_file(rule["until"], rule.get("seconds"))
                else:
                    time.sleep(float(rule.get("seconds", 1)))
            elif kind in ("truncate", "cut", "extra", "stall", "drip"):
                self.serve_file(path, rule)
                return
        self.route(method, path, body, script)

    def wait_for_file(self, name, seconds):
        # Without a limit the hold lasts until the test lets go, however slow
        # the machine; a test that fails first ends the service, and the hold
        # with it.
        path = os.path.join(self.service.state_dir, name)
        deadline = None if seconds is None else time.monotonic() + float(seconds)
        while not os.path.exists(path) and (deadline is None or time.monotonic() < deadline):
            time.sleep(0.02)

    def await_client_gone(self):
        # The client sends nothing more on this connection, so whatever
        # ends the read (its close, a reset, a broken TLS session) means it
        # gave up.
        try:
            while self.connection.recv(4096):
                pass
        except (OSError, ValueError):
            pass

    def bearer(self, script):
        header = self.headers.get("Authorization", "")
        if not header.startswith("Bearer "):
            return None
        token = header[len("Bearer "):]
        for email, account in script.get("accounts", {}).items():
            if account.get("token") == token:
                return email
        return None

    def route(self, method, path, body, script):
        if method == "POST" and path == "/v1/model-access/claim":
            try:
                email = json.loads(body.decode("utf-8"))["email"]
            except Exception:
                self.send_json(400, {"error": "bad_request"})
                return
            account = script.get("accounts", {}).get(email)
            if account is None:
                self.send_json(403, {"error": "claim_refused"})
                return
            answer = {"access_token": account["token"]}
            if "masked_email" in account:
                answer["masked_email"] = account["masked_email"]
            self.send_json(200, answer)
        elif method == "GET" and path == "/v1/model-release/current":
            if self.bearer(script) is None:
                self.send_json(401, {"error": "token_rejected"})
                return
            manifest = self.service.manifest(script)
            if manifest is None:
                self.send_json(404, {"error": "model_not_ready"})
                return
            self.send_json(200, manifest)
        elif method == "POST" and path == "/v1/model-accuracy-tests":
            if self.bearer(script) is None:
                self.send_json(401, {"error": "token_rejected"})
                return
            self.send_json(201, {"status": "accepted"})
        elif method == "GET" and path.startswith("/files/"):
            self.serve_file(path, None)
        else:
            self.send_json(404, {"error": "not_found"})

    def send_endless(self, status):
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Connection", "close")
        self.end_headers()
        self.close_connection = True
        try:
            self.wfile.write(b'{"error":"')
            chunk = b"x" * 65536
            while True:
                self.wfile.write(chunk)
        except OSError:
            pass  # the client went away, as it should

    def send_trickle(self, rate):
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Connection", "close")
        self.end_headers()
        self.close_connection = True
        piece = b" " * (rate // 10)
        try:
            while True:
                self.wfile.write(piece)
                self.wfile.flush()
                time.sleep(0.1)
        except OSError:
            pass  # the client went away, as it should

    def serve_file(self, path, rule):
        relative = urllib.parse.unquote(path[len("/files/"):]) if path.startswith("/files/") else ""
        full = self.service.release_file(relative) if relative else None
        if full is None:
            self.send_json(404, {"error": "no_such_file"})
            return
        size = os.path.getsize(full)
        kind = rule.get("kind") if rule else None
        extra = int(rule.get("bytes", 1)) if kind == "extra" else 0
        announced = size + extra
        if kind == "truncate":
            announced = min(size, int(rule.get("bytes", 0)))
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(announced))
        self.send_header("Connection", "close")
        self.end_headers()
        self.close_connection = True
        limit = size
        if kind in ("truncate", "cut", "stall"):
            limit = min(size, int(rule.get("bytes", 0)))
        if kind == "drip":
            rate = max(1, int(rule.get("rate", 100)))
            piece = max(1, rate // 10)
            try:
                with open(full, "rb") as f:
                    for chunk in iter(lambda: f.read(piece), b""):
                        self.wfile.write(chunk)
                        self.wfile.flush()
                        time.sleep(piece / rate)
            except OSError:
                pass  # the client gave up, as it should
            return
        with open(full, "rb") as f:
            if kind is None and not isinstance(self.connection, ssl.SSLSocket):
                self.wfile.flush()
                self.connection.sendfile(f)
            else:
                remaining = limit
                while remaining > 0:
                    chunk = f.read(min(1 << 20, remaining))
                    if not chunk:
                        break
                    self.wfile.write(chunk)
                    remaining -= len(chunk)
        if kind == "extra":
            self.wfile.write(b"\0" * extra)
        self.wfile.flush()
        if kind == "stall":
            if "seconds" in rule:
                time.sleep(float(rule["seconds"]))
            else:
                self.await_client_gone()
        if kind == "cut":
            self.connection.shutdown(socket.SHUT_RDWR)

    def do_GET(self):
        self.handle_any("GET")

    def do_POST(self):
        self.handle_any("POST")


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    parser = argparse.ArgumentParser(description="Scriptable model service for tests")
    parser.add_argument("--state", required=True)
    parser.add_argument("--releases")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--tls-cert")
    parser.add_argument("--tls-key")
    args = parser.parse_args()

    os.makedirs(args.state, exist_ok=True)
    releases = args.releases or os.path.join(args.state, "files")
    os.makedirs(releases, exist_ok=True)

    server = Server(("127.0.0.1", args.port), Handler)
    scheme = "http"
    if args.tls_cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.tls_cert, args.tls_key)
        server.socket = context.wrap_socket(server.socket, server_side=True)
        scheme = "https"
    port = server.server_address[1]
    server.service = Service(args.state, releases)
    server.service.base = "%s://127.0.0.1:%d" % (scheme, port)

    port_file = os.path.join(args.state, "port")
    with open(port_file + ".tmp", "w") as f:
        f.write("%d\n" % port)
    os.replace(port_file + ".tmp", port_file)
    print("PORT %d" % port, flush=True)
    try:
        server.serve_forever(poll_interval=0.1)
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
