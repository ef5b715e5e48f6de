#!/usr/bin/python3
"""Reads the desktop app's window through AT-SPI, as a screen reader does.

  atspi_test.py APP FAKE_HELPER

Starts its own X server (Xvfb), runs under the private session bus that
dbus-run-session gives it, starts the accessibility bus (at-spi-bus-launcher),
then the real app in the installed layout with the fake helper beside it. It
walks the accessible tree in the idle, waiting, QR-ready and failed stages,
starts the flows with a second launch that hands its link to the running
window, and presses the window's buttons through AT-SPI actions.

Exit status 0 when every check holds, 1 on a failed check, 77 (skipped) only
when the AT-SPI stack itself cannot be started here.
"""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import warnings

# Atspi marks a few interface calls deprecated that have no other spelling in 2.46.
warnings.filterwarnings("ignore", category=DeprecationWarning)

SKIP = 77
WAIT = 60.0  # seconds: a safety net for slow machines, never a timing check

try:
    import gi

    gi.require_version("Atspi", "2.0")
    from gi.repository import Atspi, GLib
except (ImportError, ValueError) as error:
    print(f"SKIP: python3-pyatspi is not usable: {error}")
    sys.exit(SKIP)

FAILURES = []


def check(condition, what):
    print(("ok    " if condition else "FAIL  ") + what, flush=True)
    if not condition:
        FAILURES.append(what)
    return condition


def pump(seconds=0.05):
    end = time.monotonic() + seconds
    context = GLib.MainContext.default()
    while time.monotonic() < end:
        while context.pending():
            context.iteration(False)
        time.sleep(0.01)


def wait_for(condition, timeout=WAIT):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        try:
            value = condition()
        except GLib.Error:
            value = None
        if value:
            return value
        pump(0.1)
    return None


def stop(process, grace=10):
    if process is None or process.poll() is not None:
        return
    process.terminate()
    try:
        process.wait(grace)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


# --- the tree --------------------------------------------------------------------


def walk(node, depth=0):
    """Every accessible below node, read afresh (no cached children)."""
    yield node
    if depth > 40:
        return
    try:
        count = node.get_child_count()
    except GLib.Error:
        return
    for i in range(count):
        try:
            child = node.get_child_at_index(i)
        except GLib.Error:
            continue
        if child is not None:
            yield from walk(child, depth + 1)


def role(node):
    return node.get_role_name()


def showing(node):
    return node.get_state_set().contains(Atspi.StateType.SHOWING)


def texts_of(node):
    """Everything a reader can get as text from one object."""
    found = [node.get_name() or "", node.get_description() or ""]
    try:
        if "Text" in node.get_interfaces():
            found.append(Atspi.Text.get_text(node, 0, -1) or "")
    except GLib.Error:
        pass
    return found


def find_app(name):
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        if app is not None and app.get_name() == name:
            app.set_cache_mask(Atspi.Cache.NONE)
            return app
    return None


class Window:
    def __init__(self, app):
        self.app = app

    def nodes(self):
        self.app.clear_cache()
        return [n for n in walk(self.app) if showing(n) or n is self.app]

    def named(self, role_name, name):
        for node in self.nodes():
            if role(node) == role_name and node.get_name() == name:
                return node
        return None

    def wait_named(self, role_name, name):
        return wait_for(lambda: self.named(role_name, name))

    def press(self, name):
        button = self.wait_named("push button", name)
        if not check(button is not None, f"a push button named {name!r}"):
            return False
        names = [Atspi.Action.get_action_name(button, i).lower()
                 for i in range(Atspi.Action.get_n_actions(button))]
        if not check("press" in names, f"{name!r} can be pressed through AT-SPI ({names})"):
            return False
        return Atspi.Action.do_action(button, names.index("press"))


# --- announcements ---------------------------------------------------------------


class Announcements:
    """What the window's notification said, read as each one is shown."""

    def __init__(self):
        self.heard = []
        self.listener = Atspi.EventListener.new(self.on_event)
        self.listener.register("object:state-changed:showing")

    def on_event(self, event):
        try:
            if event.detail1 != 1 or event.source.get_role() != Atspi.Role.NOTIFICATION:
                return
            self.heard.append(event.source.get_name())
        except GLib.Error:
            pass

    def wait_for(self, text):
        return wait_for(lambda: any(h == text for h in self.heard))

    def wait_starting(self, text):
        return wait_for(lambda: any(h.startswith(text) for h in self.heard))


# --- checks per stage ------------------------------------------------------------


def common_checks(window, stage):
    nodes = window.nodes()
    unnamed = [role(n) for n in nodes
               if not n.get_name() and role(n) != "application"
               and (n.get_state_set().contains(Atspi.StateType.FOCUSABLE)
                    or role(n) in ("push button", "image", "password text", "text"))]
    check(not unnamed, f"{stage}: every control has a name, no decoration shows {unnamed}")
    controls = [n.get_name() for n in nodes if role(n) == "push button"]
    check(bool(controls), f"{stage}: push buttons {controls}")
    check(any(role(n) == "notification" for n in nodes), f"{stage}: the live region is there")


def idle_checks(window):
    common_checks(window, "idle")
    check(window.wait_named("frame", "Kivo Pair") is not None, "idle: the window is a frame")
    token = window.named("push button", "SDK トークンを発行する")
    check(token is not None and token.get_child_count() == 0,
          "idle: the token-page button is one named button")
    check(window.named("push button", "ペアリングをはじめる") is not None, "idle: start button")
    field = window.named("password text", "SDK トークン")
    check(field is not None, "idle: the token field is a named password field")
    if field is not None:
        check(bool(field.get_description()), "idle: the token field says what it takes")
        check(wait_for(lambda: field.get_state_set().contains(Atspi.StateType.FOCUSED)),
              "idle: the token field has the keyboard focus")
    check(window.named("label", "手順 0/3: 未開始") is not None, "idle: the steps say none began")


def main():
    if len(sys.argv) != 3:
        print(__doc__)
        return 2
    app_binary, fake_helper = sys.argv[1], sys.argv[2]
    for tool in ("Xvfb", "/usr/libexec/at-spi-bus-launcher"):
        if shutil.which(tool) is None:
            print(f"SKIP: {tool} is not installed")
            return SKIP
    if not os.environ.get("DBUS_SESSION_BUS_ADDRESS"):
        print("SKIP: no session bus (run under dbus-run-session)")
        return SKIP

    work = tempfile.mkdtemp(prefix="kivo-atspi-")
    processes = []
    helper_dir = os.path.join(work, "helper")
    try:
        os.chmod(work, 0o700)
        runtime = os.path.join(work, "runtime")
        os.makedirs(runtime, mode=0o700)
        os.makedirs(helper_dir)
        os.makedirs(os.path.join(work, "bin"))
        os.makedirs(os.path.join(work, "libexec", "KivoNimboPair"))
        app = os.path.join(work, "bin", "KivoNimboPair")
        shutil.copy(app_binary, app)
        helper = os.path.join(work, "libexec", "KivoNimboPair", "kivoseltra-pair")
        shutil.copy(fake_helper, helper)
        os.chmod(helper, 0o700)

        # An X server on a display it picks itself, so parallel runs never collide.
        read_fd, write_fd = os.pipe()
        xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", "1024x768x24",
             "-nolisten", "tcp"],
            pass_fds=(write_fd,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        processes.append(xvfb)
        os.close(write_fd)
        display = b""
        end = time.monotonic() + WAIT
        while not display.endswith(b"\n") and time.monotonic() < end and xvfb.poll() is None:
            display += os.read(read_fd, 16)
        os.close(read_fd)
        if not display.strip():
            print("SKIP: Xvfb did not start")
            return SKIP

        env = dict(os.environ)
        env.update({
            "DISPLAY": ":" + display.decode().strip(),
            "XDG_RUNTIME_DIR": runtime,
            "TMPDIR": work,
            "QT_QPA_PLATFORM": "xcb",
            "QT_LINUX_ACCESSIBILITY_ALWAYS_ON": "1",
            "QT_ACCESSIBILITY": "1",
            "KIVO_REDUCE_MOTION": "1",
            "KIVO_FAKE_HELPER_DIR": helper_dir,
        })
        os.environ.update({k: env[k] for k in ("DISPLAY", "XDG_RUNTIME_DIR")})

        bus = subprocess.Popen(["/usr/libexec/at-spi-bus-launcher", "--launch-immediately"],
                               env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        processes.append(bus)
        address = wait_for(lambda: subprocess.run(
            ["dbus-send", "--session", "--print-reply=literal", "--dest=org.a11y.Bus",
             "/org/a11y/bus", "org.a11y.Bus.GetAddress"],
            capture_output=True, text=True, env=env).stdout.strip(), timeout=20)
        if not address:
            print("SKIP: the accessibility bus did not start")
            return SKIP
        Atspi.init()
        announcements = Announcements()

        window_process = subprocess.Popen([app], env=env)
        processes.append(window_process)
        app_node = wait_for(lambda: find_app("KivoNimboPair"))
        if not check(app_node is not None, "the app shows up on the accessibility bus"):
            return 1
        window = Window(app_node)
        check(window.wait_named("password text", "SDK トークン") is not None,
              "idle: the window is read")
        idle_checks(window)

        def launch(link):
            # A second launch hands the link to the running window, then exits.
            # (Its exit status is not checked: a sanitizer build may add a leak report.)
            subprocess.run([app, link], env=env, timeout=WAIT, check=False)

        # waiting: the helper is ready and waits for a phone
        launch("kivonimbo-pair://pair?url=https://cloud.kivonimbo.example&code=ready"
               "&secret=s3cr3t-pair-value")
        # A cloud run says who receives the device's credentials.
        host = "接続先: cloud.kivonimbo.example"
        check(announcements.wait_for("スマホの Kivo アプリで操作しよう。" + host),
              "waiting: the stage change is announced with the backend's host")
        check(window.named("label", host) is not None, "waiting: the host is readable")
        check(window.named("label", "「デバイス」→ 右上の「＋」→ KB-mac を選ぶ") is not None,
              "waiting: the second step names the advertised device")
        tip = "見つからない・すぐ切れるときは？（直し方を見る）"
        common_checks(window, "waiting")
        for name in ("繋がらないときの直し方を見る", "すぐ切れるときの直し方", "キャンセル"):
            check(window.wait_named("push button", name) is not None, f"waiting: {name!r}")
        check(window.named("label", "手順 2/3: Bluetooth") is not None,
              "waiting: the steps say 2 of 3")
        countdown = [n for n in window.nodes() if (n.get_name() or "").startswith("残り時間 ")]
        check(len(countdown) == 1, "waiting: the countdown is readable on demand")
        # The countdown ticks every second without announcing itself.
        before = len(announcements.heard)
        pump(3.0)
        check(len(announcements.heard) == before, "waiting: no announcement per second")
        window.press("キャンセル")
        check(announcements.wait_for("Kivo とつなぐ"), "idle again: announced")
        check(window.wait_named("password text", "SDK トークン") is not None, "idle again")

        # waiting, after the helper's 20-second notice: the help tip appears
        launch("kivonimbo-pair://pair?url=https://cloud.kivonimbo.example&code=wait20"
               "&secret=s3cr3t-pair-value")
        check(announcements.wait_for(tip), "waiting: the help tip is announced when it appears")
        check(window.wait_named("push button", tip) is not None, "waiting: the tip is a button")
        window.press("キャンセル")
        check(window.wait_named("password text", "SDK トークン") is not None, "idle again")

        # QR ready: the helper printed a payload with credentials
        token = "kbst_qrok0000"
        launch(f"kivotazu-pair://pair?sdk_token={token}")
        check(announcements.wait_for("ペアリング完了！"), "QR ready: announced without emoji")
        card = window.wait_named("image", "KivoTazu アプリで読み取る QR コード")
        check(card is not None, "QR ready: the QR card is a named image")
        if card is not None:
            check("KivoTazu" in (card.get_description() or ""), "QR ready: and has a description")
        common_checks(window, "QR ready")
        leaked = [t for n in window.nodes() for t in texts_of(n)
                  if any(s in t for s in (token, "access_token", "eyJhbGci", "rt_9f8e", "{\""))]
        check(not leaked, f"QR ready: the payload is not exposed {leaked[:1]}")
        window.press("完了")
        check(window.wait_named("password text", "SDK トークン") is not None, "idle after 完了")

        # failed: the helper timed out
        before = len(announcements.heard)
        launch("kivonimbo-pair://pair?url=https://cloud.kivonimbo.example&code=fail"
               "&secret=s3cr3t-pair-value")
        check(announcements.wait_for("接続できませんでした。10分が経過しました。"
                                     "もう一度ペアリングを開始してください。" + host),
              "failed: the title, the failure message and the host are announced")
        check(window.named("label", host) is not None, "failed: the host stays readable")
        check(window.wait_named("push button", "やり直す") is not None, "failed: retry button")
        common_checks(window, "failed")
        check(window.named("label", "手順 0/3: 未開始") is not None, "failed: no step reached")
        window.press("やり直す")
        check(window.wait_named("password text", "SDK トークン") is not None, "idle after retry")
        print(f"heard: {announcements.heard[before:]}")

        stop(window_process)
        return 1 if FAILURES else 0
    finally:
        for process in reversed(processes):
            stop(process)
        # Helpers the fake started and a killed app could not stop.
        if os.path.isdir(helper_dir):
            for name in os.listdir(helper_dir):
                if name.startswith("started."):
                    try:
                        os.kill(int(name.split(".", 1)[1]), signal.SIGTERM)
                    except (ValueError, ProcessLookupError):
                        pass
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    status = main()
    if FAILURES:
        print(f"{len(FAILURES)} check(s) failed: {FAILURES}")
    sys.exit(status)
