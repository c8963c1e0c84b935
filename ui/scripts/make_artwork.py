#!/usr/bin/env python3
"""Draws the page's own artwork: the 512 x 512 application mark and the four
1448 x 1086 sign-in pictures. Each is an SVG scene drawn here, rasterised to
PNG by headless Chromium (Debian's chromium package). Run from anywhere:

    python3 ui/scripts/make_artwork.py

It rewrites ui/src/assets/palvex-icon.png and ui/public/visuals/visuals0N.png.
"""
import math
import os
import random
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
UI = os.path.dirname(HERE)

GREEN = "#1e4636"
GREEN_2 = "#2f6a50"
GREEN_3 = "#4f8a6c"
SAGE = "#9dbfa9"
CREAM = "#f7f4ee"
SAND = "#e9dfcf"
CLAY = "#c98a5b"
AMBER = "#d9a13b"
INK = "#1c1917"

# The letter mark "P" as a path on a 32 x 32 grid (as in favicon.svg).
P_PATH = "M11 24V8h6.2c3.6 0 5.8 2 5.8 5.1s-2.2 5.1-5.8 5.1H14.6V24z M14.6 15.3h2.4c1.6 0 2.5-.8 2.5-2.2s-.9-2.2-2.5-2.2h-2.4z"


def mark():
    return f"""<svg xmlns="http://www.w3.org/2000/svg" width="512" height="512" viewBox="0 0 512 512">
  <defs>
    <linearGradient id="g" x1="0" y1="0" x2="1" y2="1">
      <stop offset="0" stop-color="{GREEN_2}"/><stop offset="1" stop-color="{GREEN}"/>
    </linearGradient>
  </defs>
  <rect width="512" height="512" rx="128" fill="url(#g)"/>
  <circle cx="256" cy="256" r="178" fill="none" stroke="{SAGE}" stroke-opacity="0.35" stroke-width="10"/>
  <path d="M256 78a178 178 0 0 1 178 178" fill="none" stroke="{AMBER}" stroke-width="10" stroke-linecap="round"/>
  <g transform="translate(256 262) scale(13) translate(-17 -16)"><path d="{P_PATH}" fill="{CREAM}"/></g>
</svg>"""


def frame(body, bg_top, bg_bottom):
    return f"""<svg xmlns="http://www.w3.org/2000/svg" width="1448" height="1086" viewBox="0 0 1448 1086">
  <defs>
    <linearGradient id="bg" x1="0" y1="0" x2="0" y2="1">
      <stop offset="0" stop-color="{bg_top}"/><stop offset="1" stop-color="{bg_bottom}"/>
    </linearGradient>
    <radialGradient id="glow" cx="0.7" cy="0.2" r="0.7">
      <stop offset="0" stop-color="#ffffff" stop-opacity="0.35"/><stop offset="1" stop-color="#ffffff" stop-opacity="0"/>
    </radialGradient>
  </defs>
  <rect width="1448" height="1086" fill="url(#bg)"/>
  <rect width="1448" height="1086" fill="url(#glow)"/>
  {body}
</svg>"""


def scene_terminal():
    # The reception: a face terminal on its stand, a scan frame on its screen.
    rnd = random.Random(1)
    tiles = "".join(
        f'<rect x="{x}" y="{820 + (x // 160) % 2 * 0}" width="150" height="266" fill="{SAND}" opacity="{0.35 + rnd.random() * 0.25:.2f}"/>'
        for x in range(0, 1448, 160))
    plant = "".join(
        f'<path d="M1180 790 q{dx} -{h} {dx * 2} -{h + 40}" stroke="{GREEN_3}" stroke-width="16" fill="none" stroke-linecap="round"/>'
        for dx, h in [(-60, 180), (-30, 240), (0, 280), (30, 230), (60, 170)])
    body = f"""
  <rect x="0" y="800" width="1448" height="286" fill="{SAND}"/>{tiles}
  <rect x="120" y="170" width="420" height="300" rx="24" fill="{CREAM}" opacity="0.5"/>
  <rect x="150" y="200" width="360" height="16" rx="8" fill="{GREEN}" opacity="0.35"/>
  <rect x="150" y="236" width="250" height="16" rx="8" fill="{GREEN}" opacity="0.25"/>
  <rect x="684" y="600" width="80" height="260" rx="16" fill="{INK}" opacity="0.85"/>
  <rect x="604" y="850" width="240" height="36" rx="18" fill="{INK}" opacity="0.85"/>
  <rect x="574" y="170" width="300" height="460" rx="40" fill="{INK}"/>
  <rect x="600" y="200" width="248" height="330" rx="22" fill="{GREEN}"/>
  <circle cx="724" cy="330" r="62" fill="{SAGE}" opacity="0.85"/>
  <path d="M644 470 q80 -90 160 0" fill="{SAGE}" opacity="0.85"/>
  <path d="M640 250v-26h26 M808 224h26v26 M834 430v26h-26 M666 456h-26v-26" stroke="{AMBER}" stroke-width="8" fill="none" stroke-linecap="round"/>
  <rect x="664" y="560" width="120" height="40" rx="20" fill="{GREEN_3}"/>
  <path d="M700 580l14 12 26-24" stroke="{CREAM}" stroke-width="8" fill="none" stroke-linecap="round" stroke-linejoin="round"/>
  <rect x="1130" y="770" width="100" height="90" rx="14" fill="{CLAY}"/>{plant}
"""
    return frame(body, "#d7e6dc", "#f3efe6")


def scene_floor():
    # The gym floor: a window wall, a dumbbell rack, a bench, floor lines.
    windows = "".join(
        f'<rect x="{80 + i * 330}" y="90" width="290" height="420" rx="18" fill="{CREAM}" opacity="0.55"/>'
        for i in range(4))
    lines = "".join(
        f'<line x1="{724 + (i - 6) * 60}" y1="640" x2="{724 + (i - 6) * 260}" y2="1086" stroke="{GREEN_2}" stroke-opacity="0.35" stroke-width="4"/>'
        for i in range(13))
    bells = ""
    for i, r in enumerate([34, 38, 42, 46, 50, 54]):
        x = 250 + i * 150
        bells += f"""
  <rect x="{x - 46}" y="{590 - r}" width="22" height="{2 * r}" rx="8" fill="{INK}"/>
  <rect x="{x + 24}" y="{590 - r}" width="22" height="{2 * r}" rx="8" fill="{INK}"/>
  <rect x="{x - 26}" y="582" width="52" height="16" rx="6" fill="#6b6460"/>"""
    body = f"""
  {windows}
  <rect x="0" y="640" width="1448" height="446" fill="{GREEN}"/>{lines}
  <rect x="150" y="640" width="1000" height="26" rx="10" fill="#5c534d"/>
  <rect x="170" y="666" width="20" height="120" fill="#5c534d"/><rect x="1110" y="666" width="20" height="120" fill="#5c534d"/>
  {bells}
  <rect x="880" y="860" width="420" height="44" rx="22" fill="{CLAY}"/>
  <rect x="920" y="904" width="24" height="90" fill="{INK}"/><rect x="1236" y="904" width="24" height="90" fill="{INK}"/>
  <circle cx="1280" cy="300" r="70" fill="{AMBER}" opacity="0.9"/>
"""
    return frame(body, "#c9ddd0", "#e9e2d4")


def scene_fingerprint():
    # A fingerprint of nested arcs over the club's green.
    arcs = ""
    for i in range(1, 19):
        r = 26 * i
        gap = 18 + (i * 37) % 70
        start = -200 + (i * 23) % 40
        end = 20 - (i * 17) % 50
        a0, a1 = math.radians(start), math.radians(end)
        x0, y0 = 724 + r * math.cos(a0), 560 + r * math.sin(a0)
        x1, y1 = 724 + r * math.cos(a1), 560 + r * math.sin(a1)
        large = 1 if (end - start) % 360 > 180 else 0
        arcs += f'<path d="M{x0:.1f} {y0:.1f} A{r} {r} 0 {large} 1 {x1:.1f} {y1:.1f}" stroke="{SAGE}" stroke-opacity="{0.9 - i * 0.03:.2f}" stroke-width="10" fill="none" stroke-linecap="round" stroke-dasharray="{300 + gap * 4} {gap}"/>'
    body = f"""
  <circle cx="724" cy="560" r="500" fill="{GREEN_2}" opacity="0.45"/>
  {arcs}
  <rect x="484" y="900" width="480" height="70" rx="35" fill="{CREAM}" opacity="0.95"/>
  <circle cx="540" cy="935" r="18" fill="{GREEN_3}"/>
  <rect x="580" y="926" width="320" height="18" rx="9" fill="{GREEN}" opacity="0.5"/>
"""
    return frame(body, GREEN, "#14301f")


def scene_offline():
    # The desk keeps working offline: a laptop, a cloud with a pause, a stack of saved visits.
    rows = "".join(
        f'<rect x="330" y="{330 + i * 56}" width="420" height="38" rx="10" fill="{CREAM}" opacity="{0.95 - i * 0.1:.2f}"/>'
        f'<circle cx="360" cy="{349 + i * 56}" r="10" fill="{GREEN_3 if i % 3 else AMBER}"/>'
        for i in range(6))
    body = f"""
  <rect x="0" y="760" width="1448" height="326" fill="{CLAY}" opacity="0.55"/>
  <rect x="260" y="250" width="560" height="420" rx="28" fill="{INK}"/>
  <rect x="290" y="280" width="500" height="360" rx="14" fill="{GREEN}"/>
  {rows}
  <path d="M200 670h680l40 70H160z" fill="#3a3431"/>
  <g transform="translate(1060 330)">
    <path d="M-150 60a80 80 0 0 1 40-150a110 110 0 0 1 210 20a70 70 0 0 1 10 130z" fill="{CREAM}" opacity="0.9"/>
    <rect x="-36" y="-40" width="22" height="80" rx="8" fill="{AMBER}"/>
    <rect x="14" y="-40" width="22" height="80" rx="8" fill="{AMBER}"/>
  </g>
  <path d="M900 520 q80 -40 140 -110" stroke="{CREAM}" stroke-width="6" stroke-dasharray="14 16" fill="none" opacity="0.8"/>
  <rect x="1000" y="620" width="220" height="150" rx="18" fill="{GREEN_2}"/>
  <path d="M1060 695l30 28 60-58" stroke="{CREAM}" stroke-width="12" fill="none" stroke-linecap="round" stroke-linejoin="round"/>
"""
    return frame(body, "#efe6d6", "#dfe9e1")


def chromium():
    for name in ("chromium", "chromium-browser", "google-chrome"):
        path = shutil.which(name)
        if path:
            return path
    sys.exit("make_artwork: Chromium is needed (apt-get install chromium)")


def render(svg, width, height, out_path, browser, work):
    src = os.path.join(work, "scene.html")
    with open(src, "w", encoding="utf-8") as f:
        f.write(f'<!doctype html><html><body style="margin:0;overflow:hidden">{svg}</body></html>')
    args = [browser, "--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
            "--hide-scrollbars", f"--user-data-dir={os.path.join(work, 'profile')}",
            f"--window-size={width},{height}", f"--screenshot={out_path}", "file://" + src]
    if os.geteuid() == 0:
        args.insert(1, "--no-sandbox")
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120)


def main():
    browser = chromium()
    jobs = [(mark(), 512, 512, os.path.join(UI, "src", "assets", "palvex-icon.png"))]
    scenes = [scene_terminal, scene_floor, scene_fingerprint, scene_offline]
    for i, scene in enumerate(scenes, start=1):
        jobs.append((scene(), 1448, 1086, os.path.join(UI, "public", "visuals", f"visuals0{i}.png")))
    with tempfile.TemporaryDirectory() as work:
        for svg, width, height, out_path in jobs:
            os.makedirs(os.path.dirname(out_path), exist_ok=True)
            render(svg, width, height, out_path, browser, work)
            print("wrote", os.path.relpath(out_path, UI))


if __name__ == "__main__":
    main()
