#!/usr/bin/env python3
"""Checks the cohort report of the local cohort test in headless Chromium, as a person would use it.

    report-in-browser.py REPORT.html [--screenshot FILE.png] [--width PIXELS]

Chromium (Debian's chromium, found on PATH) loads the page from its file; the script drives it over the
DevTools protocol on a pipe (--remote-debugging-pipe, no network port), clicks column headers with the mouse
and reads the page back: the table sorts by the clicked column, ascending then descending, with empty cells
last; every thumbnail loads; the failed and flagged pairs are listed at the top. With --screenshot it also
writes a picture of the whole page. Status 77 (a skip) when no Chromium is found.
"""

import argparse
import base64
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.parse


class Browser:
    """Headless Chromium with one page, driven over the DevTools protocol on file descriptors 3 and 4."""

    def __init__(self, executable, width):
        self.profile = tempfile.TemporaryDirectory(prefix="regtool-chromium-")
        to_browser_read, self.to_browser = os.pipe()
        self.from_browser, from_browser_write = os.pipe()

        def connect_pipes():
            # Copied out of the way first: a pipe may already be 3 or 4, and dup2 onto itself would keep its
            # close-on-exec flag.
            reading, writing = os.dup(to_browser_read), os.dup(from_browser_write)
            os.dup2(reading, 3)
            os.dup2(writing, 4)

        arguments = [executable, "--headless=new", "--remote-debugging-pipe", "--disable-gpu", "--no-first-run",
                     "--no-default-browser-check", "--disable-extensions", "--disable-dev-shm-usage",
                     f"--user-data-dir={self.profile.name}", f"--window-size={width},900"]
        if os.geteuid() == 0:
            # Chromium's sandbox refuses to run as root.
            arguments.append("--no-sandbox")
        self.process = subprocess.Popen(arguments + ["about:blank"], preexec_fn=connect_pipes, close_fds=False,
                                        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)
        os.close(to_browser_read)
        os.close(from_browser_write)
        self.buffer = b""
        self.next_id = 0
        self.events = []
        target = self.call("Target.createTarget", url="about:blank")["targetId"]
        self.session = self.call("Target.attachToTarget", targetId=target, flatten=True)["sessionId"]
        self.call("Page.enable", session=True)
        self.call("Emulation.setDeviceMetricsOverride", session=True, width=width, height=900,
                  deviceScaleFactor=1, mobile=False)

    def close(self):
        try:
            self.call("Browser.close")
        except (OSError, RuntimeError):
            pass
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        os.close(self.to_browser)
        os.close(self.from_browser)
        self.profile.cleanup()

    def _read_message(self, deadline):
        while b"\0" not in self.buffer:
            if time.monotonic() > deadline:
                raise RuntimeError("Chromium did not answer in time")
            chunk = os.read(self.from_browser, 1 << 16)
            if not chunk:
                raise RuntimeError("Chromium closed its DevTools pipe")
            self.buffer += chunk
        message, self.buffer = self.buffer.split(b"\0", 1)
        return json.loads(message)

    def call(self, method, session=False, timeout=60, **params):
        self.next_id += 1
        message = {"id": self.next_id, "method": method, "params": params}
        if session:
            message["sessionId"] = self.session
        os.write(self.to_browser, json.dumps(message).encode() + b"\0")
        deadline = time.monotonic() + timeout
        while True:
            answer = self._read_message(deadline)
            if answer.get("id") == self.next_id:
                if "error" in answer:
                    raise RuntimeError(f"{method}: {answer['error']}")
                return answer.get("result", {})
            self.events.append(answer)

    def wait_for_event(self, method, timeout=60):
        deadline = time.monotonic() + timeout
        while True:
            for index, event in enumerate(self.events):
                if event.get("method") == method:
                    return self.events.pop(index)
            self.events.append(self._read_message(deadline))

    def evaluate(self, expression):
        result = self.call("Runtime.evaluate", session=True, expression=expression, returnByValue=True,
                           awaitPromise=True)
        if "exceptionDetails" in result:
            raise RuntimeError(f"{expression}: {result['exceptionDetails']}")
        return result["result"].get("value")

    def click(self, selector):
        """A left click of the mouse at the centre of the element."""
        box = self.evaluate(f"(() => {{ const e = document.querySelector({json.dumps(selector)}); "
                            "e.scrollIntoView(); const r = e.getBoundingClientRect(); "
                            "return [r.left + r.width / 2, r.top + r.height / 2]; })()")
        for kind in ("mousePressed", "mouseReleased"):
            self.call("Input.dispatchMouseEvent", session=True, type=kind, x=box[0], y=box[1], button="left",
                      clickCount=1)


def column_values(browser, column):
    return browser.evaluate(
        "Array.from(document.querySelectorAll('#cohort tbody tr')).map(row => "
        f"row.cells[{column}].dataset.value)")


def check_sorted(values, ascending, numeric):
    present = [value for value in values if value != ""]
    assert values[: len(present)] == present, f"empty cells come last: {values}"
    keys = [float(value) for value in present] if numeric else present
    expected = sorted(keys, reverse=not ascending)
    assert keys == expected, f"{'ascending' if ascending else 'descending'} order expected: {keys}"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("report")
    parser.add_argument("--screenshot")
    parser.add_argument("--width", type=int, default=1300)
    args = parser.parse_args()
    executable = shutil.which("chromium") or shutil.which("chromium-browser")
    if executable is None:
        print("SKIPPED: no chromium on PATH (Debian's package chromium)")
        return 77

    browser = Browser(executable, args.width)
    try:
        url = "file://" + urllib.parse.quote(os.path.abspath(args.report))
        browser.call("Page.navigate", session=True, url=url)
        browser.wait_for_event("Page.loadEventFired")

        headers = browser.evaluate("Array.from(document.querySelectorAll('#cohort th')).map(h => h.dataset.column)")
        ids = column_values(browser, headers.index("id"))
        statuses = column_values(browser, headers.index("status"))
        assert len(ids) == 6, ids
        assert statuses[:2] == ["failed", "failed"], f"failed pairs first: {list(zip(ids, statuses))}"
        attention = browser.evaluate("Array.from(document.querySelectorAll('#attention li strong'))"
                                     ".map(e => e.textContent)")
        assert attention == ["missing", "flat", "inverted"], attention

        # Every thumbnail has loaded: the QA pictures are 768 x 512.
        images = browser.evaluate("Array.from(document.querySelectorAll('img.thumbnail'))"
                                  ".map(i => [i.complete, i.naturalWidth, i.naturalHeight])")
        assert len(images) == 4 and all(image == [True, 768, 512] for image in images), images

        for column, numeric in (("ncc_after", True), ("id", False), ("mi_before", True)):
            index = headers.index(column)
            for ascending in (True, False):
                browser.click(f"#cohort th[data-column='{column}']")
                state = browser.evaluate(f"document.querySelectorAll('#cohort th')[{index}].getAttribute('aria-sort')")
                assert state == ("ascending" if ascending else "descending"), (column, state)
                check_sorted(column_values(browser, index), ascending, numeric)
        # Sorting moves whole rows: each id keeps its own NCC.
        after_sorting = dict(zip(column_values(browser, headers.index("id")),
                                 column_values(browser, headers.index("ncc_after"))))
        assert len(after_sorting) == 6 and after_sorting["missing"] == "", after_sorting

        if args.screenshot:
            # Back to the report's own order (failed and flagged pairs first) for the picture.
            browser.call("Page.reload", session=True)
            browser.wait_for_event("Page.loadEventFired")
            height = browser.evaluate("document.documentElement.scrollHeight")
            browser.call("Emulation.setDeviceMetricsOverride", session=True, width=args.width, height=height,
                         deviceScaleFactor=1, mobile=False)
            shot = browser.call("Page.captureScreenshot", session=True, format="png")
            with open(args.screenshot, "wb") as stream:
                stream.write(base64.b64decode(shot["data"]))
    finally:
        browser.close()
    print(f"report-in-browser: the report loads, sorts and shows its {len(images)} thumbnails in "
          f"{os.path.basename(executable)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
