#!/usr/bin/env python3
"""The README's run command, as a user types it: `scripts/run --no-window` from the checkout, in
a throw-away home. It installs what is missing, builds and starts the program; the test waits
for the UI address the program prints, signs in through it, fetches the page, stops the program
with SIGTERM and expects exit code 0.

    readme_run.py ROOT [DEADLINE_SECONDS]

Everything the run command prints is passed through, so a failing build reads as it would on a
user's screen. The compiler cache stays the machine's one (CCACHE_DIR), not the throw-away
home's, so the build shares it with the test build.
"""
import http.client
import os
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.parse

UI_LINE = re.compile(rb"^KORVALEN_UI=(\S+)$")


def fail(message, output=b""):
    if output:
        tail = output.decode(errors="replace").splitlines()[-40:]
        print("--- the last lines of the run command:\n" + "\n".join(tail))
    print(f"readme_run: {message}")
    sys.exit(1)


def ccache_dir():
    """The machine's compiler cache, found before HOME changes."""
    if os.environ.get("CCACHE_DIR"):
        return os.environ["CCACHE_DIR"]
    try:
        out = subprocess.run(["ccache", "-k", "cache_dir"], capture_output=True, text=True, check=True)
        return out.stdout.strip() or None
    except (OSError, subprocess.CalledProcessError):
        return None


def throwaway_env(home_root):
    env = dict(os.environ)
    cache = ccache_dir()
    if cache:
        env["CCACHE_DIR"] = cache
    home = os.path.join(home_root, "home")
    env.update(
        HOME=home,
        XDG_DATA_HOME=os.path.join(home, ".local", "share"),
        XDG_CONFIG_HOME=os.path.join(home, ".config"),
        XDG_RUNTIME_DIR=os.path.join(home_root, "runtime"),
        NO_COLOR="1",
    )
    for var in ("APPDATA", "USERPROFILE", "XDG_CACHE_HOME", "XDG_VIDEOS_DIR"):
        env.pop(var, None)
    # Never the real service: a closed loopback port unless the caller names another.
    env.setdefault("KORVALEN_API_BASE", "http://127.0.0.1:9/api")
    env.setdefault("KORVALEN_WEB_BASE", "http://127.0.0.1:9")
    env.setdefault("KORVALEN_REALTIME_URL", "ws://127.0.0.1:9")
    os.makedirs(home)
    os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700)
    return env


def wait_for_address(proc, deadline):
    """Passes the run command's output through until the program prints its UI address."""
    output = b""
    pending = b""
    fd = proc.stdout.fileno()
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            fail("no UI address before the deadline", output)
        ready, _, _ = select.select([fd], [], [], left)
        if not ready:
            continue
        chunk = os.read(fd, 65536)
        if not chunk:
            code = proc.wait()
            fail(f"the run command ended with exit code {code} before printing the UI address", output)
        output += chunk
        sys.stdout.buffer.write(chunk)
        sys.stdout.flush()
        pending += chunk
        *lines, pending = pending.split(b"\n")
        for line in lines:
            m = UI_LINE.match(line.rstrip(b"\r"))
            if m:
                return m.group(1).decode(), output


def fetch_page(url):
    """Signs in through the one-time address and reads the page with the session it sets."""
    parts = urllib.parse.urlsplit(url)
    conn = http.client.HTTPConnection(parts.hostname, parts.port, timeout=60)
    conn.request("GET", parts.path + ("?" + parts.query if parts.query else ""))
    res = conn.getresponse()
    res.read()
    cookie = res.getheader("Set-Cookie") or ""
    if res.status not in (302, 303) or not cookie.startswith("korvalen_session="):
        fail(f"the UI address answered {res.status} with cookie {cookie!r}; expected a redirect that signs in")
    conn.request("GET", res.getheader("Location") or "/", headers={"Cookie": cookie.split(";")[0]})
    page = conn.getresponse()
    body = page.read()
    conn.close()
    if page.status != 200 or b'<div id="app"' not in body:
        fail(f"the page answered {page.status}: {body[:200]!r}")
    return len(body)


def main():
    root = os.path.abspath(sys.argv[1])
    budget = float(sys.argv[2]) if len(sys.argv) > 2 else 1200
    deadline = time.monotonic() + budget
    scratch = tempfile.mkdtemp(prefix="korvalen-readme-run-")
    proc = None
    try:
        env = throwaway_env(scratch)
        print(f"readme_run: scripts/run --no-window in {root}, HOME={env['HOME']}", flush=True)
        proc = subprocess.Popen([os.path.join(root, "scripts", "run"), "--no-window"], cwd=root, env=env,
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                start_new_session=True)
        url, output = wait_for_address(proc, deadline)
        size = fetch_page(url)
        print(f"readme_run: {url.split('?')[0]} served the page ({size} bytes)", flush=True)
        data = os.path.join(env["XDG_DATA_HOME"], "Korvalen")
        if not os.path.isdir(os.path.join(data, "logs")):
            fail(f"no data folder with logs at {data}: the program did not use the throw-away home", output)
        # scripts/run ends in exec, so its process is the program now.
        proc.send_signal(signal.SIGTERM)
        try:
            rest, _ = proc.communicate(timeout=max(1.0, min(120.0, deadline - time.monotonic())))
        except subprocess.TimeoutExpired:
            fail("the program did not end within 120 s of SIGTERM", output)
        sys.stdout.buffer.write(rest or b"")
        if proc.returncode != 0:
            fail(f"the program ended with exit code {proc.returncode} after SIGTERM", output + (rest or b""))
        print("readme_run: the program ended with exit code 0 after SIGTERM")
        return 0
    finally:
        if proc is not None and proc.poll() is None:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
