#!/usr/bin/env python3
"""The status page in a real browser: headless Chromium (Debian's package), driven through the
DevTools protocol over --remote-debugging-pipe with nothing but the standard library.

It starts the built server with its admin endpoint on a free loopback port, holds two mappings
with vellbrook-map, moves some traffic through one, and checks that the page shows both with
their counts and plots, in a desktop and a phone-sized window. Then it ends one mapping with the
page's button (two real clicks) and checks that vellbrook-map sees its mapping ended and that
the mapping is gone from /api/mappings and from the page. Screenshots go to --out.

--language picks the browser's Accept-Language: "en" (English, the default) or "zh" (a Chinese
browser): the page must come in that language, with counts and dates written its way.

Exit status 77 (skipped) when chromium is not installed.
"""
import argparse
import base64
import json
import re
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

SKIP = 77
CHROMIUM_FLAGS = [
    "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
    "--disable-background-networking", "--disable-component-update", "--disable-sync",
    "--hide-scrollbars", "--remote-debugging-pipe",
]


def fail(message):
    print("FAIL: " + message, file=sys.stderr)
    sys.exit(1)


_held_ports = []


def free_port():
    """A port the kernel never hands out by itself (below its ephemeral range), held for the
    rest of the run by a socket that does not listen: bound without SO_REUSEADDR (so nobody
    else holds it), then allowing reuse, so that the server's listener can still take it."""
    with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
        high = int(f.read().split()[0]) - 1
    start = 10000 + (os.getpid() * 7919) % (high - 10000)
    for offset in range(high - 10000):
        port = 10000 + (start - 10000 + offset) % (high - 10000)
        s = socket.socket()
        try:
            s.bind(("127.0.0.1", port))
        except OSError:
            s.close()
            continue
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        _held_ports.append(s)
        return port
    raise RuntimeError("no port left below the kernel's ephemeral range")


def wait_for(condition, what, limit=20.0):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(0.1)
    fail("timed out waiting for " + what)


class EchoBackend:
    """A loopback echo service on its own thread (the mapped client's service)."""

    def __init__(self):
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self._echo, args=(conn,), daemon=True).start()

    @staticmethod
    def _echo(conn):
        with conn:
            try:
                while data := conn.recv(65536):
                    conn.sendall(data)
            except OSError:
                pass


def traffic(port, stop):
    """Round trips of varying size through a mapped port, so that the plot has a shape."""
    step = 0
    while not stop.is_set():
        size = 16384 * (1 + (step % 8))
        step += 1
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
                s.sendall(b"v" * size)
                s.shutdown(socket.SHUT_WR)
                while s.recv(65536):
                    pass
        except OSError:
            pass
        stop.wait(0.15)


class Browser:
    """Chromium with the DevTools protocol on fds 3 (commands in) and 4 (replies out):
    NUL-terminated JSON messages."""

    def __init__(self, chromium, profile):
        to_browser_r, self.to_browser = os.pipe()
        self.from_browser, from_browser_w = os.pipe()

        def wire():
            # Move both ends out of the way first, so that dup2 cannot clobber one with the other.
            a, b = os.dup(to_browser_r), os.dup(from_browser_w)
            os.dup2(a, 3)
            os.dup2(b, 4)

        self.process = subprocess.Popen(
            [chromium, *CHROMIUM_FLAGS, "--user-data-dir=" + profile, "about:blank"],
            preexec_fn=wire, close_fds=False, stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL, stderr=open(os.path.join(profile, "chromium.log"), "wb"))
        os.close(to_browser_r)
        os.close(from_browser_w)
        self.buffer = b""
        self.next_id = 0
        self.session = None

    def _read_message(self, deadline):
        while b"\0" not in self.buffer:
            if time.monotonic() > deadline:
                fail("no answer from chromium")
            chunk = os.read(self.from_browser, 1 << 20)
            if not chunk:
                fail("chromium closed its pipe (see chromium.log in the profile)")
            self.buffer += chunk
        message, self.buffer = self.buffer.split(b"\0", 1)
        return json.loads(message)

    def call(self, method, params=None, session=True, limit=30.0):
        self.next_id += 1
        message = {"id": self.next_id, "method": method, "params": params or {}}
        if session and self.session:
            message["sessionId"] = self.session
        os.write(self.to_browser, json.dumps(message).encode() + b"\0")
        deadline = time.monotonic() + limit
        while True:
            reply = self._read_message(deadline)
            if reply.get("id") == self.next_id:
                if "error" in reply:
                    fail(f"{method}: {reply['error']}")
                return reply.get("result", {})

    def open(self, url, width, height, accept_language):
        user_agent = self.call("Browser.getVersion", session=False)["userAgent"]
        target = self.call("Target.createTarget", {"url": "about:blank"}, session=False)
        attached = self.call("Target.attachToTarget",
                             {"targetId": target["targetId"], "flatten": True}, session=False)
        self.session = attached["sessionId"]
        self.call("Page.enable")
        self.call("Emulation.setUserAgentOverride",
                  {"userAgent": user_agent, "acceptLanguage": accept_language})
        self.viewport(width, height, mobile=False)
        self.call("Page.navigate", {"url": url})

    def evaluate(self, expression):
        result = self.call("Runtime.evaluate", {"expression": expression, "returnByValue": True})
        if "exceptionDetails" in result:
            fail(f"script error in {expression!r}: {result['exceptionDetails']}")
        return result["result"].get("value")

    def viewport(self, width, height, mobile):
        self.call("Emulation.setDeviceMetricsOverride",
                  {"width": width, "height": height, "deviceScaleFactor": 1, "mobile": mobile})

    def screenshot(self, path, full_page=False):
        params = {"format": "png"}
        if full_page:
            params["captureBeyondViewport"] = True
        data = self.call("Page.captureScreenshot", params)["data"]
        with open(path, "wb") as out:
            out.write(base64.b64decode(data))

    def click(self, selector):
        box = self.evaluate(
            f"(() => {{ const r = document.querySelector({json.dumps(selector)})"
            ".getBoundingClientRect(); return [r.x + r.width / 2, r.y + r.height / 2]; })()")
        for kind in ("mousePressed", "mouseReleased"):
            self.call("Input.dispatchMouseEvent",
                      {"type": kind, "x": box[0], "y": box[1], "button": "left", "clickCount": 1})

    def close(self):
        try:
            self.call("Browser.close", session=False, limit=5)
        except SystemExit:
            pass
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


# What each language's browser asks for, and what the page must then show.
LANGUAGES = {
    "en": {"accept": "en-GB,en;q=0.9,zh-CN;q=0.5", "lang": "en", "suffix": "",
           "labels": ["mappings", "connections open", "port", "client", "local", "since"],
           "age": r"^\d+ s$", "date": r"^\d{1,2}/\d{1,2}/\d{4}", "ask": "End {}?", "end": "End"},
    "zh": {"accept": "zh-CN,zh;q=0.9,en;q=0.8", "lang": "zh-CN", "suffix": "-zh",
           "labels": ["映射", "当前连接", "端口", "客户端", "本地端口", "已持续"],
           "age": r"^\d+ 秒$", "date": r"^\d{4}/\d{1,2}/\d{1,2}", "ask": "结束 {}？", "end": "结束"},
}


def check_language(browser, want, port):
    """The page's texts, numbers and dates in the language the browser asked for."""
    lang = browser.evaluate("document.documentElement.lang")
    if lang != want["lang"]:
        fail(f"<html lang> is {lang!r}, not {want['lang']!r}")
    shown = browser.evaluate(
        "[document.querySelector('#t-mappings + span').textContent,"
        " document.querySelector('#t-open + span').textContent,"
        " ...[...document.querySelectorAll('thead th')].slice(0, 3).map(th => th.textContent),"
        " document.querySelectorAll('thead th')[4].textContent]")
    if shown != want["labels"]:
        fail(f"labels {shown} instead of {want['labels']}")
    row = f"document.querySelector('tr[data-port=\"{port}\"]')"
    age, since = browser.evaluate(f"[{row}.cells[4].textContent, {row}.cells[4].title]")
    if not re.match(want["age"], age) or not re.match(want["date"], since):
        fail(f"the age {age!r} or its date {since!r} is not written the {want['lang']} way")
    if browser.evaluate(f"{row}.querySelector('button').textContent") != want["end"]:
        fail("the end button's text is not in the page's language")
    grouped = browser.evaluate("[count(1234567), bytes(1536 * 1024 * 1024)]")
    if grouped != ["1,234,567", "1.5 GiB"]:
        fail(f"counts and sizes written as {grouped}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--server", required=True)
    parser.add_argument("--map", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--language", choices=sorted(LANGUAGES), default="en")
    parser.add_argument("--traffic-seconds", type=float, default=9,
                        help="how long traffic runs before the screenshots (longer: a fuller plot)")
    args = parser.parse_args()
    want = LANGUAGES[args.language]

    chromium = shutil.which("chromium") or shutil.which("chromium-browser")
    if not chromium:
        print("SKIP: chromium is not installed (Debian package chromium)")
        return SKIP
    os.makedirs(args.out, exist_ok=True)

    processes = []
    stop = threading.Event()
    profile = tempfile.mkdtemp(prefix="vellbrook-chromium-")
    browser = None
    try:
        server_log = open(os.path.join(args.out, "server" + want["suffix"] + ".log"), "wb")
        server = subprocess.Popen(
            [args.server, "--listen", "127.0.0.1:0", "--map-bind", "127.0.0.1",
             "--admin", "127.0.0.1:0"], stdout=subprocess.PIPE, stderr=server_log, text=True)
        processes.append(server)
        control = admin = None
        while not (control and admin):
            line = server.stdout.readline()
            if not line:
                fail("the server ended before it listened")
            if line.startswith("listening "):
                control = line.split()[1]
            elif line.startswith("admin "):
                admin = line.split()[1]
        base = f"http://{admin}/"

        backend = EchoBackend()
        games, files = free_port(), free_port()
        maps = {}
        for mapped in (games, files):
            holder = subprocess.Popen([args.map, control, str(backend.port), str(mapped)],
                                      stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
            processes.append(holder)
            reply = holder.stdout.readline().strip()
            if not reply.startswith("OK "):
                fail(f"vellbrook-map: {reply!r}")
            maps[mapped] = holder
        stop.clear()
        threading.Thread(target=traffic, args=(games, stop), daemon=True).start()
        idle = socket.create_connection(("127.0.0.1", files))  # an open connection to show

        browser = Browser(chromium, profile)
        served = urllib.request.urlopen(urllib.request.Request(
            base, headers={"Accept-Language": want["accept"]}), timeout=5)
        if served.headers.get("Content-Language") != want["lang"]:
            fail(f"Content-Language {served.headers.get('Content-Language')!r} for {want['accept']!r}")
        browser.open(base, 1100, 420, want["accept"])
        for port in (games, files):
            wait_for(lambda: browser.evaluate(
                f"document.querySelector('tr[data-port=\"{port}\"]') !== null"),
                f"the page to show the mapping on {port}")
        cells = browser.evaluate(
            f"[...document.querySelector('tr[data-port=\"{files}\"]').cells].map(c => c.textContent)")
        if cells[1] != "127.0.0.1" or cells[2] != str(backend.port) or cells[3] != "relay":
            fail(f"row of {files}: {cells}")
        wait_for(lambda: browser.evaluate(
            f"document.querySelector('tr[data-port=\"{files}\"]').cells[5].textContent === '1'"),
            "the open connection to show")
        if browser.evaluate("document.getElementById('t-mappings').textContent") != "2":
            fail("the totals do not count two mappings")
        check_language(browser, want, files)
        # A few refreshes, so that the plot has points.
        time.sleep(args.traffic_seconds)
        points = browser.evaluate(
            f"document.querySelector('tr[data-port=\"{games}\"] polyline')"
            "?.getAttribute('points').split(' ').length ?? 0")
        if points < 3:
            fail(f"the throughput plot has {points} points")
        stop.set()
        browser.screenshot(os.path.join(args.out, "status-page" + want["suffix"] + ".png"))

        browser.viewport(390, 760, mobile=True)
        time.sleep(2.5)
        if browser.evaluate("document.querySelector('thead').offsetParent !== null"):
            fail("the phone layout still shows the table head")
        wide = browser.evaluate("document.documentElement.scrollWidth")
        if wide > 390:
            fail(f"the phone layout is {wide} px wide")
        browser.screenshot(os.path.join(args.out, "status-page-phone" + want["suffix"] + ".png"))
        browser.viewport(1100, 420, mobile=False)

        # End the second mapping from the page: the first click asks, the second ends.
        button = f"button[data-port=\"{files}\"]"
        browser.click(button)
        asked = browser.evaluate(f"document.querySelector('{button}').textContent")
        if asked != want["ask"].format(files):
            fail(f"the first click did not ask: {asked!r}")
        browser.click(button)
        holder = maps[files]
        try:
            status = holder.wait(timeout=15)
        except subprocess.TimeoutExpired:
            fail("vellbrook-map still holds the mapping ended from the page")
        said = holder.stdout.read()
        if status != 1 or "the server ended the mapping" not in said:
            fail(f"vellbrook-map ended with {status}: {said!r}")
        listed = json.load(urllib.request.urlopen(base + "api/mappings", timeout=5))
        if [m["mapped_port"] for m in listed] != [games]:
            fail(f"/api/mappings after the end: {listed}")
        wait_for(lambda: browser.evaluate(
            f"document.querySelector('tr[data-port=\"{files}\"]') === null"),
            "the ended mapping to leave the page")
        idle.close()
        print(f"ok ({want['lang']}): both mappings shown, {points} plot points, the mapping on {files} ended "
              f"from the page; screenshots in {args.out}")
        return 0
    finally:
        stop.set()
        if browser:
            browser.close()
        for process in reversed(processes):
            if process.poll() is None:
                process.terminate()
                try:
                    process.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    process.kill()
        shutil.rmtree(profile, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
