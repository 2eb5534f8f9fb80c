"""Debian's chromium driven headless through selenium, for the tests of the dialogs' page: the page
redraws a dialog when its state changes, so every element is found afresh for each step."""
import os

from selenium import webdriver
from selenium.common.exceptions import NoSuchElementException, StaleElementReferenceException
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait


def start_chromium(tmp, wait_seconds):
    """The driver, with its profile and configuration under `tmp`, and a wait that rides over redraws."""
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    flags = ["--headless=new", "--disable-dev-shm-usage", "--disable-gpu", "--window-size=900,700",
             f"--user-data-dir={tmp}/profile"]
    if os.geteuid() == 0:
        flags.append("--no-sandbox")
    for flag in flags:
        options.add_argument(flag)
    env = dict(os.environ, XDG_CONFIG_HOME=f"{tmp}/xdg")
    driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver", env=env), options=options)
    wait = WebDriverWait(driver, wait_seconds, ignored_exceptions=(StaleElementReferenceException,
                                                                   NoSuchElementException))
    return driver, wait


def find(wait, xpath):
    return wait.until(lambda d: d.find_element(By.XPATH, xpath))


def attribute(wait, xpath, name):
    """The attribute of the element found afresh, read inside the wait so that a redraw is ridden over."""
    return wait.until(lambda d: [d.find_element(By.XPATH, xpath).get_attribute(name)])[0]


def click(wait, xpath):
    def press(d):
        d.find_element(By.XPATH, xpath).click()
        return True
    wait.until(press)


def type_into(wait, xpath, text):
    """Key by key, each one waited for until the field has taken it."""
    for ch in text:
        before = len(attribute(wait, xpath, "value"))
        wait.until(lambda d: d.find_element(By.XPATH, xpath).send_keys(ch) or True)
        wait.until(lambda d: len(d.find_element(By.XPATH, xpath).get_attribute("value")) != before)
