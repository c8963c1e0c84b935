"""Shared pieces of the page's browser tests: the output folder, waiting,
clicking by visible text and screenshots at the two window sizes."""
import os
import sys
import time

from selenium.common.exceptions import StaleElementReferenceException, WebDriverException
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

# The window's size at creation and its minimum.
SIZES = [(1360, 880), (1100, 720)]
SKIP = 77


def skip(reason):
    print(f"SKIPPED: {reason}")
    sys.exit(SKIP)


def output_dir(name):
    base = os.environ.get("PALVEX_TEST_OUTPUT_DIR") or os.path.join(os.getcwd(), "test-output")
    path = os.path.join(base, name)
    os.makedirs(path, exist_ok=True)
    return path


def quote(text):
    if "'" not in text:
        return f"'{text}'"
    return "concat('" + "', \"'\", '".join(text.split("'")) + "')"


class Page:
    def __init__(self, driver, out, timeout=30):
        self.driver = driver
        self.out = out
        self.timeout = timeout

    def wait(self, condition, what, timeout=None):
        try:
            return WebDriverWait(self.driver, timeout or self.timeout, ignored_exceptions=[StaleElementReferenceException]).until(
                lambda d: condition(d)
            )
        except Exception as error:
            self.shot(f"failed-{what.replace(' ', '-')[:40]}")
            raise AssertionError(f"timed out waiting for {what}: {error}") from None

    def find(self, css, timeout=None):
        return self.wait(lambda d: first_shown(d.find_elements(By.CSS_SELECTOR, css)), css, timeout)

    def text_shown(self, text, timeout=None):
        xpath = f"//*[not(self::script) and contains(normalize-space(.), {quote(text)})]"
        return self.wait(lambda d: first_shown(d.find_elements(By.XPATH, xpath)), f"text {text!r}", timeout)

    def button(self, name, timeout=None):
        xpath = f"//button[normalize-space(.)={quote(name)} or @aria-label={quote(name)}]"
        return self.wait(lambda d: first_enabled(d.find_elements(By.XPATH, xpath)), f"button {name!r}", timeout)

    def click(self, name, timeout=None):
        self.button(name, timeout).click()

    def field(self, label):
        xpath = f"//label[normalize-space(.)={quote(label)}]"
        label_el = self.wait(lambda d: first_shown(d.find_elements(By.XPATH, xpath)), f"field {label!r}")
        return self.driver.find_element(By.ID, label_el.get_attribute("for"))

    def type(self, label, value):
        element = self.field(label)
        element.clear()
        # clear() leaves React's state as it was; select and overwrite instead.
        self.driver.execute_script(
            "const el = arguments[0]; const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set;"
            "set.call(el, ''); el.dispatchEvent(new Event('input', { bubbles: true }));",
            element,
        )
        element.send_keys(value)

    def value(self, label):
        return self.field(label).get_attribute("value")

    def shot(self, name):
        path = os.path.join(self.out, f"{name}.png")
        try:
            # A screenshot waits for the next paint; a page at rest (no caret
            # blinking, nothing moving) may not paint again on its own.
            self.driver.execute_script(
                "const el = document.createElement('div');"
                "el.style.cssText = 'position:fixed;right:0;bottom:0;width:1px;height:1px;opacity:0.01';"
                "document.body.appendChild(el); setTimeout(() => el.remove(), 1000);")
            self.driver.save_screenshot(path)
        except WebDriverException:
            pass
        return path

    def shots(self, name):
        """The current screen at both window sizes, then back to the first."""
        for width, height in SIZES:
            self.driver.set_window_size(width, height)
            time.sleep(0.4)
            self.shot(f"{name}-{width}x{height}")
        self.driver.set_window_size(*SIZES[0])
        time.sleep(0.2)


def first_shown(elements):
    for element in elements:
        try:
            if element.is_displayed():
                return element
        except StaleElementReferenceException:
            continue
    return False


def first_enabled(elements):
    for element in elements:
        try:
            if element.is_displayed() and element.is_enabled():
                return element
        except StaleElementReferenceException:
            continue
    return False
