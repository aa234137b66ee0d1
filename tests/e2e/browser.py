"""Headless Chromium driven over its DevTools pipe, with nothing but the standard library:
one browser for a whole test file, pages opened, measured and photographed in it."""

import base64
import fcntl
import json
import os
import shutil
import subprocess
import tempfile
import threading

CHROMIUM = shutil.which("chromium")


class Browser:
    def __init__(self, tmp_base, timeout=60.0):
        self.timeout = timeout
        self._profile = tempfile.TemporaryDirectory(prefix="qn-chromium-", dir=tmp_base)
        to_chrome_r, self._to_chrome = os.pipe()
        self._from_chrome, from_chrome_w = os.pipe()
        # Chromium reads commands on fd 3 and writes answers on fd 4; numbers above those
        # keep the two moves in the child from overwriting each other.
        high_r = fcntl.fcntl(to_chrome_r, fcntl.F_DUPFD, 10)
        high_w = fcntl.fcntl(from_chrome_w, fcntl.F_DUPFD, 10)
        for fd in (to_chrome_r, from_chrome_w):
            os.close(fd)

        def child_fds():
            os.dup2(high_r, 3)
            os.dup2(high_w, 4)

        self.proc = subprocess.Popen(
            [CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
             "--hide-scrollbars", f"--user-data-dir={self._profile.name}",
             "--remote-debugging-pipe", "about:blank"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            pass_fds=(3, 4, high_r, high_w), preexec_fn=child_fds)
        os.close(high_r)
        os.close(high_w)
        self._next = 0
        self._answers = {}
        self._arrived = threading.Condition()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        target = self.call("Target.createTarget", url="about:blank")["targetId"]
        self.session = self.call("Target.attachToTarget", targetId=target,
                                 flatten=True)["sessionId"]
        self.call("Page.enable", session=self.session)

    def _read(self):
        buf = b""
        while True:
            chunk = os.read(self._from_chrome, 65536)
            if not chunk:
                break
            buf += chunk
            while b"\0" in buf:
                msg, buf = buf.split(b"\0", 1)
                m = json.loads(msg)
                if "id" in m:
                    with self._arrived:
                        self._answers[m["id"]] = m
                        self._arrived.notify_all()
        with self._arrived:
            self._answers[None] = {"error": "the browser went away"}
            self._arrived.notify_all()

    def call(self, method, session=None, **params):
        self._next += 1
        mid = self._next
        msg = {"id": mid, "method": method, "params": params}
        if session:
            msg["sessionId"] = session
        os.write(self._to_chrome, json.dumps(msg).encode() + b"\0")
        with self._arrived:
            ok = self._arrived.wait_for(lambda: mid in self._answers or None in self._answers,
                                        self.timeout)
            assert ok, f"no answer to {method}"
            m = self._answers.pop(mid, None) or self._answers[None]
        assert "error" not in m, (method, m["error"])
        return m["result"]

    def page(self, method, **params):
        return self.call(method, session=self.session, **params)

    def evaluate(self, expression):
        """The value of expression in the page; a promise is waited for."""
        r = self.page("Runtime.evaluate", expression=expression, returnByValue=True,
                      awaitPromise=True)
        assert "exceptionDetails" not in r, r["exceptionDetails"]
        return r["result"].get("value")

    def open(self, url, width=1200, height=900, dark=False):
        """Loads url in a window of that size and colour scheme, once its script has run."""
        self.page("Emulation.setDeviceMetricsOverride", width=width, height=height,
                  deviceScaleFactor=1, mobile=False)
        self.page("Emulation.setEmulatedMedia", features=[
            {"name": "prefers-color-scheme", "value": "dark" if dark else "light"}])
        # The document before has the mark; the one navigated to has not.
        self.evaluate("window.qnOld = true")
        self.page("Page.navigate", url=url)
        self.evaluate("new Promise(function (done) { (function look() {"
                      " if (!window.qnOld && document.readyState === 'complete') done();"
                      " else setTimeout(look, 20); })(); })")

    def screenshot(self, path):
        data = self.page("Page.captureScreenshot", format="png", captureBeyondViewport=True)
        path.write_bytes(base64.b64decode(data["data"]))

    def close(self):
        try:
            self.call("Browser.close")
        except AssertionError:
            pass
        os.close(self._to_chrome)
        try:
            self.proc.wait(20)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(20)
        os.close(self._from_chrome)
        self._profile.cleanup()
