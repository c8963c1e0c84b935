#!/usr/bin/env python3
"""The page in preview mode in headless Chromium: a build with a preview
password, served from loopback, signed in with that password; a wrong one is
refused; the password change; the wizard's "Skip for now" leads to the layout
with the preview banner.

    preview_test.py UI_DIR"""
import functools
import http.server
import os
import secrets
import shutil
import subprocess
import sys
import tempfile
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import page_support as ps  # noqa: E402

from selenium import webdriver  # noqa: E402
from selenium.webdriver.chrome.service import Service  # noqa: E402

CHROMIUM = shutil.which("chromium") or "/usr/bin/chromium"
CHROMEDRIVER = shutil.which("chromedriver") or "/usr/bin/chromedriver"


def build_preview(ui_dir, out_dir, password):
    env = dict(os.environ, PALVEX_PREVIEW_PASSWORD=password)
    vite = os.path.join(ui_dir, "node_modules", ".bin", "vite")
    subprocess.run([vite, "build", "--outDir", out_dir, "--emptyOutDir", "--logLevel", "warn"],
                   cwd=ui_dir, env=env, check=True, timeout=300)


def serve(root):
    handler = functools.partial(QuietHandler, directory=root)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


def chromium(profile):
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for arg in ["--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
                f"--user-data-dir={profile}", "--window-size=1360,880"]:
        options.add_argument(arg)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    return webdriver.Chrome(service=Service(CHROMEDRIVER), options=options)


def main():
    ui_dir = os.path.abspath(sys.argv[1])
    for tool in (CHROMIUM, CHROMEDRIVER, os.path.join(ui_dir, "node_modules", ".bin", "vite")):
        if not os.path.exists(tool):
            ps.skip(f"{tool} is missing")
    out = ps.output_dir("page-preview")
    password = "preview-" + secrets.token_hex(6)
    with tempfile.TemporaryDirectory() as work:
        build_preview(ui_dir, os.path.join(work, "dist"), password)
        server = serve(os.path.join(work, "dist"))
        driver = chromium(os.path.join(work, "profile"))
        try:
            page = ps.Page(driver, out)
            driver.get(f"http://127.0.0.1:{server.server_address[1]}/")
            page.text_shown("Welcome back")
            assert page.value("Username") == "palvex", page.value("Username")

            page.type("Password", "not-the-password")
            page.click("Sign in")
            page.text_shown("The username or password is incorrect.")

            page.type("Password", password)
            page.click("Sign in")
            page.text_shown("Change the first password")
            page.type("Current password", password)
            page.type("New password", "a-new-preview-secret")
            page.click("Change password")

            page.text_shown("Set up this desk")
            page.text_shown("Palvex API")
            page.shot("preview-wizard")
            page.click("Skip for now")

            page.text_shown("Preview — open the Palvex System desktop app to connect devices and APIs.")
            page.text_shown("Internet: Offline")
            page.button("Logout")
            page.shot("preview-layout")
            page.click("Logout")
            page.text_shown("Welcome back")
        finally:
            driver.quit()
            server.shutdown()
    print("1 passed, 0 failed")


if __name__ == "__main__":
    main()
