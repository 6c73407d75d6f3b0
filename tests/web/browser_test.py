#!/usr/bin/python3
"""The dacq-web page in headless chromium during a simulated run.

Starts a run of two simulated boards delivering to ts-receiver with dacq-web
on a free port, loads the page with the token in the address's fragment,
sees the per-board rates change, sees a spectrum drawn, presses Stop and sees
the state change. Keeps screenshots of the page in the artefacts folder and
checks that they are not blank.

  browser_test.py --bin BUILD/bin --artefacts DIR
"""
import argparse
import fcntl
import os
import random
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

from PIL import Image
from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import Select


_reserved = []  # descriptors of the lock files of the ports this test holds, open until it ends


def reserve(port):
    """Takes the lock the C++ tests take on ports port..port+9, or returns False."""
    try:
        fd = os.open("/tmp/dacq-test-ports-%d.lock" % port, os.O_RDONLY | os.O_CREAT | os.O_CLOEXEC, 0o644)
    except OSError:
        return False
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except OSError:
        os.close(fd)
        return False
    _reserved.append(fd)
    return True


def free_port():
    """A port of 20000..32759 that can be bound now (below the ephemeral range),
    with the two after it, reserved against the other tests' draws."""
    for _ in range(200):
        port = random.randrange(20000, 32760, 10)
        ok = True
        for p in (port, port + 1, port + 2):
            with socket.socket() as s:
                s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                try:
                    s.bind(("127.0.0.1", p))
                except OSError:
                    ok = False
        if ok and reserve(port):
            return port
    raise RuntimeError("no free port")


def wait_for(what, pred, seconds=20):
    """Waits until pred() gives a true value; fails the test with what otherwise."""
    deadline = time.monotonic() + seconds
    last = None
    while time.monotonic() < deadline:
        try:
            last = pred()
            if last:
                return last
        except Exception as e:  # the page may be between two updates
            last = e
        time.sleep(0.2)
    raise AssertionError("%s (last seen: %r)" % (what, last))


def check_not_blank(path):
    """A screenshot that shows a page: many colours, and much of it not the background."""
    with Image.open(path) as img:
        rgb = img.convert("RGB")
        colours = rgb.getcolors(maxcolors=1 << 20) or []
        background = max(colours)[1] if colours else None
        pixels = rgb.width * rgb.height
        drawn = sum(n for n, c in colours if c != background)
    assert len(colours) > 50, "%s has only %d colours" % (path, len(colours))
    assert drawn > pixels // 20, "%s is nearly all one colour" % path


class Run:
    """vuvivi-dacq with two simulated boards, ts-receiver and dacq-web in a fresh runtime folder."""

    def __init__(self, bindir, base):
        self.bin = bindir
        self.base = base
        self.env = dict(os.environ, VUVIVI_RUNTIME_DIR=os.path.join(base, "rt"))
        self.env.pop("RUZURAR_SIM", None)
        self.procs = []

    def tool(self, *args):
        r = subprocess.run([os.path.join(self.bin, args[0])] + list(args[1:]), env=self.env,
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=30)
        assert r.returncode == 0, "%s: %s" % (" ".join(args), r.stdout)
        return r.stdout

    def spawn(self, name, args, extra_env=None):
        env = dict(self.env, **(extra_env or {}))
        out = open(os.path.join(self.base, name + ".log"), "w")
        p = subprocess.Popen([os.path.join(self.bin, args[0])] + args[1:], env=env, stdout=out,
                             stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        self.procs.append(p)
        return p

    def log(self, name):
        with open(os.path.join(self.base, name + ".log")) as f:
            return f.read()

    def start(self):
        ports = free_port()
        self.spawn("receiver", ["ts-receiver", "--base-port", str(ports), "--streams", "2"])
        self.tool("dacq-spectra", "create", "b1c0_V1", "4096")
        self.tool("dacq-spectra", "create", "pattern", "16384")
        for name, value in [("TS_Port", ports), ("Format_Option", 4), ("DACQ_TxEnable", 1),
                            ("DACQ_HistEnable", 1), ("DACQ_UseReadOutThreads", 1), ("DACQ_PushEnable", 10)]:
            self.tool("dacq-exec", "set", name, str(value))
        self.tool("dacq-exec", "set-string", "TS_Server", "127.0.0.1")
        self.spawn("dacq", ["vuvivi-dacq"], {"RUZURAR_SIM": "devices=0,1;rate=2000;seed=9"})
        wait_for("vuvivi-dacq ready", lambda: "all ready to start" in self.log("dacq"))
        for action in (["reset"], ["setup"], ["define-spectrum", "pattern 0 0 0 0"],
                       ["define-spectrum", "b1c0_V1 1 0 0 4"], ["go"]):
            self.tool("dacq-exec", *action)
        for _ in range(5):  # a port another process takes meanwhile is given up for another
            self.web_port = free_port()
            web = self.spawn("web", ["dacq-web", "--listen", "127.0.0.1:%d" % self.web_port])
            wait_for("dacq-web serving or ended",
                     lambda: web.poll() is not None or "dacq-web: serving" in self.log("web"))
            if web.poll() is None:
                break
            assert "cannot listen" in self.log("web"), self.log("web")
        token_file = os.path.join(self.env["VUVIVI_RUNTIME_DIR"], "web-%d.token" % self.web_port)
        assert "dacq-web: serving" in self.log("web"), self.log("web")
        with open(token_file) as f:
            self.token = f.read().strip()

    def stop(self):
        for p in reversed(self.procs):
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
                try:
                    p.wait(10)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()


def browser(profile):
    opts = webdriver.ChromeOptions()
    opts.binary_location = shutil.which("chromium") or "/usr/bin/chromium"
    for flag in ("--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 "--window-size=1400,1250", "--user-data-dir=" + profile):
        opts.add_argument(flag)
    if os.geteuid() == 0:
        opts.add_argument("--no-sandbox")
    service = Service(shutil.which("chromedriver") or "/usr/bin/chromedriver")
    return webdriver.Chrome(service=service, options=opts)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", required=True)
    ap.add_argument("--artefacts", required=True)
    args = ap.parse_args()
    os.makedirs(args.artefacts, exist_ok=True)
    base = tempfile.mkdtemp(prefix="dacq-web-browser-")
    run = Run(args.bin, base)
    driver = None
    try:
        run.start()
        driver = browser(os.path.join(base, "profile"))
        origin = "http://127.0.0.1:%d" % run.web_port
        driver.get(origin + "/#token=" + run.token)
        state = lambda: driver.find_element(By.ID, "state").text
        wait_for("the page shows the run Going", lambda: state() == "Going")
        assert run.token not in driver.current_url, "the token stays in the address"

        # The per-board rates: both boards count, and what board 1 shows changes.
        def board_row(b):
            return driver.find_element(By.CSS_SELECTOR, "#boards tr[data-board='%d']" % b).text
        first = wait_for("board 1 counting", lambda: board_row(1))
        wait_for("board 2 counting", lambda: board_row(2))
        wait_for("board 1's figures change", lambda: board_row(1) != first)
        wait_for("the strip chart fills",
                 lambda: int(driver.find_element(By.ID, "chart-events").get_attribute("data-samples") or 0) >= 3)

        # A spectrum, picked as a person would, is drawn with its counts.
        wait_for("the spectrum list", lambda: len(driver.find_elements(By.CSS_SELECTOR, "#spectrum-name option")) >= 3)
        Select(driver.find_element(By.ID, "spectrum-name")).select_by_value("b1c0_V1")
        chart = driver.find_element(By.ID, "spectrum-chart")
        wait_for("a spectrum drawn", lambda: chart.get_attribute("data-bins") == "4096" and
                 int(chart.get_attribute("data-total") or 0) > 0)
        painted = wait_for("the spectrum's curve painted", lambda: driver.execute_script("""
            const c = document.querySelector('#spectrum-chart canvas');
            const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
            let blue = 0;
            for (let i = 0; i < d.length; i += 4) if (d[i + 2] > 150 && d[i] < 80 && d[i + 3] > 100) blue++;
            return blue;"""))
        assert painted > 20, "only %d pixels of the spectrum's curve" % painted
        assert "total" in driver.find_element(By.ID, "spectrum-info").text

        # Dragging across the plot zooms in: the view's own total appears and
        # the cursor reads a channel and the peak near it.
        over = driver.find_element(By.CSS_SELECTOR, "#spectrum-chart .u-over")
        ActionChains(driver).move_to_element_with_offset(over, -over.size["width"] // 2 + 10, 0) \
            .click_and_hold().move_by_offset(over.size["width"] // 3, 0).release().perform()
        wait_for("the zoomed view's total", lambda: "in view" in driver.find_element(By.ID, "spectrum-info").text)
        ActionChains(driver).move_to_element_with_offset(over, -over.size["width"] // 2 + 40, 0).perform()
        wait_for("the cursor's channel and peak",
                 lambda: "peak near it: channel" in driver.find_element(By.ID, "spectrum-cursor").text)
        driver.find_element(By.ID, "spectrum-log").click()
        wait_for("the log scale drawn", lambda: chart.get_attribute("data-scale") == "log" and
                 chart.get_attribute("data-bins") == "4096")

        # Everything the page loaded came from dacq-web itself.
        loaded = driver.execute_script("return performance.getEntriesByType('resource').map(e => e.name)")
        foreign = [u for u in loaded if not u.startswith(origin + "/")]
        assert not foreign, "the page fetched %r" % foreign

        shot = os.path.join(args.artefacts, "web-page-going.png")
        driver.save_screenshot(shot)
        check_not_blank(shot)

        # Stop: the reply says done and the state changes.
        driver.find_element(By.CSS_SELECTOR, "button[data-action='stop']").click()
        wait_for("the reply to Stop", lambda: "stop: done" in driver.find_element(By.ID, "reply").text)
        wait_for("the page shows the run stopped", lambda: state() == "Reset/Stopped")
        assert "VUVIVI state now Stopped" in run.log("dacq")
        shot = os.path.join(args.artefacts, "web-page-stopped.png")
        driver.save_screenshot(shot)
        check_not_blank(shot)
        print("browser test passed; screenshots in %s" % args.artefacts)
        return 0
    except Exception as e:
        print("browser test failed: %s" % e, file=sys.stderr)
        for name in ("web", "dacq", "receiver"):
            try:
                print("--- %s.log\n%s" % (name, run.log(name)[-3000:]), file=sys.stderr)
            except OSError:
                pass
        if driver:
            try:
                driver.save_screenshot(os.path.join(args.artefacts, "web-page-failed.png"))
            except Exception:
                pass
        return 1
    finally:
        if driver:
            driver.quit()
        run.stop()
        shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
